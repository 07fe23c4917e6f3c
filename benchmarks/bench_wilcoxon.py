"""Wilcoxon rank_genes_groups and the HVG flavours: corvane against scanpy in one process.

    python benchmarks/bench_wilcoxon.py [--cells N] [--genes N] [--scanpy-genes N]
                                        [--hvg-cells N] [--repeat N]

The matrix is synthetic counts (``harness.make_matrix``, 30 groups) normalised to 10,000 per
cell and log1p-transformed, float32 CSR, as AnnData holds it. scanpy's Wilcoxon takes minutes
at full size (852 s on 100k x 20k), so it runs on the first --scanpy-genes genes only and its
time (wall and CPU) is scaled by genes/--scanpy-genes: each gene is ranked on its own, so its
time grows with the number of genes (the scaled figure is marked "scaled"). corvane always runs
on every gene. The agreement column compares the two on the genes both ranked. The HVG rows run each
flavour on --hvg-cells cells (counts for seurat_v3, the normalised values otherwise). The load
average of the machine is printed beside the figures: a shared machine slows both sides, and
the CPU-time row (all threads of the process) shows the work with less of others' load in it.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import anndata  # noqa: E402
import scanpy as sc  # noqa: E402

import corvane  # noqa: E402
from harness import make_matrix  # noqa: E402


def datasets(ncells: int, ngenes: int) -> tuple[anndata.AnnData, anndata.AnnData]:
    """(counts, normalised) AnnData of one synthetic matrix."""
    m = make_matrix("synthetic", ncells, ngenes, ngroups=30)
    counts = m.csr.astype(np.float32)
    obs = pd.DataFrame({"group": pd.Categorical([f"g{c:02d}" for c in m.groups])},
                       index=[f"c{i}" for i in range(ncells)])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(ngenes)])
    lognorm = counts.copy()
    totals = np.asarray(lognorm.sum(axis=1)).ravel()
    scale = np.repeat(1e4 / np.maximum(totals, 1), np.diff(lognorm.indptr))
    lognorm.data = np.log1p(lognorm.data * scale).astype(np.float32)
    return anndata.AnnData(counts, obs=obs, var=var), anndata.AnnData(lognorm, obs=obs.copy(),
                                                                      var=var.copy())


def timed(f) -> float:
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def timed_cpu(f) -> tuple[float, float]:
    """Wall and CPU seconds (every thread of the process) of one call: on a shared machine
    the CPU time, which others' load inflates less, shows the work itself."""
    c0, t0 = time.process_time(), time.perf_counter()
    f()
    return time.perf_counter() - t0, time.process_time() - c0


def load() -> str:
    return "load " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def wilcoxon_row(a: anndata.AnnData, scanpy_genes: int, repeat: int) -> None:
    ours = a.copy()
    corvane.tl.rank_genes_groups(a[:2000, :50].copy(), "group", method="wilcoxon")  # imports
    t_ours, c_ours = min(timed_cpu(lambda: corvane.tl.rank_genes_groups(ours, "group",
                                                                        method="wilcoxon"))
                         for _ in range(repeat))
    one = a.copy()
    t_one, c_one = min(timed_cpu(lambda: corvane.tl.rank_genes_groups(one, "group",
                                                                      method="wilcoxon",
                                                                      n_threads=1))
                       for _ in range(repeat))
    k = min(scanpy_genes, a.n_vars)
    theirs = a[:, :k].copy()
    sc.tl.rank_genes_groups(a[:2000, :50].copy(), "group", method="wilcoxon")  # numba compiles
    t_theirs, c_theirs = timed_cpu(lambda: sc.tl.rank_genes_groups(theirs, "group",
                                                                   method="wilcoxon"))
    scaled = t_theirs * a.n_vars / k
    c_scaled = c_theirs * a.n_vars / k
    o, t = ours.uns["rank_genes_groups"], theirs.uns["rank_genes_groups"]
    worst = 0.0
    for g in t["names"].dtype.names:
        want = pd.Series(t["pvals"][g], index=t["names"][g])
        got = pd.Series(o["pvals"][g], index=o["names"][g]).loc[want.index]
        ok = want > 1e-250
        worst = max(worst, float(np.max(np.abs(got[ok] - want[ok]) / want[ok])))
    note = f"scanpy on {k} of {a.n_vars} genes, scaled" if k < a.n_vars else "scanpy on all genes"
    print(f"{'rank_genes_groups wilcoxon':<30} {t_ours:>9.2f}s {scaled:>9.2f}s "
          f"{scaled / t_ours:>7.1f}x  pvals max rel {worst:.1e}; {note}; {load()}", flush=True)
    print(f"{'  the same on 1 thread':<30} {t_one:>9.2f}s {scaled:>9.2f}s "
          f"{scaled / t_one:>7.1f}x  {t_one / t_ours:.2f}x from 1 thread to "
          f"{corvane.max_threads()}; {load()}", flush=True)
    print(f"{'  CPU time, all threads':<30} {c_ours:>9.2f}s {c_scaled:>9.2f}s "
          f"{c_scaled / c_ours:>7.1f}x  on 1 thread {c_one:.2f}s ({c_scaled / c_one:.1f}x); "
          f"{load()}", flush=True)


def hvg_rows(counts: anndata.AnnData, lognorm: anndata.AnnData, repeat: int) -> None:
    for flavor, a in (("seurat", lognorm), ("cell_ranger", lognorm), ("seurat_v3", counts)):
        kw = dict(flavor=flavor, n_top_genes=min(2000, a.n_vars // 4))
        ours, theirs = a.copy(), a.copy()
        # one untimed call each first: imports, and scanpy's numba compilation
        corvane.pp.highly_variable_genes(a[:, :200].copy(), **{**kw, "n_top_genes": 50})
        sc.pp.highly_variable_genes(a[:, :200].copy(), **{**kw, "n_top_genes": 50})
        t_ours = min(timed(lambda: corvane.pp.highly_variable_genes(ours, **kw))
                     for _ in range(repeat))
        t_theirs = min(timed(lambda: sc.pp.highly_variable_genes(theirs, **kw))
                       for _ in range(repeat))
        same = int((ours.var["highly_variable"] == theirs.var["highly_variable"]).sum())
        print(f"{'highly_variable_genes ' + flavor:<30} {t_ours:>9.3f}s {t_theirs:>9.3f}s "
              f"{t_theirs / t_ours:>7.1f}x  selection equal on {same}/{a.n_vars} genes; "
              f"{load()}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--scanpy-genes", type=int, default=500)
    ap.add_argument("--hvg-cells", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    counts, lognorm = datasets(args.cells, args.genes)
    print(f"synthetic {args.cells} x {args.genes}, {lognorm.X.nnz} stored values; "
          f"{corvane.max_threads()} threads; {load()}")
    print(f"{'call':<30} {'corvane':>10} {'scanpy':>10} {'ratio':>8}  agreement")
    wilcoxon_row(lognorm, args.scanpy_genes, args.repeat)
    n = min(args.hvg_cells, args.cells)
    hvg_rows(counts[:n].copy(), lognorm[:n].copy(), args.repeat)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
