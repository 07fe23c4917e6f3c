"""corvane's scanpy-shaped calls against scanpy's, on the same AnnData in the same process.

    python benchmarks/bench_scanpy.py [--cells N] [--genes N] [--repeat N]

Two datasets: the PBMC file scanpy's wheel ships (its log-normalised .raw) and a synthetic
log-normalised matrix of --cells x --genes in 30 groups. Each call runs once to warm up
(scanpy compiles its numba kernels then), then --repeat times; the table shows medians, the
ratio scanpy / corvane and how far the results agree.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import anndata  # noqa: E402
import scanpy as sc  # noqa: E402

import corvane  # noqa: E402
from harness import make_matrix, median_time  # noqa: E402


def pbmc() -> anndata.AnnData:
    path = pathlib.Path(importlib.util.find_spec("scanpy").origin).parent / "datasets" / \
        "10x_pbmc68k_reduced.h5ad"
    a = anndata.read_h5ad(path)
    return anndata.AnnData(a.raw.X.copy(), obs=a.obs[["bulk_labels"]].copy(),
                           var=a.raw.var.copy())


def synthetic(ncells: int, ngenes: int) -> anndata.AnnData:
    m = make_matrix("synthetic", ncells, ngenes, ngroups=30)
    X = m.csr.astype(np.float32)
    X.data = np.log1p(X.data)  # log-normalised, as rank_genes_groups expects
    obs = pd.DataFrame({"bulk_labels": pd.Categorical([f"g{c:02d}" for c in m.groups])},
                       index=[f"c{i}" for i in range(ncells)])
    return anndata.AnnData(X, obs=obs, var=pd.DataFrame(index=[f"gene{j}" for j in range(ngenes)]))


def rel(a: np.ndarray, b: np.ndarray) -> float:
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    scale = np.maximum(np.abs(b), 1e-300)
    ok = np.isfinite(a) & np.isfinite(b)
    return float(np.max(np.abs(a[ok] - b[ok]) / scale[ok])) if ok.any() else 0.0


def rank_row(a: anndata.AnnData, repeat: int) -> tuple[float, float, str]:
    ours, theirs = a.copy(), a.copy()
    t_ours = median_time(lambda: corvane.tl.rank_genes_groups(ours, "bulk_labels"), repeat)
    t_theirs = median_time(lambda: sc.tl.rank_genes_groups(theirs, "bulk_labels",
                                                           method="t-test"), repeat)
    o, t = ours.uns["rank_genes_groups"], theirs.uns["rank_genes_groups"]
    worst_t = worst_lfc = 0.0
    same_top = 0
    groups = t["names"].dtype.names
    for g in groups:
        want = pd.DataFrame({k: t[k][g] for k in ("scores", "logfoldchanges")},
                            index=t["names"][g])
        got = pd.DataFrame({k: o[k][g] for k in ("scores", "logfoldchanges")},
                           index=o["names"][g]).loc[want.index]
        worst_t = max(worst_t, rel(got.scores, want.scores))
        worst_lfc = max(worst_lfc, rel(got.logfoldchanges, want.logfoldchanges))
        same_top += list(o["names"][g][:10]) == list(t["names"][g][:10])
    return t_ours, t_theirs, (f"t max rel {worst_t:.1e}, lfc max rel {worst_lfc:.1e}, "
                              f"top-10 identical {same_top}/{len(groups)}")


def aggregate_row(a: anndata.AnnData, repeat: int) -> tuple[float, float, str]:
    funcs = ["sum", "mean", "var", "count_nonzero"]
    t_ours = median_time(lambda: corvane.get.aggregate(a, "bulk_labels", funcs), repeat)
    t_theirs = median_time(lambda: sc.get.aggregate(a, "bulk_labels", funcs), repeat)
    o, t = corvane.get.aggregate(a, "bulk_labels", funcs), sc.get.aggregate(a, "bulk_labels", funcs)
    worst = {f: rel(o.layers[f], np.asarray(t.layers[f])) for f in funcs}
    return t_ours, t_theirs, ", ".join(f"{f} {v:.1e}" for f, v in worst.items()) + " max rel"


def hvg_row(a: anndata.AnnData, repeat: int) -> tuple[float, float, str]:
    n = min(2000, a.n_vars // 4)
    ours, theirs = a.copy(), a.copy()
    t_ours = median_time(lambda: corvane.pp.highly_variable_genes(ours, n_top_genes=n), repeat)
    t_theirs = median_time(lambda: sc.pp.highly_variable_genes(theirs, n_top_genes=n), repeat)
    both = int((ours.var["highly_variable"] & theirs.var["highly_variable"]).sum())
    mean = np.asarray(a.X.astype(np.float64).mean(axis=0)).ravel()
    return t_ours, t_theirs, (f"top {n}: {both} shared with scanpy's seurat flavour (another "
                              f"score); means max rel {rel(ours.var['means'], mean):.1e}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    datasets = {"pbmc68k .raw": pbmc(),
                f"synthetic {args.cells}x{args.genes}": synthetic(args.cells, args.genes)}
    print(f"{'dataset':<24} {'call':<22} {'corvane':>10} {'scanpy':>10} {'ratio':>7}  agreement")
    for name, a in datasets.items():
        for call, row in (("tl.rank_genes_groups", rank_row), ("get.aggregate", aggregate_row),
                          ("pp.highly_variable_genes", hvg_row)):
            ours, theirs, agree = row(a, args.repeat)
            print(f"{name:<24} {call:<22} {ours * 1e3:>8.1f}ms {theirs * 1e3:>8.1f}ms "
                  f"{theirs / ours:>6.1f}x  {agree}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
