"""Robustness of every kernel beyond single correct calls: extreme sizes without overflow,
read-only and misaligned inputs, calls from many threads at once, leaks, thread control from
outside, bounded thread counts, forked children, and the faults the Python layer names."""

from __future__ import annotations

import gc
import math
import os
import sys
import threading
import time

import mpmath as mp
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import scipy.special

import _accel
import corvane
from conftest import SANITIZED
from corvane import MAX_THREADS

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
I32_MIN = -(2**31)


def same(got, want):
    """Equal type, dtype, shape and values (NaN equal to NaN), recursively through tuples."""
    if isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want)
        for g, w in zip(got, want):
            same(g, w)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape
        assert np.array_equal(got, want, equal_nan=want.dtype.kind == "f")
    else:
        assert type(got) is type(want) and got == want


# ---------------------------------------------------------------------------------------------
# Shared inputs: a small matrix in the forms the kernels take, with every array named so that
# the tests can freeze, share or count references to each of them.


def make_inputs(seed=0, nrows=400, ncols=150, density=0.08):
    rng = np.random.default_rng(seed)
    X = sp.random(nrows, ncols, density=density, format="csc", dtype=np.float32, random_state=rng)
    X.data = np.round(X.data * 20).astype(np.float32)  # integer counts, explicit zeros included
    R = X.tocsr()
    groups = rng.integers(-1, 6, nrows).astype(np.int32)
    S = rng.random((6, ncols)) * 50
    return dict(
        nrows=nrows, ncols=ncols,
        csc_data=X.data, csc_indices=X.indices, csc_indptr=X.indptr,  # float32 / int32, in place
        csc_data64=X.data.astype(np.float64), csc_indptr64=X.indptr.astype(np.int64),
        csr_data=R.data, csr_indices=R.indices, csr_indptr=R.indptr,
        groups=groups, membership=rng.integers(-1, 2, nrows).astype(np.int32),
        S=S, NE=np.floor(S / 3), nper=np.bincount(groups[groups >= 0], minlength=6),
        mean=rng.gamma(1.0, 2.0, ncols), var=rng.gamma(1.0, 4.0, ncols),
        nobs=rng.integers(0, 50, ncols),
        codes=rng.integers(0, 4, nrows).astype(np.int64), emb=rng.normal(size=(nrows, 3)),
    )


# Every kernel, with the arrays of `a` it reads. Keyword n is the thread count where it applies.
CALLS = {
    "col_mean_var": lambda a, n=0: _accel.col_mean_var(a["csc_data"], a["csc_indptr"], a["nrows"],
                                                       n_threads=n, lognorm=True),
    "col_mean_var/f64": lambda a, n=0: _accel.col_mean_var(a["csc_data64"], a["csc_indptr64"],
                                                           a["nrows"], n_threads=n),
    "csc_to_csr": lambda a, n=0: _accel.csc_to_csr(a["csc_data"], a["csc_indices"],
                                                   a["csc_indptr"], a["nrows"], a["ncols"]),
    "col_sum_by_group": lambda a, n=0: _accel.col_sum_by_group(
        a["csc_data"], a["csc_indptr"], a["csc_indices"], a["nrows"], a["ncols"], a["groups"], 6,
        lognorm=True, n_threads=n),
    "subsample_de_rank": lambda a, n=0: _accel.subsample_de_rank(
        a["csr_data"], a["csr_indptr"], a["csr_indices"], a["nrows"], a["ncols"],
        a["membership"]),
    "markers_one_vs_rest": lambda a, n=0: _accel.markers_one_vs_rest(a["S"], a["NE"], a["nper"],
                                                                     a["nrows"]),
    "overdispersion": lambda a, n=0: _accel.overdispersion(a["mean"], a["var"], a["nobs"]),
    "viewer_cell_order": lambda a, n=0: _accel.viewer_cell_order(a["codes"], a["emb"], 64),
}
PARALLEL = {"col_mean_var", "col_mean_var/f64", "col_sum_by_group"}


# ---------------------------------------------------------------------------------------------
# Extreme sizes: no length or index computation may overflow (the sanitizer build traps signed
# overflow); each gives its documented message, a clean error, or the right result.

ONE_COLUMN = dict(data=np.array([1.0, 3.0]), indptr=np.array([0, 2]), indices=np.array([0, 1]))


def mean_var_of_one_column(nrows):
    # Values 1 and 3 stored, the other nrows - 2 rows zero: the definition, in exact steps.
    m = 4.0 / nrows
    if nrows <= 1:
        return m, 0.0
    s2 = (1.0 - m) * (1.0 - m) + (3.0 - m) * (3.0 - m)
    return m, (float(nrows - 2) * (m * m) + s2) / float(nrows - 1)


@pytest.mark.parametrize("nrows", [I64_MIN, I64_MIN + 1, -1, 0, 1, I64_MAX])
def test_col_mean_var_extreme_nrows(nrows):
    mean, var, nnz = _accel.col_mean_var(ONE_COLUMN["data"], ONE_COLUMN["indptr"], nrows)
    m, v = mean_var_of_one_column(nrows) if nrows != 0 else (math.inf, 0.0)
    assert (mean[0], var[0], nnz[0]) == (m, v, 2)


c = ONE_COLUMN
EXTREMES = [
    # (kernel, call, expected exception, message pattern)
    ("col_sum_by_group", lambda: _accel.col_sum_by_group(
        c["data"], c["indptr"], c["indices"], 2, I64_MAX, np.zeros(2, np.int32), 1),
     RuntimeError, r"^indptr must have length ncols\+1$"),
    ("col_sum_by_group", lambda: _accel.col_sum_by_group(
        c["data"], np.zeros(0, np.int64), c["indices"], 2, -1, np.zeros(2, np.int32), 1),
     ValueError, None),
    ("col_sum_by_group", lambda: _accel.col_sum_by_group(
        c["data"], c["indptr"], c["indices"], I64_MIN, 1, np.zeros(2, np.int32), 1),
     RuntimeError, r"^group_of_cell must have length nrows$"),
    ("col_sum_by_group", lambda: _accel.col_sum_by_group(
        c["data"], c["indptr"], c["indices"], 2, 1, np.zeros(2, np.int32), I32_MIN),
     ValueError, None),
    ("csc_to_csr", lambda: _accel.csc_to_csr(c["data"], c["indices"], c["indptr"], I64_MAX, 1),
     (ValueError, MemoryError), None),
    ("csc_to_csr", lambda: _accel.csc_to_csr(c["data"], c["indices"], c["indptr"], I64_MIN, 1),
     ValueError, None),
    ("csc_to_csr", lambda: _accel.csc_to_csr(c["data"], c["indices"], c["indptr"], 2, I64_MAX),
     ValueError, None),
    ("csc_to_csr", lambda: _accel.csc_to_csr(c["data"], c["indices"], c["indptr"], 2, I64_MIN),
     ValueError, None),
    ("subsample_de_rank", lambda: _accel.subsample_de_rank(
        c["data"], c["indptr"], c["indices"], I64_MAX, 2, np.zeros(1, np.int32)),
     RuntimeError, r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ("subsample_de_rank", lambda: _accel.subsample_de_rank(
        c["data"], c["indptr"], c["indices"], I64_MIN, 2, np.zeros(1, np.int32)),
     RuntimeError, r"^indptr must have length nrows\+1 \(CSR cell-major\)$"),
    ("subsample_de_rank", lambda: _accel.subsample_de_rank(
        c["data"], c["indptr"], c["indices"], 1, I64_MIN, np.zeros(1, np.int32)),
     ValueError, r"^vector too long$"),
    ("subsample_de_rank", lambda: _accel.subsample_de_rank(
        c["data"], c["indptr"], c["indices"], 1, I64_MAX, np.zeros(1, np.int32)),
     ValueError, r"^vector too long$"),
    ("subsample_de_rank", lambda: _accel.subsample_de_rank(
        c["data"], c["indptr"], c["indices"], 1, 2**60, np.zeros(1, np.int32)),
     ValueError, r"^vector too long$"),
    ("viewer_cell_order", lambda: _accel.viewer_cell_order(
        np.zeros(2, np.int32), np.eye(2), I64_MAX),
     ValueError, r"^grid must be at most 2\^31"),
]


@pytest.mark.parametrize("kernel, call, exc, match",
                         EXTREMES)
def test_extreme_sizes_fail_cleanly(kernel, call, exc, match):
    with pytest.raises(exc, match=match) as info:
        call()
    assert str(info.value)


@pytest.mark.parametrize("grid", [I64_MIN, I64_MIN + 1, -1, 2**31])
def test_viewer_extreme_grid(grid):
    codes = np.array([1, 0, 0, 1], np.int32)
    emb = np.array([[0.0, 0.0], [1.0, 1.0], [0.0, 1.0], [1.0, 0.0]])
    got = _accel.viewer_cell_order(codes, emb, grid)
    if grid < 2:  # every key 0: code, then index
        assert got.tolist() == [2, 0, 1, 3]
    else:  # the lattice's corners (0,0), (n-1,n-1), (0,n-1), (n-1,0) lie in this curve order
        assert got.tolist() == [2, 1, 0, 3]


@pytest.mark.parametrize("ncells", [I64_MIN, I64_MAX])
def test_markers_extreme_ncells(ncells):
    S, NE, nper = np.array([[4.0], [2.0]]), np.array([[3.0], [0.0]]), np.array([2, 1])
    diff, score = _accel.markers_one_vs_rest(S, NE, nper, ncells)
    for g, (s, ne, n) in enumerate([(4.0, 3.0, 2.0), (2.0, 0.0, 1.0)]):
        d = s / n - (6.0 - s) / max(1.0, float(ncells) - n)
        assert diff[0, g] == d
        assert score[0, g] == min(1.0, max(1e-12, math.exp(-abs(math.sqrt(ne + 1.0) * d))))


def test_overdispersion_extreme_nobs():
    rng = np.random.default_rng(3)
    mean = rng.gamma(1.0, 2.0, 40)
    var = mean * rng.gamma(2.0, 1.0, 40)
    nobs = np.resize(np.array([I64_MAX, I64_MIN, 2**62, 10]), 40)
    score = _accel.overdispersion(mean, var, nobs)
    assert np.all(np.isfinite(score))
    assert np.all(score[nobs < 3] == 0)


# nobs on both sides of the switch to the large-count formulas (65536) and up to 2^31 - 1.
LARGE_NOBS = [10, 11, 1000, 65535, 65536, 10**6, 10**7, 10**8, 2**31 - 1]


def scores_of_a_pair(nobs, z):
    """Scores of two genes at one mean, var ratio r above and 1/r below a straight line of
    others (which keeps the trend on the line), with w = 1/(1 + r) = (1 -+ z/sqrt(a)) / 2, and
    the two w."""
    mean = np.geomspace(0.05, 50, 101)
    var = mean.copy()
    q = z / math.sqrt(nobs / 2)
    r = (1 + q) / (1 - q)
    mean = np.insert(mean, 50, mean[50])
    var = np.insert(var, 50, var[50] / r)
    var[51] *= r
    got = _accel.overdispersion(mean, var, np.full(102, nobs))
    ws = [1 / (math.exp(math.log(var[k]) - math.log(mean[k])) + 1) for k in (50, 51)]
    return got[50:52], ws


@pytest.mark.parametrize("nobs, z", [
    (nobs, z) for nobs in LARGE_NOBS for z in (0.0, 0.05, 0.5, 1.0, 2.9, 3.1, 6.0, 25.0)
    if z / math.sqrt(nobs / 2) < 0.9  # w = (1 -+ z/sqrt(a)) / 2 stays inside (0, 1)
])
def test_overdispersion_tail_accurate_at_every_nobs(nobs, z):
    # z = sqrt(nobs / 2) |1 - 2w| measures the distance from the trend in standard deviations
    # of the F ratio: small z is where the plain continued fraction stops converging.
    got, ws = scores_of_a_pair(nobs, z)
    a = nobs / 2
    want = [-math.log(scipy.special.betainc(a, a, w)) for w in ws]
    # The gene below its trend scores -ln(1 - tiny): only absolute accuracy is meaningful there.
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-15)


@pytest.mark.parametrize("nobs", [10**8, 2**31 - 1])
def test_overdispersion_tail_against_the_defining_integral(nobs):
    # An independent reference at the largest counts: the beta density integrated in 30 digits.
    a = nobs / 2
    for z in (0.0, 0.7, 3.0):
        got, ws = scores_of_a_pair(nobs, z)
        with mp.workdps(30):
            A = mp.mpf(a)
            log_norm = 2 * mp.loggamma(A) - mp.loggamma(2 * A)
            sd = 1 / mp.sqrt(8 * A)

            def density(t):
                return mp.exp((A - 1) * (mp.log(t) + mp.log1p(-t)) - log_norm)

            for g, w in zip(got, ws):
                lo = mp.mpf(0.5) - 40 * sd
                cuts = [lo] + [mp.mpf(0.5) + k * sd for k in range(-39, 40, 3) if 0.5 + k * sd < w]
                want = -mp.log(mp.quad(density, cuts + [mp.mpf(w)]))
                assert g == pytest.approx(float(want), rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("nobs", LARGE_NOBS + [2**40])
def test_overdispersion_gene_on_its_trend_scores_ln2_at_every_nobs(nobs):
    # Points on a line in log-log: each lies on the fitted trend, so its tail probability is
    # 1/2 whatever its nobs.
    mean = np.geomspace(0.1, 100, 40)
    nobs_all = np.full(40, 10)
    nobs_all[20] = nobs
    score = _accel.overdispersion(mean, mean, nobs_all)
    assert score[20] == pytest.approx(math.log(2), rel=1e-9)


# ---------------------------------------------------------------------------------------------
# Inputs are never written


@pytest.mark.parametrize("variant", ["as-given", "converted"])
@pytest.mark.parametrize("name", list(CALLS))
def test_read_only_inputs_are_accepted_and_left_unchanged(name, variant):
    a = make_inputs(seed=1)
    if variant == "converted":
        # Inputs that need a converted copy: other dtypes, byte order and layouts.
        for k, v in list(a.items()):
            if isinstance(v, np.ndarray):
                w = v.astype(v.dtype.newbyteorder(">")) if v.dtype.kind == "f" else v.astype(
                    np.int64 if v.dtype.itemsize == 4 else np.int32)
                a[k] = np.asfortranarray(w) if w.ndim == 2 else w
    before = {}
    for k, v in a.items():
        if isinstance(v, np.ndarray):
            v.flags.writeable = False
            before[k] = v.tobytes()
    want = CALLS[name](make_inputs(seed=1))
    got = CALLS[name](a)
    same(got, want)
    for k, b in before.items():
        assert a[k].tobytes() == b, f"{k} was written"


# ---------------------------------------------------------------------------------------------
# Many Python threads at once


def test_concurrent_calls_give_single_threaded_results():
    a = make_inputs(seed=2, nrows=2000, ncols=300)
    names = list(CALLS)
    want = {name: CALLS[name](a, 1) for name in names}
    seconds = 1.5 if SANITIZED else 3.0
    nthreads = 8
    start = threading.Barrier(nthreads)
    failures, counts = [], [0] * nthreads

    def worker(t):
        try:
            # Each thread owns its OpenMP setting: t + 1 threads, set once, kept by later
            # calls that pass 0 whatever the other threads set meanwhile.
            mine = t + 1
            CALLS["col_mean_var"](a, mine)
            start.wait()
            end = time.monotonic() + seconds
            i = t
            while time.monotonic() < end:
                name = names[i % len(names)]
                same(CALLS[name](a, 0), want[name])
                assert _accel.max_threads() == mine
                i += 1
                counts[t] += 1
        except BaseException as e:  # reported by the main thread
            failures.append((t, e))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(nthreads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not failures, failures
    assert min(counts) >= len(names)  # every thread went through every kernel at least once


# ---------------------------------------------------------------------------------------------
# Leaks: memory and reference counts stay flat over thousands of calls, succeeding and failing


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def failing_calls(a):
    """Calls that fail after their arrays were converted (copies made) or with the lock
    released, per kernel."""
    bad_indptr = a["csc_indptr64"].copy()
    bad_indptr[1] = 10**9
    long_data = a["csc_data"].astype(np.int64)  # converted to a float64 copy before the check
    return {
        "col_mean_var": [
            lambda: _accel.col_mean_var(long_data, bad_indptr, a["nrows"]),
            lambda: _accel.col_mean_var(long_data, a["csc_indptr"][:, None], a["nrows"]),
            lambda: _accel.col_mean_var(list(a["csc_data"][:3]), a["csc_indptr"], a["nrows"]),
        ],
        "csc_to_csr": [
            lambda: _accel.csc_to_csr(long_data, a["csc_indices"], bad_indptr, a["nrows"],
                                      a["ncols"]),
            lambda: _accel.csc_to_csr(long_data, a["csc_indices"], a["csc_indptr"], 1,
                                      a["ncols"]),
        ],
        "col_sum_by_group": [
            lambda: _accel.col_sum_by_group(long_data, a["csc_indptr"], a["csc_indices"],
                                            a["nrows"], a["ncols"], a["groups"][1:], 6),
            lambda: _accel.col_sum_by_group(long_data, bad_indptr, a["csc_indices"], a["nrows"],
                                            a["ncols"], a["groups"], 6),
            lambda: _accel.col_sum_by_group(long_data, a["csc_indptr"], a["csc_indices"], 1,
                                            a["ncols"], a["groups"][:1], 6),
        ],
        "subsample_de_rank": [
            lambda: _accel.subsample_de_rank(long_data, a["csr_indptr"], a["csr_indices"],
                                             a["nrows"], 1, a["membership"]),
            lambda: _accel.subsample_de_rank(long_data, a["csr_indptr"], a["csr_indices"],
                                             a["nrows"], -1, a["membership"]),
            lambda: _accel.subsample_de_rank(long_data, a["csr_indptr"], a["csr_indices"],
                                             a["nrows"], a["ncols"], a["membership"][1:]),
        ],
        "markers_one_vs_rest": [
            lambda: _accel.markers_one_vs_rest(a["S"], a["NE"].T, a["nper"], a["nrows"]),
            lambda: _accel.markers_one_vs_rest(a["S"], a["NE"], a["nper"][1:], a["nrows"]),
        ],
        "overdispersion": [
            lambda: _accel.overdispersion(a["mean"], a["var"][1:], a["nobs"]),
        ],
        "viewer_cell_order": [
            lambda: _accel.viewer_cell_order(a["codes"], a["emb"][1:], 64),
            lambda: _accel.viewer_cell_order(a["codes"], a["emb"], 2**40),
            lambda: _accel.viewer_cell_order(a["codes"], a["emb"][:, :1], 64),
        ],
    }


@pytest.mark.slow
@pytest.mark.parametrize("name", [n for n in CALLS if "/" not in n])
def test_no_leaks(name):
    # Every call makes at least 16 KiB of results or converted copies, so a leak of any of
    # them would be tens of MiB over the rounds.
    a = make_inputs(seed=3, nrows=2000, ncols=2000, density=0.02)
    calls = [lambda: CALLS[name](a)] + failing_calls(a)[name]
    arrays = {k: v for k, v in a.items() if isinstance(v, np.ndarray)}

    def run(n):
        for i in range(n):
            try:
                calls[i % len(calls)]()
            except (RuntimeError, ValueError, TypeError, MemoryError):
                pass

    rounds = 300 if SANITIZED else 4000
    run(2 * len(calls) * 10)  # warm-up: caches, NumPy's small-array pool, the allocator
    gc.collect()
    refs = {k: sys.getrefcount(v) for k, v in arrays.items()}
    rss = resident_bytes()
    run(rounds)
    gc.collect()
    grown = resident_bytes() - rss
    print(f"{name}: {rounds} calls, resident {rss / 2**20:.1f} MiB -> "
          f"{(rss + grown) / 2**20:.1f} MiB")
    assert {k: sys.getrefcount(v) for k, v in arrays.items()} == refs
    if not SANITIZED:  # the sanitizer's allocator holds freed memory back on purpose
        # One leaked result or converted copy per call would be tens of MiB here.
        assert grown < 8 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"


# ---------------------------------------------------------------------------------------------
# Thread control from outside: threadpoolctl reaches the OpenMP runtime the module uses


def test_threadpoolctl_limits_calls_with_default_thread_count():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    openmp = [m for m in threadpoolctl.threadpool_info() if m["user_api"] == "openmp"]
    assert openmp, "the module's OpenMP runtime is a shared library threadpoolctl can see"
    with open("/proc/self/maps") as f:
        mapped = f.read()
    assert any(os.path.realpath(m["filepath"]) in mapped or m["filepath"] in mapped
               for m in openmp)

    a = make_inputs(seed=4)
    names = [n for n in list(CALLS) if n in PARALLEL]
    want = {n: CALLS[n](a, 0) for n in names}
    before = _accel.max_threads()
    for limit in (1, 2):
        with threadpoolctl.threadpool_limits(limit, user_api="openmp"):
            assert _accel.max_threads() == limit
            for n in names:
                same(CALLS[n](a, 0), want[n])
                assert _accel.max_threads() == limit  # n_threads=0 keeps the outside setting
        assert _accel.max_threads() == before



# ---------------------------------------------------------------------------------------------
# Inputs at odd byte offsets: copied like any other conversion, never read in place (the
# sanitizer build traps a misaligned load)

# The arrays of make_inputs that each call reads.
READS = {
    "col_mean_var": ["csc_data", "csc_indptr"],
    "col_mean_var/f64": ["csc_data64", "csc_indptr64"],
    "csc_to_csr": ["csc_data", "csc_indices", "csc_indptr"],
    "col_sum_by_group": ["csc_data", "csc_indptr", "csc_indices", "groups"],
    "subsample_de_rank": ["csr_data", "csr_indptr", "csr_indices", "membership"],
    "markers_one_vs_rest": ["S", "NE", "nper"],
    "overdispersion": ["mean", "var", "nobs"],
    "viewer_cell_order": ["codes", "emb"],
}


def misaligned(a):
    """A copy of `a` (same dtype, shape, C order) whose data starts one byte past alignment."""
    buf = np.empty(a.nbytes + 1, np.uint8)
    view = buf[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


@pytest.mark.parametrize("name, key", [(n, k) for n, keys in READS.items() for k in keys])
def test_misaligned_views_give_the_same_results(name, key):
    a = make_inputs(seed=5)
    want = CALLS[name](a, 2)
    a[key] = misaligned(a[key])
    same(CALLS[name](a, 2), want)


# ---------------------------------------------------------------------------------------------
# A conversion copy that memory cannot hold is a MemoryError, not a type or shape fault


def huge(dtype):
    """A stride-0 view of 2^40 elements: nothing stored, but a converted copy needs terabytes."""
    return np.lib.stride_tricks.as_strided(np.zeros(1, dtype), shape=(2**40,), strides=(0,))


@pytest.mark.parametrize("call", [
    lambda: _accel.col_mean_var(huge(np.int16), np.array([0, 0]), 1),          # float64 copy
    lambda: _accel.col_mean_var(huge(np.float32), np.array([0, 0]), 1),        # float32 copy
    lambda: _accel.col_mean_var(np.zeros(1), huge(np.int16), 1),               # int64 copy
    lambda: _accel.csc_to_csr(np.zeros(1), huge(np.int32), np.array([0, 0]), 1, 1),
    lambda: _accel.overdispersion(huge(np.float32), np.zeros(1), np.zeros(1)),
    lambda: _accel.viewer_cell_order(huge(np.int64), None, 2),                 # int32 copy
], ids=["data-f64", "data-f32", "indptr", "indices", "mean", "primary_code"])
def test_failed_conversion_copy_is_a_memory_error(call):
    with pytest.raises(MemoryError):
        call()


# ---------------------------------------------------------------------------------------------
# Thread counts: a bound that kernels, the Python functions and the command line share


def run_python(code, **env):
    import subprocess
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env={**os.environ, **env})


@pytest.mark.parametrize("n", [MAX_THREADS + 1, 100_000, 2**31 - 1])
@pytest.mark.parametrize("name", sorted(PARALLEL))
def test_thread_count_above_the_bound_is_refused_before_it_is_set(name, n):
    a = make_inputs()
    before = _accel.max_threads()
    with pytest.raises(ValueError, match=rf"^n_threads must be at most {MAX_THREADS}, got {n}$"):
        CALLS[name](a, n)
    assert _accel.max_threads() == before


@pytest.mark.parametrize("n", [MAX_THREADS + 1, 2**31, 2**63, -1, 0])
def test_api_refuses_the_same_thread_counts(n):
    X = sp.random(30, 8, density=0.3, format="csc", random_state=0)
    with pytest.raises(ValueError, match=rf"^n_threads must be None or a positive int up to "
                                         rf"{MAX_THREADS}, got {n}$"):
        corvane.gene_stats(X, n_threads=n)


def test_kernels_run_a_team_of_exactly_the_bound():
    # The largest count both layers accept starts in the runtime (in a child process, so that
    # its threads do not outlive the test).
    code = ("import numpy as np, _accel, corvane\n"
            "m, v, k = _accel.col_mean_var(np.arange(3000.0), np.arange(0, 3001, 1), 5, "
            "n_threads=corvane.MAX_THREADS)\n"
            "assert _accel.max_threads() == corvane.MAX_THREADS\n"
            "assert corvane.gene_stats(np.ones((2, 3)), n_threads=corvane.MAX_THREADS).nnz.sum() == 6\n"
            "print(m.sum())")
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) == np.arange(3000.0).sum() / 5


def test_thread_count_set_from_outside_is_bounded_too():
    # OMP_NUM_THREADS above the bound: calls that keep the setting are refused, calls that set
    # their own count run.
    code = ("import numpy as np, _accel\n"
            "d, p = np.ones(4), np.array([0, 2, 4])\n"
            "try:\n"
            "    _accel.col_mean_var(d, p, 2)\n"
            "except ValueError as e:\n"
            "    print(e)\n"
            "print(_accel.col_mean_var(d, p, 2, n_threads=2)[2].tolist())")
    done = run_python(code, OMP_NUM_THREADS=str(MAX_THREADS + 5))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"the OpenMP thread count (OMP_NUM_THREADS) must be at most {MAX_THREADS}, "
        f"got {MAX_THREADS + 5}", "[2, 2]"]


# 1.5 GB of address space (`ulimit -v 1500000`): far too little for 1024 worker stacks of 8 MiB.
ADDRESS_SPACE = 1_536_000_000


def capped_address_space():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space "
                                      "for its shadow memory, so no process of that build runs "
                                      "under an address-space limit")
def test_teams_hold_to_the_stacks_that_fit_under_an_address_space_limit():
    # The runtime ends the process when it cannot map a worker's stack: every kernel, asked for
    # the most threads (or given them by OMP_NUM_THREADS), must run a smaller team instead, with
    # the one-thread results.
    import subprocess
    code = ("import numpy as np, scipy.sparse as sp, _accel, corvane\n"
            "from corvane import _kernels\n"
            "fit = _kernels.threads_that_fit()\n"
            "assert 1 < fit < corvane.MAX_THREADS, fit\n"
            "X = sp.random(3000, 400, density=0.1, format='csr', random_state=0)\n"
            "g = np.arange(3000) % 7\n"
            "for M in (X, X.tocsc()):\n"
            "    for n in (corvane.MAX_THREADS, None):\n"
            "        a, b = corvane.gene_stats(M, n_threads=1), corvane.gene_stats(M, n_threads=n)\n"
            "        assert all(np.array_equal(x, y) for x, y in zip(a, b))\n"
            "        a, b = corvane.group_stats(M, g, n_threads=1), corvane.group_stats(M, g, n_threads=n)\n"
            "        assert np.array_equal(a.sum, b.sum) and np.array_equal(a.count, b.count)\n"
            "c = corvane.negative_binomial_counts(np.ones((2, 50)), 2.0, np.arange(900) % 2, n_threads=1)\n"
            "d = corvane.negative_binomial_counts(np.ones((2, 50)), 2.0, np.arange(900) % 2, n_threads=corvane.MAX_THREADS)\n"
            "assert (c != d).nnz == 0\n"
            "print(fit)")
    for env in ({}, {"OMP_NUM_THREADS": str(MAX_THREADS)}):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=300, env={**os.environ, **env},
                              preexec_fn=capped_address_space)
        assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# Kernels in a child process: after the parent ran a team, a forked child gets only the
# forking thread, not the runtime's workers


def child_results(n_threads):
    a = make_inputs(seed=6)
    return {name: CALLS[name](a, n) for name in sorted(PARALLEL) for n in (n_threads, 0)}


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_kernels_run_in_a_child_process(method):
    import multiprocessing
    want = child_results(1)
    CALLS["col_mean_var"](make_inputs(), 2)  # the parent's thread has run a team of two
    pool = multiprocessing.get_context(method).Pool(1)
    try:
        for n in (0, 1, 2, 3):  # the inherited count, one thread, the child's own counts
            got = pool.apply_async(child_results, (n,)).get(timeout=120)
            assert got.keys() == want.keys()
            for key in want:
                same(got[key], want[key])
    finally:
        pool.terminate()
        pool.join()


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_kernels_run_in_a_grandchild_of_os_fork():
    # Each generation runs a team before it forks the next; a hang fails on the timeout.
    import multiprocessing
    want = child_results(1)
    CALLS["col_sum_by_group"](make_inputs(), 2)
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(1) as pool:
        got = pool.apply_async(fork_and_compute).get(timeout=120)
    for key in want:
        same(got[key], want[key])


def fork_and_compute():
    # In a child (a daemon of the pool, which may not start processes): fork by hand.
    import pickle
    CALLS["col_mean_var"](make_inputs(), 2)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        with os.fdopen(w, "wb") as f:
            pickle.dump(child_results(2), f)
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        got = pickle.load(f)
    os.waitpid(pid, 0)
    return got


# ---------------------------------------------------------------------------------------------
# The Python functions: faults named in the user's terms


def test_api_names_the_column_dimension_of_a_csr_index():
    X = sp.csr_matrix((np.ones(3), np.array([0, 7, 1]), np.array([0, 2, 3])), shape=(2, 5))
    # CSR is read in place by the cell-major kernels, which name the gene dimension
    with pytest.raises(ValueError, match=r"indices\[1\] = 7 is outside \[0, ngenes = 5\)$"):
        corvane.gene_stats(X)
    Y = sp.csc_matrix((np.ones(3), np.array([0, 7, 1]), np.array([0, 2, 3])), shape=(5, 2))
    with pytest.raises(ValueError, match=r"^X\.indices\[1\] = 7 is outside \[0, nrows = 5\)$"):
        corvane.compare_groups(Y, np.arange(5) < 2, np.arange(5) >= 2)


@pytest.mark.parametrize("layers, listing", [({}, "it has none"),
                                             ({"counts": 0, "b": 0}, "it has 'b', 'counts'")])
def test_api_lists_the_layers_an_anndata_has(layers, listing):
    anndata = pytest.importorskip("anndata")
    X = sp.random(4, 3, density=0.5, format="csr", random_state=0)
    adata = anndata.AnnData(X)
    for name in layers:
        adata.layers[name] = X
    with pytest.raises(ValueError, match=rf"^layer 'x' is not in X\.layers \({listing}\)$"):
        corvane.gene_stats(adata, layer="x")


def test_integer_codes_far_beyond_the_cells_are_refused():
    X = sp.random(300, 120, density=0.1, format="csc", random_state=0)
    codes = np.zeros(300, np.int64)
    codes[5] = 10**7
    for call in (lambda g: corvane.group_stats(X, g), lambda g: corvane.markers(X, g),
                 lambda g: corvane.cell_order(g)):
        with pytest.raises(ValueError, match=r"largest code \(10000000\) is not below the number "
                                             r"of cells \(300\).*pandas\.Categorical"):
            call(codes)
    # As a Categorical only the codes that occur are groups.
    g = corvane.group_stats(X, pd.Categorical(codes))
    assert g.labels.tolist() == [0, 10**7]
    dense = X.toarray()
    np.testing.assert_allclose(g.sum, [dense[codes == 0].sum(0), dense[codes == 10**7].sum(0)],
                               rtol=1e-12)
    # The largest code that still fits: one group per cell.
    g = corvane.group_stats(X, np.arange(300))
    np.testing.assert_array_equal(g.sum, dense)
