"""markers_one_vs_rest: one-vs-rest mean differences and bounded scores, gene by group."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _accel
from reference import markers_from_sums

S_MSG = r"^S must be a 2-D \(ngroups, ngenes\) array$"
NE_MSG = "^NE must match S shape$"
NPER_MSG = "^nper must have length ngroups$"


def check(S, NE, nper, ncells):
    diff, score = _accel.markers_one_vs_rest(S, NE, nper, ncells)
    want_diff, want_score = markers_from_sums(S, NE, nper, ncells)
    for got, want in ((diff, want_diff), (score, want_score)):
        assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.owndata
        assert got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    return diff, score


@pytest.mark.parametrize("ngroups, ngenes", [(1, 7), (3, 5), (30, 1000), (700, 40)])
def test_matches_formula(ngroups, ngenes):
    rng = np.random.default_rng(ngroups * 1000 + ngenes)
    nper = rng.integers(0, 50, size=ngroups)
    nper[0] = 0  # an empty group
    ncells = int(nper.sum()) + 5
    S = rng.integers(0, 200, size=(ngroups, ngenes)) * rng.random((ngroups, ngenes))
    NE = rng.integers(-3, 40, size=(ngroups, ngenes)).astype(np.float64)  # includes -1 and below
    check(S, NE, nper, ncells)


def test_orientation_is_gene_by_group():
    S = np.arange(15, dtype=np.float64).reshape(3, 5) ** 1.5
    NE = np.full((3, 5), 3.0)
    nper = np.array([2, 3, 4])
    diff, score = check(S, NE, nper, 12)
    assert diff.shape == score.shape == (5, 3)
    total = S[:, 4].sum()
    d = S[2, 4] / 4 - (total - S[2, 4]) / 8
    assert diff[4, 2] == d
    assert score[4, 2] == max(1e-12, math.exp(-abs(2.0 * d)))


def test_weighted_differences_around_the_floor():
    # exp(-x) crosses 1e-12 at x = 27.631...: scores below it are floored, never 0.
    x = np.concatenate([np.linspace(27.0, 29.0, 2001), [30.0, 50.0, 800.0, 1e300]])
    S = np.stack([x, np.zeros_like(x)])  # group 0 mean x, rest mean 0, weight 1 (NE = 0)
    diff, score = check(S, np.zeros_like(S), np.array([1, 1]), 2)
    np.testing.assert_array_equal(diff[:, 0], x)
    assert (score >= 1e-12).all() and (score[-4:] == 1e-12).all()
    assert score[0, 0] > 1e-12 and score[-5, 0] == 1e-12


@pytest.mark.parametrize("case", ["nper 0", "nper >= ncells", "single group",
                                  "equal means", "NE -1", "NE below -1", "NaN in S"])
def test_edge_values(case):
    S = np.array([[4.0, 6.0, 1.0], [2.0, 9.0, 3.0]])
    NE = np.array([[3.0, 0.0, 8.0], [1.0, 2.0, 5.0]])
    nper, ncells = np.array([2, 3]), 10
    if case == "nper 0":
        nper = np.array([0, 3])
    elif case == "nper >= ncells":
        nper, ncells = np.array([12, 3]), 10
    elif case == "single group":
        S, NE, nper, ncells = S[:1], NE[:1], np.array([4]), 4
    elif case == "equal means":
        S, nper, ncells = np.array([[2.0, 5.0, 1.0], [6.0, 15.0, 3.0]]), np.array([1, 3]), 4
    elif case == "NE -1":
        NE = np.full_like(NE, -1.0)
    elif case == "NE below -1":
        NE[1, 2] = -1.5
    elif case == "NaN in S":
        S[0, 1] = np.nan
    diff, score = check(S, NE, nper, ncells)
    rest = S.sum(axis=0) - S
    if case == "nper 0":  # in-group divisor 1: the group mean is its sum
        np.testing.assert_array_equal(diff[:, 0], S[0] - rest[0] / 10)
    elif case == "nper >= ncells":  # rest divisor 1: the rest mean is its sum
        np.testing.assert_array_equal(diff[:, 0], S[0] / 12 - rest[0])
    elif case == "single group":  # the rest sum is exactly 0
        np.testing.assert_array_equal(diff[:, 0], S[0] / 4)
    elif case == "equal means":
        assert (diff == 0).all() and (score == 1.0).all()
    elif case == "NE -1":  # weight 0
        assert (score == 1.0).all()
    elif case == "NE below -1":
        assert np.isnan(score[2, 1]) and not np.isnan(diff[2, 1])
        assert not np.isnan(np.delete(score.ravel(), 5)).any()
    elif case == "NaN in S":  # the total is NaN, so every group's gene 1 is NaN
        assert np.isnan(diff[1]).all() and np.isnan(score[1]).all()
        assert not np.isnan(diff[[0, 2]]).any()


@pytest.mark.parametrize("S_shape, out_shape", [((0, 4), (4, 0)), ((3, 0), (0, 3)),
                                                ((0, 0), (0, 0))])
def test_empty_shapes(S_shape, out_shape):
    S = np.zeros(S_shape)
    diff, score = _accel.markers_one_vs_rest(S, S.copy(), np.zeros(S_shape[0], np.int64), 5)
    assert diff.shape == score.shape == out_shape


def test_converted_inputs_give_same_results():
    rng = np.random.default_rng(1)
    S = rng.integers(0, 30, size=(4, 6))
    NE = rng.integers(0, 9, size=(4, 6))
    nper = rng.integers(1, 10, size=4)
    want = _accel.markers_one_vs_rest(S.astype(np.float64), NE.astype(np.float64),
                                      nper.astype(np.int64), 40)
    for got in (_accel.markers_one_vs_rest(S, NE.astype(np.int32), nper.astype(np.int32), 40),
                _accel.markers_one_vs_rest(np.asfortranarray(S, np.float64), NE,
                                           nper.reshape(4, 1).astype(np.float64), 40)):
        for a, b in zip(got, want):
            np.testing.assert_array_equal(a, b)


def call(S=np.ones((2, 3)), NE=None, nper=np.ones(2, np.int64), ncells=4):
    return _accel.markers_one_vs_rest(S, np.ones((2, 3)) if NE is None else NE, nper, ncells)


@pytest.mark.parametrize("kw, match", [
    (dict(S=np.ones(3)), S_MSG),
    (dict(S=np.ones((2, 3, 1))), S_MSG),
    (dict(S=np.array([["a", "b"]])), S_MSG),
    (dict(S=np.ones(6), NE=np.ones(2), nper=np.ones(5)), S_MSG),  # S is checked first
    (dict(NE=np.ones((3, 2))), NE_MSG),                             # dimensions swapped
    (dict(NE=np.ones((2, 3, 1))), NE_MSG),
    (dict(NE=np.ones(6)), NE_MSG),
    (dict(NE=np.array([["a", "b", "c"]] * 2)), NE_MSG),
    (dict(NE=np.ones((2, 4)), nper=np.ones(5)), NE_MSG),           # NE before nper
    (dict(nper=np.ones(3)), NPER_MSG),
    (dict(nper=np.ones((1, 1))), NPER_MSG),
    (dict(nper=np.array(["x", "y"])), NPER_MSG),
])
def test_errors(kw, match):
    with pytest.raises(RuntimeError, match=match):
        call(**kw)


def test_more_groups_than_int32_are_refused():
    # 2^31 groups of no genes: no memory, but more groups than a 32-bit count holds.
    S = np.empty((2**31, 0))
    with pytest.raises(ValueError, match="at most 2147483647 groups"):
        _accel.markers_one_vs_rest(S, S, np.ones(3, np.int64), 1)
    # The NE shape check comes first.
    with pytest.raises(RuntimeError, match=NE_MSG):
        _accel.markers_one_vs_rest(S, np.empty((2, 0)), np.ones(3, np.int64), 1)
