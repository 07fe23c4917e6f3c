"""The negative-binomial sampler (corvane.negative_binomial_counts): its distribution against
SciPy, its bits against a plain-Python model, thread and seed behaviour, and bad arguments."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
from scipy import stats

import corvane
from conftest import run_native_check
from corvane import _kernels
from reference import negative_binomial_counts as model

# (mean, theta): a gene with P(0) near 1, typical sparse and moderate genes, a high-mean gene
# and one whose P(0) is near 0, a small theta (heavy tail)
GENES = [(0.002, 10.0), (0.08, 4.0), (1.5, 12.0), (6.0, 20.0), (120.0, 4.0), (60.0, 20.0),
         (3.0, 0.3)]


def binned_p_value(values: np.ndarray, mean: float, theta: float) -> float:
    """Chi-square p-value of the values against nbinom(theta, theta / (mean + theta)), in bins
    that each expect at least 5 values (the upper tail in one bin)."""
    dist = stats.nbinom(theta, theta / (mean + theta))
    n = values.size
    edges, expected = [0], []
    k, acc = 0, 0.0
    while dist.sf(k - 1) * n >= 10:  # what remains from k on still fills two bins
        acc += dist.pmf(k) * n
        k += 1
        if acc >= 5:
            edges.append(k)
            expected.append(acc)
            acc = 0.0
    expected.append(dist.sf(edges[-1] - 1) * n)
    observed = np.histogram(values, bins=[*edges, np.inf])[0]
    if len(expected) < 2:
        return 1.0 if observed[0] >= n - 5 * np.sqrt(n * (1 - expected[0] / n)) - 3 else 0.0
    return float(stats.chisquare(observed, np.asarray(expected) * n / sum(expected)).pvalue)


def test_counts_follow_the_negative_binomial_of_their_kind_and_gene():
    mean = np.array([[m for m, _ in GENES], [3 * m for m, _ in GENES]])
    theta = np.array([t for _, t in GENES])
    kinds = np.random.default_rng(1).integers(2, size=30_000)
    X = corvane.negative_binomial_counts(mean, theta, kinds, seed=7)
    dense = X.toarray()
    for k in range(2):
        for j, t in enumerate(theta):
            values = dense[kinds == k, j]
            assert binned_p_value(values, mean[k, j], t) > 1e-4, (k, j)


def test_bits_match_the_entry_by_entry_model():
    rng = np.random.default_rng(3)
    mean = np.exp(rng.normal(0.0, 1.5, size=(3, 17)))
    mean[0, 0] = 0.0
    theta = rng.uniform(0.5, 20.0, size=17)
    kinds = rng.integers(3, size=40)
    q = mean / (mean + theta)
    p0 = np.exp(theta * np.log1p(-q))
    for seed in (0, 2**64 - 1):
        X = corvane.negative_binomial_counts(mean, theta, kinds, seed=seed)
        np.testing.assert_array_equal(X.toarray(), model(p0, q, theta, kinds, seed))


def test_identical_for_any_thread_count_and_cell_order():
    rng = np.random.default_rng(5)
    mean = np.exp(rng.normal(-1.0, 1.5, size=(4, 300)))
    theta = rng.uniform(4.0, 20.0, size=300)
    kinds = rng.integers(4, size=500)
    runs = [corvane.negative_binomial_counts(mean, theta, kinds, seed=11, n_threads=n)
            for n in (1, 2, 3, 2)]
    for X in runs[1:]:
        for name in ("data", "indices", "indptr"):
            assert getattr(X, name).tobytes() == getattr(runs[0], name).tobytes()
    assert (corvane.negative_binomial_counts(mean, theta, kinds, seed=12) != runs[0]).nnz > 0
    # a cell's row depends on its own position and kind only: rows of unchanged cells stay
    changed = kinds.copy()
    changed[::3] = (changed[::3] + 1) % 4
    Y = corvane.negative_binomial_counts(mean, theta, changed, seed=11, n_threads=2)
    same = changed == kinds
    assert (Y[same] != runs[0][same]).nnz == 0 and (Y[~same] != runs[0][~same]).nnz > 0


def test_shared_kinds_draw_the_bits_of_one_kind_per_cell():
    # Thousands of cells over two kinds draw through per-(kind, gene) inverse-CDF tables; the
    # same parameters given cell by cell (one kind each) are too many to tabulate. Means up to
    # hundreds put most counts past the tables' first eight, and a mean of 0 never stores.
    rng = np.random.default_rng(9)
    mean = np.exp(rng.uniform(-3.0, 6.0, size=(2, 37)))
    mean[0, :3] = [0.0, 300.0, 1e-3]
    theta = rng.uniform(0.3, 20.0, size=37)
    kinds = rng.integers(2, size=3000)
    shared = corvane.negative_binomial_counts(mean, theta, kinds, seed=4)
    own = corvane.negative_binomial_counts(mean[kinds], theta, seed=4)
    assert shared.data.max() > 100 and np.mean(shared.data > 8) > 0.2
    for name in ("data", "indices", "indptr"):
        assert getattr(shared, name).tobytes() == getattr(own, name).tobytes()
    # and the model's bits where the tables serve the first cells
    q = mean / (mean + theta)
    p0 = np.exp(theta * np.log1p(-q))
    np.testing.assert_array_equal(shared[:40].toarray(), model(p0, q, theta, kinds[:40], 4))


def test_every_path_and_table_choice_gives_the_same_bits(tmp_path):
    # Only the widest scan the CPU has (and the tables where they pay) run through the module;
    # a small C++ driver compares every combination with the portable scan without tables.
    out = run_native_check(tmp_path, "negative_binomial_check.cpp",
                           "stats/negative_binomial_counts.cpp")
    assert "differences=0" in out


@pytest.mark.parametrize("shape", [(6, 50), (1, 1), (0, 7), (5, 0)])
def test_canonical_csr(shape):
    ncells, ngenes = shape
    mean = np.full((2, ngenes), 2.0)
    X = corvane.negative_binomial_counts(mean, 5.0, np.arange(ncells) % 2, seed=1)
    assert isinstance(X, sp.csr_array) and X.shape == shape and X.dtype == np.float32
    assert X.indices.dtype == X.indptr.dtype == np.int32 and X.has_canonical_format
    for i in range(ncells):
        row = X.indices[X.indptr[i]:X.indptr[i + 1]]
        assert np.all(np.diff(row) > 0)
    assert np.all(X.data >= 1) and np.all(X.data == np.round(X.data))
    # kind_of_cell omitted: one cell per row of mean
    assert corvane.negative_binomial_counts(np.ones((3, 4)), 2.0).shape == (3, 4)


@pytest.mark.parametrize("args, kwargs, message", [
    (([[1.0, -1.0]], 5.0), {}, r"mean\[0, 1\] = -1.0 must be finite and >= 0"),
    (([[np.nan]], 5.0), {}, r"mean\[0, 0\] = nan"),
    (([1.0, 2.0], 5.0), {}, "mean must be 2-D"),
    (([[1.0, 2.0]], [5.0, 0.0]), {}, r"theta\[1\] = 0.0 must be finite and > 0"),
    (([[1.0, 2.0]], [5.0, np.inf]), {}, r"theta\[1\] = inf"),
    (([[1.0, 2.0]], [5.0, 1.0, 2.0]), {}, "one value per gene"),
    (([[1.0]], 5.0, [0, 1]), {}, r"kind_of_cell\[1\] = 1 is outside 0 .. 0"),
    (([[1.0]], 5.0, [-1]), {}, r"kind_of_cell\[0\] = -1"),
    (([[1.0]], 5.0, [0.0]), {}, "1-D integer array"),
    (([[1.0]], 5.0), {"seed": -1}, "seed must be an int"),
    (([[1.0]], 5.0), {"seed": 2**64}, "seed must be an int"),
    (([[1e300]], 1.0), {}, r"mean\[0, 0\] = 1e\+300 is too large for theta\[0\] = 1.0"),
    (([[1.0]], 5.0), {"n_threads": 0}, "n_threads"),
])
def test_bad_arguments(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        corvane.negative_binomial_counts(*args, **kwargs)


P0, Q, TH, KINDS = np.full((2, 3), 0.5), np.full((2, 3), 0.2), np.full(3, 4.0), np.zeros(4, np.int32)


@pytest.mark.parametrize("change, message", [
    ({"p0": np.full((2, 4), 0.5)}, "q must be a float64 array of the shape of p0"),
    ({"p0": np.full(3, 0.5)}, "p0 must be a 2-D"),
    ({"theta": np.full(2, 4.0)}, "theta must be a 1-D float64 array of 3 genes"),
    ({"p0": np.array([[0.5, 0.0, 0.5], [0.5] * 3])}, r"p0\[0, 1\] = 0.0 is outside \(0, 1\]"),
    ({"p0": np.array([[0.5] * 3, [0.5, 0.5, 1.5]])}, r"p0\[1, 2\] = 1.5"),
    ({"q": np.array([[0.2] * 3, [0.2, 1.0, 0.2]])}, r"q\[1, 1\] = 1.0 is outside \[0, 1\)"),
    ({"q": np.array([[np.nan] * 3, [0.2] * 3])}, r"q\[0, 0\] = nan"),
    ({"theta": np.array([4.0, -1.0, 4.0])}, r"theta\[1\] = -1.0 must be finite and > 0"),
    ({"kind_of_cell": np.array([0, 2, 0, 0], np.int32)}, r"kind_of_cell\[1\] = 2 is outside"),
])
def test_kernel_checks_its_arguments(change, message):
    args = {"p0": P0, "q": Q, "theta": TH, "kind_of_cell": KINDS} | change
    with pytest.raises(ValueError, match=message):
        _kernels.negative_binomial_counts(**args)
