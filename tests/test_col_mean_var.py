"""col_mean_var against dense NumPy, its error messages and malformed-input handling."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
import reference as ref
from conftest import run_native_check
from reference import clib_log1p, random_csc


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize(
    "shape, options",
    [
        ((60, 30), {}),
        ((60, 30), {"shuffle": True, "duplicates": True, "explicit_zeros": True}),
        ((1, 7), {}),
        ((2, 5), {"density": 1.0}),
        ((300, 3), {"density": 0.9}),
        ((5, 0), {}),
    ],
)
def test_matches_reference(dtype, lognorm, shape, options):
    X = random_csc(np.random.default_rng(1), *shape, dtype=dtype, **options)
    mean, var, nnz = _accel.col_mean_var(X.data, X.indptr, X.shape[0], lognorm=lognorm)
    want = ref.col_mean_var(X.data.astype(np.float64).tolist(), X.indptr, X.shape[0], lognorm)
    assert mean.dtype == var.dtype == np.float64 and nnz.dtype == np.int64
    for got, expected in zip((mean, var, nnz), want):
        np.testing.assert_array_equal(got, expected)


def test_worked_example_and_empty_column():
    mean, var, nnz = _accel.col_mean_var(np.array([1.0, 3.0]), np.array([0, 2, 2]), 4)
    assert mean.tolist() == [1.0, 0.0] and var.tolist() == [2.0, 0.0] and nnz.tolist() == [2, 0]


def test_lognorm_equals_transformed_matrix():
    rng = np.random.default_rng(2)
    # Mix of small integers (table path), large integers, fractions and negatives.
    data = np.concatenate([rng.integers(0, 50, 500), rng.integers(4000, 9000, 50),
                           rng.random(200) * 10, -rng.random(50) * 0.9]).astype(np.float64)
    indptr = np.sort(rng.integers(0, data.size, 40))
    indptr = np.concatenate([[0], indptr, [data.size]])
    got = _accel.col_mean_var(data, indptr, 1000, lognorm=True)
    want = _accel.col_mean_var(clib_log1p(data), indptr, 1000)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)  # bit for bit, not just close


def test_float32_and_float64_give_identical_bits():
    X = random_csc(np.random.default_rng(3), 200, 50, dtype=np.float32)
    for lognorm in (False, True):
        a = _accel.col_mean_var(X.data, X.indptr, 200, lognorm=lognorm)
        b = _accel.col_mean_var(X.data.astype(np.float64), X.indptr, 200, lognorm=lognorm)
        for g, w in zip(a, b):
            np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("lognorm", [False, True])
def test_bit_identical_for_every_thread_count(lognorm):
    # Skewed column lengths exercise the interleaved sums and uneven thread blocks.
    rng = np.random.default_rng(4)
    lengths = rng.geometric(0.002, 301)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = (rng.random(indptr[-1]) * 100).astype(np.float32)
    runs = [_accel.col_mean_var(data, indptr, 5000, n_threads=t, lognorm=lognorm) for t in (1, 2, 0, 3, 8)]
    for other in runs[1:]:
        for g, w in zip(other, runs[0]):
            assert g.tobytes() == w.tobytes()


def ragged(seed: int, ncols: int, longest: int, special: bool, dtype):
    """Columns of every length 0..longest in a shuffled mix, values spread over magnitudes so
    that any change in the order of additions shows in the last bits."""
    rng = np.random.default_rng(seed)
    lengths = np.concatenate([np.arange(longest + 1), rng.integers(0, longest + 1, ncols)])
    rng.shuffle(lengths)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    data = rng.random(indptr[-1]) * 10.0 ** rng.integers(-3, 6, indptr[-1])
    if special:
        data[rng.choice(data.size, 5, replace=False)] = [np.nan, np.inf, -np.inf, 1e30, -0.0]
    return data.astype(dtype), indptr


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize(
    "ncols, longest, special",
    [(40, 40, False), (300, 40, False), (120, 40, True), (5, 3, False), (33, 17, True),
     (60, 300, False), (40, 300, True)],
)
def test_ragged_columns_match_sequential_sums_bit_for_bit(dtype, lognorm, ncols, longest, special):
    # Lanes take and give up columns at every length around the vector block sizes; idle lanes,
    # tails and every thread count must leave each column's own sequential sums untouched.
    data, indptr = ragged(ncols + longest, ncols, longest, special, dtype)
    if lognorm:
        data = np.abs(data)
    want_mean, want_var, want_nnz = ref.col_mean_var(data.astype(np.float64).tolist(), indptr, 50,
                                                     lognorm)
    for threads in (1, 2, 3, 0):
        mean, var, nnz = _accel.col_mean_var(data, indptr, 50, lognorm=lognorm, n_threads=threads)
        assert mean.tobytes() == want_mean.tobytes()
        assert var.tobytes() == want_var.tobytes()
        np.testing.assert_array_equal(nnz, want_nnz)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("top, odd", [(3, 0.0), (7, 0.0), (15, 0.0), (31, 0.0), (3, 0.0002),
                                      (31, 0.002), (3000, 0.0)],
                         ids=["below 4", "below 8", "below 16", "below 32", "very rare others",
                              "rare others", "large counts"])
def test_lognorm_of_raw_counts_matches_sequential_sums(dtype, top, odd):
    # Raw counts take their log1p in the column lanes, block by block; a block with a larger
    # count, a zero or a fraction among them takes the general evaluation.
    rng = np.random.default_rng(top)
    lengths = np.concatenate([np.arange(301), rng.integers(0, 301, 150)])
    rng.shuffle(lengths)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    n = int(indptr[-1])
    data = rng.integers(1, top + 1, n).astype(np.float64)
    others = rng.random(n) < odd
    data[others] = rng.choice([0.0, 32.0, 4095.0, 5000.0, 0.5, 2.75], int(others.sum()))
    data = data.astype(dtype)
    want = ref.col_mean_var(data.astype(np.float64).tolist(), indptr, 400, True)
    for threads in (1, 2, 3):
        got = _accel.col_mean_var(data, indptr, 400, lognorm=True, n_threads=threads)
        for g, w in zip(got, want):
            assert g.tobytes() == np.asarray(w, dtype=g.dtype).tobytes()


def log_buffer_workload(seed: int, ncols: int, longest_short: int, long_column: int):
    """Many short columns (empty ones among them) totalling far more log1p values than a
    thread's buffer holds at a time, and optionally one dense column longer than its default
    size, a third of the way in; counts (table path) mixed with fractional values."""
    rng = np.random.default_rng(seed)
    lengths = rng.integers(0, longest_short + 1, ncols)
    nrows = max(long_column, longest_short)
    if long_column:
        lengths[ncols // 3] = long_column
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    n = int(indptr[-1])
    data = np.where(rng.random(n) < 0.5, rng.integers(0, 60, n), rng.random(n) * 10.0 ** rng.integers(-3, 4, n))
    return data.astype(np.float32), indptr, nrows


@pytest.mark.parametrize(
    "ncols, longest_short, long_column",
    [(8000, 300, 0), (10000, 400, 270_000)],
    ids=["buffer refilled", "column longer than the default buffer"],
)
def test_lognorm_values_kept_across_buffer_refills(ncols, longest_short, long_column):
    # Each thread's block holds more log1p values than its buffer, which is refilled many
    # times and must grow for the long column: an overwritten or misplaced column changes its
    # sums.
    data, indptr, nrows = log_buffer_workload(ncols, ncols, longest_short, long_column)
    want_mean, want_var, want_nnz = ref.col_mean_var(data.astype(np.float64).tolist(), indptr,
                                                     nrows, True)
    for threads in (1, 2, 3):
        mean, var, nnz = _accel.col_mean_var(data, indptr, nrows, lognorm=True, n_threads=threads)
        assert mean.tobytes() == want_mean.tobytes()
        assert var.tobytes() == want_var.tobytes()
        np.testing.assert_array_equal(nnz, want_nnz)


@pytest.mark.parametrize("length, ncols", [(20_000, 40), (400_000, 4)],
                         ids=["groups of many long columns", "columns filling the scratch"])
def test_lognorm_groups_of_long_columns(length, ncols):
    # Long columns: a log1p group takes many of them (more values than a short-column group)
    # until the scratch is full; counts and fractions mixed, so every CPU takes the group path.
    rng = np.random.default_rng(length)
    lengths = rng.integers(length // 2, length + 1, ncols)
    indptr = np.concatenate([[0], np.cumsum(lengths)])
    n = int(indptr[-1])
    data = np.where(rng.random(n) < 0.7, rng.integers(1, 300, n), rng.random(n) * 50.0)
    data = data.astype(np.float32)
    want = ref.col_mean_var(data.astype(np.float64).tolist(), indptr, length, True)
    for threads in (1, 2, 3):
        got = _accel.col_mean_var(data, indptr, length, lognorm=True, n_threads=threads)
        for g, w in zip(got, want):
            assert g.tobytes() == np.asarray(w, dtype=g.dtype).tobytes()


def test_sequential_order_within_a_column():
    # 1e16 + 1 + 1 ... depends on the order of additions; storage order is the contract.
    data = np.array([1e16] + [1.0] * 10 + [-1e16])
    mean, _, _ = _accel.col_mean_var(data, np.array([0, data.size]), 1)
    s = 0.0
    for x in data:
        s += x
    assert mean[0] == s


@pytest.mark.parametrize(
    "nrows, want_mean, want_var",
    [(1, [5.0, 0.0], [0.0, 0.0]), (0, [np.inf, np.nan], [0.0, 0.0]), (-(2**63), [-0.0, 0.0], [0.0, 0.0])],
)
def test_degenerate_row_counts(nrows, want_mean, want_var):
    mean, var, _ = _accel.col_mean_var(np.array([5.0]), np.array([0, 1, 1]), nrows)
    np.testing.assert_array_equal(var, want_var)
    if nrows == -(2**63):
        assert abs(mean[0]) < 1e-15 and mean[1] == 0.0
    else:
        np.testing.assert_array_equal(mean, want_mean)


def test_nan_and_inf_flow_through():
    mean, var, _ = _accel.col_mean_var(np.array([np.nan, 1.0, np.inf]), np.array([0, 1, 3]), 4)
    assert np.isnan(mean[0]) and np.isnan(var[0]) and mean[1] == np.inf


def test_ncols_zero():
    mean, var, nnz = _accel.col_mean_var(np.zeros(0), np.array([0]), 10)
    assert mean.shape == var.shape == nnz.shape == (0,)
    assert mean.dtype == np.float64 and nnz.dtype == np.int64


@pytest.mark.parametrize(
    "indptr",
    [np.zeros(0, dtype=np.int64), np.array([[0], [1]]), np.array(["a", "b"]), np.zeros((2, 2), dtype=np.int64)],
    ids=["empty", "2-D column", "strings", "2-D"],
)
def test_indptr_message(indptr):
    with pytest.raises(RuntimeError, match=r"^indptr must be a 1-D integer array of length ncols\+1$"):
        _accel.col_mean_var(np.ones(1), indptr, 3)


def test_indptr_checked_before_data():
    with pytest.raises(RuntimeError, match="indptr must be"):
        _accel.col_mean_var(np.array(["x"]), np.zeros(0), 3)


@pytest.mark.parametrize(
    "indptr, message",
    [
        ([0, 3, 2], r"indptr must be non-decreasing, but indptr\[1\] = 3 > indptr\[2\] = 2"),
        ([-1, 2], r"indptr\[0\] must be >= 0, got -1"),
        ([0, 2, 5], r"indptr\[-1\] = 5 points past the end of data \(length 4\)"),
        ([0, 2**62], r"points past the end of data"),
    ],
)
def test_malformed_indptr_is_rejected_before_reading(indptr, message):
    with pytest.raises(ValueError, match=message):
        _accel.col_mean_var(np.ones(4), np.array(indptr), 3)


def test_indptr_may_start_after_zero():
    # Offsets that skip a prefix of data are well within bounds and are honoured.
    mean, _, nnz = _accel.col_mean_var(np.array([100.0, 1.0, 3.0]), np.array([1, 3]), 2)
    assert mean.tolist() == [2.0] and nnz.tolist() == [2]


def test_scipy_matrix_arrays_are_used_directly():
    X = sp.random(100, 20, density=0.2, format="csc", dtype=np.float32, random_state=0)
    mean, var, nnz = _accel.col_mean_var(X.data, X.indptr, 100)
    np.testing.assert_allclose(mean, X.toarray().mean(axis=0), rtol=1e-6)


def test_every_vector_path_gives_the_portable_bits(tmp_path):
    # Only the widest path the CPU has runs through the module; a small C++ driver built
    # against the kernel sources compares each supported one with the portable one.
    out = run_native_check(tmp_path, "col_mean_var_check.cpp", "sparse/col_mean_var.cpp",
                           "common/log1p.cpp")
    assert "differences=0" in out
