"""The PCA step alone: ``corvane.pp.pca`` against ``scanpy.pp.pca`` in the same process.

    python benchmarks/bench_pca.py [--cells 20000] [--genes 20000] [--repeats 2]

Both run on the same depth-normalised, log1p'd built-in dataset with the same 2000 variable
genes (scanpy's selection), 50 components; each side's best of --repeats is printed with the
ratio and the load average, and the two embeddings are compared (each component up to its sign).
"""

from __future__ import annotations

import argparse
import os
import time
import warnings

import numpy as np


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cells", type=int, default=20_000)
    p.add_argument("--genes", type=int, default=20_000)
    p.add_argument("--repeats", type=int, default=2)
    args = p.parse_args()
    warnings.simplefilter("ignore")
    import anndata
    import scanpy as sc

    import corvane
    from corvane.report.datasets import synthetic

    d = synthetic(args.cells, args.genes, n_clusters=12, seed=0)
    a = anndata.AnnData(d.X.astype(np.float32))
    sc.pp.normalize_total(a)
    sc.pp.log1p(a)
    sc.pp.highly_variable_genes(a, n_top_genes=2000)
    times: dict[str, float] = {}
    runs = {"corvane": lambda b: corvane.pp.pca(b, n_comps=50),
            "scanpy": lambda b: sc.pp.pca(b, n_comps=50, mask_var="highly_variable")}
    out = {}
    for name, run in runs.items():
        for _ in range(args.repeats):
            b = a.copy()
            t0 = time.perf_counter()
            run(b)
            times[name] = min(times.get(name, np.inf), time.perf_counter() - t0)
        out[name] = np.asarray(b.obsm["X_pca"], dtype=np.float64)
    o, t = out["corvane"], out["scanpy"]
    sign = np.sign((o * t).sum(axis=0))
    gap = np.abs(o * sign - t).max() / np.abs(t).max()
    print(f"{args.cells} cells x {args.genes} genes, 2000 variable genes, 50 components")
    print(f"corvane {times['corvane']:.2f} s, scanpy {times['scanpy']:.2f} s: scanpy / corvane "
          f"{times['scanpy'] / times['corvane']:.2f}x; largest score gap {gap:.1e} of the "
          f"largest score; load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
