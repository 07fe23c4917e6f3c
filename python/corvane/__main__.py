"""Main job: per-gene statistics of a synthetic single-cell-like matrix."""

from __future__ import annotations

import argparse
import time

import numpy as np
import scipy.sparse as sp

import _accel


def synthetic_csc(ncells: int, ngenes: int, seed: int = 0) -> sp.csc_matrix:
    """Counts with per-gene expression rates (gamma) and Poisson noise, ~7% stored."""
    rng = np.random.default_rng(seed)
    rate = rng.gamma(0.3, 0.3, size=ngenes)
    X = sp.random(ncells, ngenes, density=0.07, format="csc", dtype=np.float32, random_state=rng)
    X.data = (rng.poisson(1 + rate[X.indices.astype(np.int64) % ngenes]) + 1).astype(np.float32)
    return X


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="corvane", description=__doc__)
    ap.add_argument("--cells", type=int, default=20_000)
    ap.add_argument("--genes", type=int, default=5_000)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--top", type=int, default=10, help="genes to print")
    args = ap.parse_args(argv)

    X = synthetic_csc(args.cells, args.genes)
    t0 = time.perf_counter()
    mean, var, nnz = _accel.col_mean_var(X.data, X.indptr, X.shape[0], n_threads=args.threads)
    dt = time.perf_counter() - t0
    print(f"{X.shape[0]} cells x {X.shape[1]} genes, {X.nnz} stored values, "
          f"{_accel.max_threads()} threads: col_mean_var in {dt * 1e3:.1f} ms")
    print(f"{'gene':>6} {'mean':>10} {'var':>10} {'nnz':>8}")
    for j in range(min(args.top, X.shape[1])):
        print(f"{j:>6} {mean[j]:>10.4f} {var[j]:>10.4f} {nnz[j]:>8}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
