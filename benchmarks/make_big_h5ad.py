"""Write a large `.h5ad` file (CSR counts, groups and a 2-D embedding in obs/obsm) in chunks,
so that making it needs little memory: the input for `corvane report` streaming a matrix
larger than memory.

    python benchmarks/make_big_h5ad.py big.h5ad --cells 400000 --genes 20000

The default size (400k cells x 20k genes, about 950 stored values per cell, float32 counts
with int32 indices) writes about 3 GB. Cells fall into eight clusters, each with 50 marker
genes drawn more often; the embedding puts the clusters apart.
"""

from __future__ import annotations

import argparse
import time

import anndata
import h5py
import numpy as np
import pandas as pd

CLUSTERS = 8
MARKERS = 50


def _template(rng: np.random.Generator, cdf: np.ndarray, cells: int, draws: int) -> tuple:
    """One block of cells: cluster per cell and the CSR structure of their stored genes
    (``draws`` picks per cell on average by the cluster's gene weights, repeats merged)."""
    clusters, g = cdf.shape
    cluster = rng.integers(0, clusters, cells)
    counts = rng.poisson(draws, cells)
    rows = np.repeat(np.arange(cells, dtype=np.int64), counts)
    u = rng.random(rows.size)
    genes = np.empty(rows.size, dtype=np.int64)
    for k in range(clusters):
        sel = cluster[rows] == k
        genes[sel] = np.searchsorted(cdf[k], u[sel], side="right")
    np.minimum(genes, g - 1, out=genes)
    r, cols = np.divmod(np.unique(rows * g + genes), g)
    indptr = np.zeros(cells + 1, dtype=np.int64)
    np.cumsum(np.bincount(r, minlength=cells), out=indptr[1:])
    return cluster, cols.astype(np.int32), indptr


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path")
    ap.add_argument("--cells", type=int, default=400_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--draws", type=int, default=1100,
                    help="genes drawn per cell (repeats merged: about 950 stored values)")
    ap.add_argument("--chunk", type=int, default=10_000, help="cells written at a time")
    ap.add_argument("--templates", type=int, default=3,
                    help="blocks of cells drawn in full; every chunk is one of them with its "
                         "cells shuffled and new values (drawing each chunk anew is slow)")
    ap.add_argument("--seed", type=int, default=0)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    n, g = a.cells, a.genes
    # Gene weights per cluster: a log-normal baseline, the cluster's markers raised 8-fold.
    weights = np.tile(rng.lognormal(0.0, 1.5, g), (CLUSTERS, 1))
    for k in range(CLUSTERS):
        weights[k, rng.choice(g, MARKERS, replace=False)] *= 8
    cdf = np.cumsum(weights, axis=1)
    cdf /= cdf[:, -1:]
    t0 = time.perf_counter()
    templates = [_template(rng, cdf, a.chunk, a.draws) for _ in range(a.templates)]
    starts = list(range(0, n, a.chunk))
    plan = [(i % a.templates, rng.permutation(a.chunk)[:min(a.chunk, n - c0)])
            for i, c0 in enumerate(starts)]
    cluster = np.concatenate([templates[t][0][perm] for t, perm in plan])
    centres = rng.normal(scale=8.0, size=(CLUSTERS, 2))
    obs = pd.DataFrame({"leiden": pd.Categorical([f"c{k}" for k in cluster])},
                       index=[f"cell{i}" for i in range(n)])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(g)])
    # Annotations first (X left out), then X appended in chunks with anndata's CSR encoding.
    shell = anndata.AnnData(obs=obs, var=var)
    shell.obsm["X_umap"] = centres[cluster] + rng.normal(size=(n, 2))
    shell.write_h5ad(a.path)
    with h5py.File(a.path, "a") as f:
        X = f.create_group("X")
        X.attrs["encoding-type"] = "csr_matrix"
        X.attrs["encoding-version"] = "0.1.0"
        X.attrs["shape"] = np.array([n, g], dtype=np.int64)
        data = X.create_dataset("data", shape=(0,), maxshape=(None,), dtype=np.float32,
                                chunks=(1 << 20,))
        indices = X.create_dataset("indices", shape=(0,), maxshape=(None,), dtype=np.int32,
                                   chunks=(1 << 20,))
        indptr = np.zeros(n + 1, dtype=np.int64)
        written = 0
        for c0, (t, perm) in zip(starts, plan):
            _, cols, ptr = templates[t]
            lengths = np.diff(ptr)[perm]
            local = np.zeros(perm.size + 1, dtype=np.int64)
            np.cumsum(lengths, out=local[1:])
            # the template's rows in the order perm: each row's run of columns moved whole
            take = np.repeat(ptr[perm] - local[:-1], lengths) + np.arange(local[-1])
            data.resize((written + take.size,))
            indices.resize((written + take.size,))
            data[written:] = (1 + rng.geometric(0.5, take.size)).astype(np.float32)
            indices[written:] = cols[take]
            indptr[c0 + 1:c0 + perm.size + 1] = written + local[1:]
            written += take.size
            print(f"\r{c0 + perm.size}/{n} cells, {written} values, "
                  f"{time.perf_counter() - t0:.0f} s", end="", flush=True)
        X.create_dataset("indptr", data=indptr)
    size = written * 8 + indptr.nbytes
    print(f"\n{a.path}: {n} x {g}, {written} stored values, {size / 1e9:.2f} GB of arrays")


if __name__ == "__main__":
    main()
