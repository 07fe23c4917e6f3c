"""Benchmark rows for overdispersion: 30k genes against the same score in NumPy/SciPy."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

import _accel
from harness import Matrix, Row, median_time

NGENES = 30_000


def wanted(name: str, only: list[str] | None) -> bool:
    return only is None or any(o in name for o in only)


def gene_stats(ngenes: int, ncells: int,
               seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per-gene mean, variance and observation count shaped like single-cell counts:
    lognormal means, negative-binomial-like variances with noise, a few highly variable
    genes and a few never-detected (unusable) ones."""
    rng = np.random.default_rng(seed)
    mean = rng.lognormal(-2.0, 1.5, ngenes)
    var = mean * (1 + mean * 0.2) * rng.lognormal(0.0, 0.3, ngenes)
    hvg = rng.random(ngenes) < 0.05
    var[hvg] *= rng.uniform(2, 20, int(hvg.sum()))
    absent = rng.random(ngenes) < 0.03
    mean[absent] = 0.0
    var[absent] = 0.0
    nobs = np.full(ngenes, ncells, dtype=np.int64)
    return mean, var, nobs


def numpy_scipy(mean: np.ndarray, var: np.ndarray, nobs: np.ndarray) -> np.ndarray:
    """The same score: vectorised 200-point tricube local-linear trend, np.interp,
    scipy.special.betainc for the F tail."""
    import scipy.special as sc

    out = np.zeros(len(mean))
    ok = (nobs >= 3) & (mean > 0) & (var > 0) & np.isfinite(mean) & np.isfinite(var)
    n = int(ok.sum())
    if n <= 10:
        return out
    x, y = np.log(mean[ok]), np.log(var[ok])
    order = np.argsort(x)
    xs, ys = x[order], y[order]
    s = int(n * 0.3)
    h = s // 2
    grid = (xs[-1] - xs[0]) * np.arange(200) / 199 + xs[0]
    p = np.searchsorted(xs, grid, side="left")
    hi = np.minimum(np.maximum(p - h, 0) + s, n)
    lo = np.maximum(hi - s, 0)
    idx = lo[:, None] + np.arange(s)  # (200, s) windows
    xw, yw = xs[idx], ys[idx]
    dist = np.abs(xw - grid[:, None])
    b = np.maximum(dist.max(axis=1, keepdims=True), 1e-9)
    q = (1 - (dist / b) ** 3) ** 3
    s0 = q.sum(1)
    s1 = (q * xw).sum(1)
    s2 = (q * xw * xw).sum(1)
    t0 = (q * yw).sum(1)
    t1 = (q * xw * yw).sum(1)
    det = s2 * s0 - s1 * s1
    flat = np.abs(det) < 1e-12
    beta = np.where(flat, 0.0, (t1 * s0 - t0 * s1) / np.where(flat, 1.0, det))
    fit = np.where(flat, t0 / s0, (t0 - beta * s1) / s0 + beta * grid)
    t = np.interp(x, grid, fit)
    a = nobs[ok] * 0.5
    with np.errstate(over="ignore", divide="ignore"):
        w = 1 / (np.exp(y - t) + 1)
        score = -np.log(sc.betainc(a, a, w))
    score = np.where(w == 0, 700.0, score)
    out[ok] = np.where(np.isfinite(score), score, 0.0)
    return out


# Observation counts of the per-gene cost rows: the F tail takes other formulas past 65536.
NOBS_ROWS = [10**3, 10**6, 10**8]


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    yield from nobs_rows(m, only)
    name = "overdispersion"
    if not wanted(name, only):
        return
    mean, var, nobs = gene_stats(NGENES, m.shape[0])

    def ours() -> object:
        return _accel.overdispersion(mean, var, nobs)

    # Agreement where SciPy's tail does not underflow (beyond it our log-space score goes on).
    got, ref = ours(), numpy_scipy(mean, var, nobs)
    both = (ref > 0) & (ref < 600)
    rel = np.abs(got[both] - ref[both]) / ref[both]
    rivals = {"numpy+scipy": median_time(lambda: numpy_scipy(mean, var, nobs), 5)}
    yield Row(name, m.name, median_time(ours, 7), rivals,
              extra={"ngenes": NGENES, "nobs": float(m.shape[0]),
                     "max_rel_diff": float(rel.max())})


def nobs_rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    """Cost per gene at fixed nobs (the matrix only names the row): 30k genes, all with one
    nobs, against the NumPy/SciPy score; the ratio to the first row shows whether large counts
    cost more."""
    if m.name != "small":
        return
    first = None
    for nobs_value in NOBS_ROWS:
        name = f"overdispersion nobs={nobs_value:.0e}"
        if not wanted(name, only):
            continue
        mean, var, nobs = gene_stats(NGENES, nobs_value)
        ours = median_time(lambda: _accel.overdispersion(mean, var, nobs), 7)
        first = first or ours
        rivals = {"numpy+scipy": median_time(lambda: numpy_scipy(mean, var, nobs), 3)}
        yield Row(name, m.name, ours, rivals,
                  extra={"ns_per_gene": ours / NGENES * 1e9, "vs_first": ours / first})
