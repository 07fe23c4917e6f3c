"""Benchmark rows for the group statistics: subsample_de_rank and markers_one_vs_rest."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np
import scipy.sparse as sp

import _accel
from harness import Matrix, Row, median_time
from reference import markers_from_sums


def wanted(name: str, only: list[str] | None) -> bool:
    return only is None or any(o in name for o in only)


def subsample_membership(ncells: int, seed: int = 1) -> np.ndarray:
    """A 20% subsample of the cells split in two halves (0 and 1); the rest are left out (-1)."""
    rng = np.random.default_rng(seed)
    membership = np.full(ncells, -1, dtype=np.int32)
    chosen = rng.choice(ncells, size=ncells // 5, replace=False)
    membership[chosen[: len(chosen) // 2]] = 0
    membership[chosen[len(chosen) // 2:]] = 1
    return membership


def de_rank_rows(m: Matrix) -> Iterator[Row]:
    X = m.csr
    nrows, ngenes = X.shape
    membership = subsample_membership(nrows)

    def ours() -> object:
        return _accel.subsample_de_rank(X.data, X.indptr, X.indices, nrows, ngenes, membership)

    def scipy_indicator() -> object:
        # Rows of the subsample only, log1p of their values, then one sparse product with a
        # (2 x subsample) indicator matrix weighted by 1 / group size.
        sel = np.flatnonzero(membership >= 0)
        Xs = X[sel]
        L = sp.csr_matrix((np.log1p(Xs.data, dtype=np.float64), Xs.indices, Xs.indptr),
                          shape=Xs.shape)
        group = (membership[sel] > 0).astype(np.int64)
        counts = np.bincount(group, minlength=2)
        weights = 1.0 / np.maximum(counts, 1)[group]
        W = sp.csr_matrix((weights, (group, np.arange(len(sel)))), shape=(2, len(sel)))
        mean_a, mean_b = (W @ L).toarray()
        return mean_a, mean_b, mean_a - mean_b, int(counts[0]), int(counts[1])

    got, want = ours(), scipy_indicator()
    for a, b in zip(got[:3], want[:3]):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)
    assert got[3:] == want[3:]

    counted = membership[np.repeat(np.arange(nrows), np.diff(X.indptr))] >= 0
    stored = int(counted.sum())
    yield Row("subsample_de_rank", m.name, median_time(ours),
              {"scipy-indicator": median_time(scipy_indicator, 3)},
              input_bytes=stored * (X.data.itemsize + X.indices.itemsize) + X.indptr.nbytes)


def group_summaries(m: Matrix) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """Per-group sums of log1p values and stored-entry counts, (groups x genes)."""
    X = m.csr
    ncells = X.shape[0]
    G = sp.csr_matrix((np.ones(ncells), (m.groups, np.arange(ncells))),
                      shape=(m.ngroups, ncells))
    L = sp.csr_matrix((np.log1p(X.data, dtype=np.float64), X.indices, X.indptr), shape=X.shape)
    S = np.ascontiguousarray((G @ L).toarray())
    L.data[:] = 1.0
    NE = np.ascontiguousarray((G @ L).toarray())
    nper = np.bincount(m.groups, minlength=m.ngroups).astype(np.int64)
    return S, NE, nper, ncells


def markers_rows(m: Matrix) -> Iterator[Row]:
    S, NE, nper, ncells = group_summaries(m)

    def ours() -> object:
        return _accel.markers_one_vs_rest(S, NE, nper, ncells)

    def numpy_expr() -> object:
        # The same formula as array expressions; the transposes are returned as views.
        n = nper.astype(np.float64)
        totals = S.sum(axis=0)
        d = S / np.maximum(1.0, n)[:, None] - (totals - S) / np.maximum(1.0, ncells - n)[:, None]
        score = np.clip(np.exp(-np.abs(np.sqrt(NE + 1.0) * d)), 1e-12, 1.0)
        return d.T, score.T

    got, want = ours(), markers_from_sums(S, NE, nper, ncells)  # the tests' reference
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)

    yield Row(f"markers_one_vs_rest {S.shape[0]}x{S.shape[1]}", m.name, median_time(ours, 7),
              {"numpy": median_time(numpy_expr, 7)},
              input_bytes=S.nbytes + NE.nbytes + nper.nbytes,
              extra={"floored": float(np.mean(got[1] == 1e-12))})


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    if wanted("subsample_de_rank", only):
        yield from de_rank_rows(m)
    if wanted("markers_one_vs_rest", only):
        yield from markers_rows(m)
