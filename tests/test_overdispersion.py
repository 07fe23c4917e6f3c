"""overdispersion: per-gene -ln upper tail of an F(nobs, nobs) variance ratio against a
tricube local-linear mean-variance trend."""

from __future__ import annotations

import math

import numpy as np
import pytest
import scipy.special as sc

import _accel
from corvane import _kernels
from reference import od_model, trend_model, usable_of

LN2 = float(np.log(2.0))


def random_genes(rng, g, nobs_range=(3, 400), bad_fraction=0.0):
    mean = rng.lognormal(-1.0, 2.0, g)
    var = mean * (1 + mean * 0.3) * rng.lognormal(0.0, 0.4, g)
    nobs = rng.integers(*nobs_range, g)
    if bad_fraction:
        bad = rng.random(g) < bad_fraction
        kind = rng.integers(0, 4, g)
        nobs[bad & (kind == 0)] = 2
        mean[bad & (kind == 1)] = 0.0
        var[bad & (kind == 2)] = np.nan
        mean[bad & (kind == 3)] = np.inf
    return mean, var, nobs


def line_genes(g, lo=-3.0, hi=4.0):
    """Genes whose variance equals their mean: a straight line in log-log."""
    mean = np.exp(np.linspace(lo, hi, g))
    return mean, mean.copy()


# ---------------------------------------------------------------------------------------------
# Agreement with the model


@pytest.mark.parametrize("g, seed, bad", [(11, 0, 0.0), (12, 1, 0.0), (57, 2, 0.1),
                                          (500, 3, 0.05), (4000, 4, 0.02)])
def test_matches_model_on_random_genes(g, seed, bad):
    mean, var, nobs = random_genes(np.random.default_rng(seed), g, bad_fraction=bad)
    got = _accel.overdispersion(mean, var, nobs)
    np.testing.assert_allclose(got, od_model(mean, var, nobs), rtol=1e-8, atol=1e-9)
    assert got.dtype == np.float64 and got.shape == (g,)


@pytest.mark.parametrize("g, seed, bad", [(10, 5, 0.0), (57, 2, 0.1), (4000, 4, 0.02)])
def test_trend_beside_the_scores_is_the_fitted_one(g, seed, bad):
    mean, var, nobs = random_genes(np.random.default_rng(seed), g, bad_fraction=bad)
    scores, trend = _kernels.overdispersion_trend(mean, var, nobs)
    # the scores are _accel's, bit for bit: one kernel
    assert scores.tobytes() == _accel.overdispersion(mean, var, nobs).tobytes()
    ok = usable_of(mean, var, nobs)
    if ok.sum() <= 10:
        assert np.isnan(trend).all()
        return
    assert np.isnan(trend[~ok]).all()
    want = np.exp(trend_model(np.log(mean[ok]), np.log(var[ok])))
    np.testing.assert_allclose(trend[ok], want, rtol=1e-9)


def test_line_scores_ln2_whatever_nobs():
    # The local linear fit reproduces a straight line, so r = 1 and w = 1/2 everywhere:
    # I_1/2(a, a) = 1/2 for every a.
    mean, var = line_genes(300)
    nobs = np.resize([3, 4, 10, 11, 1000, 54321], 300)
    got = _accel.overdispersion(mean, var, nobs)
    np.testing.assert_allclose(got, LN2, rtol=1e-8)
    np.testing.assert_allclose(got[nobs < 1000], LN2, rtol=1e-9)


@pytest.mark.parametrize("nobs_high, nobs_low", [(10, 10), (10, 30), (4, 100)])
def test_ratio_four_above_and_below_trend(nobs_high, nobs_low):
    # A pair at one mean with variances 4x and 1/4x the line leaves the trend on the line
    # (their log deviations cancel), so w = 0.2 and 0.8 exactly as far as rounding goes.
    mean, var = line_genes(101)
    nobs = np.full(101, 25)
    i = 50
    mean = np.insert(mean, i, mean[i])
    var = np.insert(var, i, var[i] / 4)
    var[i + 1] *= 4
    nobs = np.insert(nobs, i, nobs_low)
    nobs[i + 1] = nobs_high
    got = _accel.overdispersion(mean, var, nobs)
    a_hi, a_lo = nobs_high / 2, nobs_low / 2
    expect_hi = -np.log(sc.betainc(a_hi, a_hi, 0.2))
    np.testing.assert_allclose(got[i + 1], expect_hi, rtol=1e-9)
    np.testing.assert_allclose(got[i], -np.log(sc.betainc(a_lo, a_lo, 0.8)), rtol=1e-9)
    # (Windows that cut the pair apart move the trend of a few other genes slightly.)
    np.testing.assert_allclose(np.delete(got, [i, i + 1]), LN2, rtol=1e-4)
    if nobs_high == 10:
        assert got[i + 1] == pytest.approx(3.93, abs=0.005)


# ---------------------------------------------------------------------------------------------
# Extremes of the score


def test_exp_overflow_scores_exactly_700_and_just_below_exceeds_it():
    mean, var = line_genes(1000, -600.0, -550.0)
    nobs = np.full(1000, 10)
    # Log variance 800 and 705 above the line; both variances are finite.
    var[500] = np.exp(np.log(mean[500]) + 800.0)
    var[700] = np.exp(np.log(mean[700]) + 705.0)
    got = _accel.overdispersion(mean, var, nobs)
    assert got[500] == 700.0
    # w = 1/(exp(y - t) + 1) is tiny but nonzero: -ln I_w(5, 5) from its leading term
    # w^a (1-w)^a / (a B(a, a)), exact to far below double precision here.
    ok = usable_of(mean, var, nobs)
    t = trend_model(np.log(mean[ok]), np.log(var[ok]))[700]
    w = 1 / (np.exp(np.log(var[700]) - t) + 1)
    expect = -(5 * np.log(w) + 5 * np.log1p(-w) - np.log(5) - sc.betaln(5, 5))
    assert expect > 3000
    np.testing.assert_allclose(got[700], expect, rtol=1e-9)


def test_far_below_trend_scores_negative_zero():
    mean, var = line_genes(60)
    i = 30
    mean = np.insert(mean, i, mean[i])
    var = np.insert(var, i, var[i] * np.exp(-40.0))  # w rounds to 1
    var[i + 1] *= np.exp(40.0)  # its mirror keeps the trend on the line
    nobs = np.full(61, 10)
    got = _accel.overdispersion(mean, var, nobs)
    assert got[i] == 0.0 and np.signbit(got[i])
    w = 1 / (np.exp(40.0) + 1)
    np.testing.assert_allclose(got[i + 1], -np.log(sc.betainc(5, 5, w)), rtol=1e-9)


# ---------------------------------------------------------------------------------------------
# Usable genes


@pytest.mark.parametrize("field, value", [
    ("nobs", 2), ("nobs", 0), ("nobs", -5),
    ("mean", 0.0), ("mean", -0.0), ("mean", -1.0), ("mean", np.nan), ("mean", np.inf),
    ("mean", -np.inf),
    ("var", 0.0), ("var", -2.0), ("var", np.nan), ("var", np.inf),
])
@pytest.mark.parametrize("where", [0, 17, 39])
def test_unusable_gene_scores_plus_zero_and_stays_out_of_the_trend(field, value, where):
    # An infinite mean or variance is not usable either: it would put NaN on the trend grid
    # (infinite mean) or pull every nearby trend value to infinity (infinite variance).
    rng = np.random.default_rng(where)
    mean, var, nobs = random_genes(rng, 40)
    arrays = {"mean": mean.copy(), "var": var.copy(), "nobs": nobs.copy()}
    arrays[field][where] = value
    got = _accel.overdispersion(arrays["mean"], arrays["var"], arrays["nobs"])
    assert got[where] == 0.0 and not np.signbit(got[where])
    keep = np.arange(40) != where
    without = _accel.overdispersion(mean[keep], var[keep], nobs[keep])
    np.testing.assert_array_equal(got[keep], without)
    assert np.all(got[keep] != 0)


def test_ten_usable_genes_give_all_zeros_eleven_fit_the_trend():
    rng = np.random.default_rng(5)
    mean, var, nobs = random_genes(rng, 11)
    # Unusable genes do not count towards the eleven.
    mean10 = np.append(mean, [1.0, 2.0, 3.0])
    var10 = np.append(var, [1.0, np.inf, -1.0])
    nobs10 = np.append(nobs, [1, 50, 50])
    nobs10[4] = 2
    got10 = _accel.overdispersion(mean10, var10, nobs10)
    assert np.array_equal(got10, np.zeros(14)) and not np.signbit(got10).any()
    got11 = _accel.overdispersion(mean, var, nobs)
    assert np.all(got11 != 0)
    np.testing.assert_allclose(got11, od_model(mean, var, nobs), rtol=1e-8, atol=1e-9)


def test_scores_are_placed_by_gene_index():
    mean, var, nobs = random_genes(np.random.default_rng(6), 300, bad_fraction=0.1)
    perm = np.random.default_rng(7).permutation(300)
    got = _accel.overdispersion(mean, var, nobs)
    np.testing.assert_array_equal(_accel.overdispersion(mean[perm], var[perm], nobs[perm]),
                                  got[perm])


@pytest.mark.parametrize("nobs_value", [2**31, 2**53 + 1, 2**62, 2**63 - 1])
def test_huge_nobs_is_harmless(nobs_value):
    # a = nobs / 2 beyond any real count: the log-gamma terms lose all precision, but the call
    # stays defined and the ordinary genes keep their scores.
    mean, var = line_genes(40)
    var[::3] *= 1.5
    nobs = np.full(40, 20, dtype=np.int64)
    base = _accel.overdispersion(mean, var, nobs)
    nobs[5] = nobs_value
    got = _accel.overdispersion(mean, var, nobs)
    assert np.all(np.isfinite(got))
    np.testing.assert_array_equal(np.delete(got, 5), np.delete(base, 5))


# ---------------------------------------------------------------------------------------------
# Arguments, shapes and errors


def test_empty_input_gives_empty_float64():
    e = np.empty(0)
    got = _accel.overdispersion(e, e, e.astype(np.int64))
    assert got.dtype == np.float64 and got.shape == (0,)


def test_any_shape_with_equal_counts_is_read_row_major():
    mean, var, nobs = random_genes(np.random.default_rng(8), 60)
    flat = _accel.overdispersion(mean, var, nobs)
    got = _accel.overdispersion(mean.reshape(60, 1), var, nobs.reshape(3, 4, 5))
    assert got.shape == (60,)
    np.testing.assert_array_equal(got, flat)
    # A transposed (Fortran-ordered) view is read in its own row-major order.
    m2 = mean.reshape(6, 10).T
    got = _accel.overdispersion(m2, var.reshape(6, 10).T, nobs.reshape(6, 10).T)
    np.testing.assert_array_equal(got, _accel.overdispersion(m2.ravel(), var.reshape(6, 10).T.ravel(),
                                                             nobs.reshape(6, 10).T.ravel()))


def test_inputs_are_cast():
    mean, var, nobs = random_genes(np.random.default_rng(9), 50)
    expect = _accel.overdispersion(mean.astype(np.float32).astype(np.float64), var,
                                   nobs.astype(np.int64))
    got = _accel.overdispersion(mean.astype(np.float32), var[::-1][::-1],
                                nobs.astype(np.float64) + 0.25)  # float nobs truncated
    np.testing.assert_array_equal(got, expect)


@pytest.mark.parametrize("lengths", [(5, 4, 5), (5, 5, 6), (0, 1, 0), (3, 0, 0)])
def test_length_mismatch(lengths):
    m, v, k = (np.ones(n) for n in lengths)
    with pytest.raises(RuntimeError, match=r"^mean/var/nobs length mismatch$"):
        _accel.overdispersion(m, v, k.astype(np.int64))


@pytest.mark.parametrize("bad", ["mean", "var", "nobs"])
def test_unconvertible_array_is_a_value_error_naming_it(bad):
    # A failed conversion is reported before the length comparison, even with equal counts.
    args = {"mean": np.ones(3), "var": np.ones(3), "nobs": np.full(3, 5)}
    args[bad] = np.array(["x", "y", "z"])
    with pytest.raises(ValueError, match=f"^{bad} must be an array"):
        _accel.overdispersion(**args)


def test_non_arrays_are_refused_by_dispatch():
    with pytest.raises(TypeError):
        _accel.overdispersion([1.0, 2.0], np.ones(2), np.ones(2))
    with pytest.raises(TypeError):
        _accel.overdispersion(np.ones(2), np.ones(2))


# ---------------------------------------------------------------------------------------------
# Tied means: many genes with one mean (in sparse data, every gene seen once has mean 1/n)


def tied_blocks(x_lo, x_a, x_b, x_hi, k_a=20, k_b=20, shift=math.log(2.0)):
    """One gene at each end and two blocks of k_a and k_b genes with equal means, all on the
    line y = x + shift; x values are logs of the means as the C library computes them."""
    x = np.array([x_lo] + [x_a] * k_a + [x_b] * k_b + [x_hi])
    mean = np.array([math.exp(v) for v in x])
    assert all(math.log(m) == v for m, v in zip(mean, x))  # exp/log round trips chosen below
    return mean, mean * math.exp(shift)


def exact_log_point(target):
    """A double x near target whose mean exp(x) gives back x under the C library's log."""
    m = math.exp(target)
    for _ in range(64):
        x = math.log(m)
        if math.log(math.exp(x)) == x:
            return x
        m = math.nextafter(m, math.inf)
    raise AssertionError(target)


def symmetric_pair(lo, hi, point=50):
    """Block x values exactly symmetric about grid point `point` of a trend over [lo, hi]."""
    g = ((hi - lo) * float(point)) / 199.0 + lo
    for delta in (2.0**-6, 2.0**-7, 2.0**-8, 2.0**-9, 2.0**-10):
        a, b = g - delta, g + delta
        if math.log(math.exp(a)) == a and math.log(math.exp(b)) == b:
            return a, b
    raise AssertionError("no exact symmetric pair")


def tie_cases():
    lo, hi = exact_log_point(-6.0), exact_log_point(2.0)
    # Gap between the blocks wider than the grid spacing: windows there weight one block only,
    # the other lying at the bandwidth, so their slope would be 0 / 0 up to rounding.
    yield pytest.param((lo, exact_log_point(-4.3), exact_log_point(-3.6), hi), id="one-block-weighted")
    # Blocks exactly symmetric about a grid point: its window has every tricube weight 0.
    yield pytest.param((lo, *symmetric_pair(lo, hi), hi), id="every-weight-zero")


@pytest.mark.parametrize("x", list(tie_cases()))
@pytest.mark.parametrize("shift", [0.0, math.log(2.0), -1.3])
def test_windows_of_tied_means(x, shift):
    # A window whose weighted points share one x has no slope: its fit is their weighted mean
    # (not noise / noise); a window with every weight 0 weights its points equally (not 0 / 0,
    # which put NaN on the trend and scored its genes ln 1e-300).
    mean, var = tied_blocks(*x, shift=shift)
    nobs = np.full(len(mean), 50)
    got = _accel.overdispersion(mean, var, nobs)
    assert np.all(got > 0) and np.all(got < 10)
    np.testing.assert_allclose(got, od_model(mean, var, nobs), rtol=1e-9)
