"""The kernels' log1p transform: the C library's bits for every input.

A small C++ driver (tests/native/log1p_check.cpp), built here with the system compiler and the
build's floating-point flags against the kernel sources, compares the transform with the C
library value by value on every evaluation path the CPU runs: special and random doubles and
float32 values, the fallback taken when the library disagrees with the built-in evaluations, and
(marked exhaustive) every float32. The kernel tests below
check the same bits through the module, across the transform's chunk boundaries.
"""

from __future__ import annotations

import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
from conftest import SANITIZED, build_native_check, native_env
from reference import clib_log1p


@pytest.fixture(scope="session")
def driver(tmp_path_factory) -> Path:
    return build_native_check(tmp_path_factory.mktemp("log1p"), "log1p_check.cpp",
                              "common/log1p.cpp")


def run_driver(exe: Path, *args: str) -> dict[str, str]:
    proc = subprocess.run([str(exe), *args], capture_output=True, text=True, env=native_env())
    summary = proc.stdout.strip().splitlines()[-1]
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return dict(re.findall(r"(\w+)=(\S+)", summary))


def vector_paths() -> list[str]:
    """The evaluations expected on this host (x86-64 Linux with the GNU C library), widest first:
    eight lanes with AVX-512F, four with AVX2 and FMA."""
    if sys.platform != "linux" or os.uname().machine != "x86_64":
        return []
    flags = set(Path("/proc/cpuinfo").read_text().split())
    return [name for name, needs in (("avx512", {"avx512f"}), ("avx2", {"avx2", "fma"}))
            if needs <= flags]


def test_special_and_random_values_match_library_on_every_path(driver):
    got = run_driver(driver, "doubles", "200000" if SANITIZED else "2000000")
    assert got["differences"] == "0"
    assert got["paths"].split(",") == [*vector_paths(), "library"]
    assert got["active"] == ([*vector_paths(), "library"])[0]


def test_disagreeing_library_selects_library_path(driver):
    got = run_driver(driver, "fallback")
    assert got["active"] == "library"
    assert got["differences"] == "0" and int(got["checked"]) > 200000


@pytest.mark.exhaustive
def test_every_float32_matches_library(driver):
    got = run_driver(driver, "floats")
    paths = got["paths"].split(",")
    assert paths == (vector_paths() or ["library"])
    assert got["checked"] == str(2**32 * len(paths))
    assert got["differences"] == "0"
    print(f"\nlog1p of every float32: paths={got['paths']} differences={got['differences']} "
          f"seconds={got['seconds']}", file=sys.__stdout__, flush=True)


# Values that take every branch of the transform: counts in and beyond the table, the range
# near 0 without reduction and its bounds, tiny and subnormal values, 1 + x a power of two,
# values near -1, -1 itself, below -1, huge values, infinities and NaN.
SPECIAL = [0.0, -0.0, 1.0, 2.0, 3.0, 7.0, 4095.0, 4096.0, 1e6, 0.5, 1.5, 12.625, 0.4142135,
           0.41421509, -0.2928932, -0.29289329, 1e-9, -1e-9, 1e-17, 5e-324, -2e-310, 2.0**-29,
           -0.999999, -0.5, -1.0, -1.5, -math.inf, math.inf, math.nan, 2.0**53, 1e300,
           2.0**52 + 1.0, 0.1, 0.7, 3.3, 1023.9]


def values(dtype, n: int, seed: int) -> np.ndarray:
    """The special values, then non-integer and integer positives in random order."""
    rng = np.random.default_rng(seed)
    noise = rng.lognormal(0.0, 2.0, n - len(SPECIAL))
    noise[::3] = np.floor(noise[::3])
    with np.errstate(over="ignore"):  # 1e300 is inf as float32
        return np.concatenate([SPECIAL, rng.permutation(noise)]).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_col_mean_var_log1p_bits(dtype):
    # One value per column of a one-row matrix: each mean is 0.0 + log1p(x), divided by 1.
    x = values(dtype, 1003, 1)
    mean, _, _ = _accel.col_mean_var(x, np.arange(x.size + 1, dtype=np.int64), 1, lognorm=True)
    np.testing.assert_array_equal(mean, 0.0 + clib_log1p(x.astype(np.float64)))


def storage_order_sums(terms: np.ndarray) -> tuple[float, float]:
    s = q = 0.0
    for t in terms.tolist():
        s += t
        q += t * t
    return s, q


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_col_sum_by_group_log1p_bits_across_chunks(dtype):
    # Columns longer than the kernel's transform chunk, summed in storage order.
    nrows = 1500
    rng = np.random.default_rng(2)
    columns = [rng.permutation(nrows)[:k] for k in (1, 255, 256, 257, 1100)]
    indptr = np.concatenate([[0], np.cumsum([c.size for c in columns])]).astype(np.int64)
    indices = np.concatenate(columns).astype(np.int32)
    data = values(dtype, indices.size, 3)
    data = np.where(np.isfinite(data) & (data > -1.0), data, 2.5).astype(dtype)
    groups = (np.arange(nrows) % 2).astype(np.int32)
    s, q, c = _accel.col_sum_by_group(data, indptr, indices, nrows, len(columns), groups, 2,
                                      lognorm=True)
    logs = clib_log1p(data.astype(np.float64))
    for j in range(len(columns)):
        lo, hi = indptr[j], indptr[j + 1]
        for g in range(2):
            mine = groups[indices[lo:hi]] == g
            assert (s[g, j], q[g, j]) == storage_order_sums(logs[lo:hi][mine])
            assert c[g, j] == mine.sum()


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_subsample_de_rank_log1p_bits_across_chunks(dtype):
    # Rows longer than the transform chunk; every gene's sum is taken in row order.
    ngenes, nrows = 700, 6
    rng = np.random.default_rng(4)
    rows = [np.sort(rng.permutation(ngenes)[:k]) for k in (600, 257, 256, 3, 0, 650)]
    indptr = np.concatenate([[0], np.cumsum([r.size for r in rows])]).astype(np.int64)
    indices = np.concatenate(rows).astype(np.int32)
    data = values(dtype, indices.size, 5)
    data = np.where(np.isfinite(data) & (data > -1.0), data, 0.25).astype(dtype)
    membership = np.array([0, 1, 0, 1, 0, 1], dtype=np.int32)
    mean_a, mean_b, *_ = _accel.subsample_de_rank(data, indptr, indices, nrows, ngenes,
                                                  membership, lognorm=True)
    X = sp.csr_matrix((clib_log1p(data.astype(np.float64)), indices, indptr), shape=(nrows, ngenes))
    for want_group, got in ((0, mean_a), (1, mean_b)):
        sums = [0.0] * ngenes
        for i in np.flatnonzero(membership == want_group):
            for j, v in zip(X.indices[X.indptr[i]:X.indptr[i + 1]].tolist(),
                            X.data[X.indptr[i]:X.indptr[i + 1]].tolist()):
                sums[j] += v
        np.testing.assert_array_equal(got, (1.0 / 3) * np.array(sums))
