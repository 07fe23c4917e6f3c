"""From a raw 10x .h5 to analysis.h5ad: `corvane report` against the same steps in scanpy.

    python benchmarks/bench_pipeline.py [--cells 100000] [--genes 20000] [--keep DIR]
                                        [--only corvane|scanpy]

Writes the built-in dataset (negative-binomial counts in clusters) of --cells x --genes as a
10x HDF5 file, then runs, each in a fresh process so that its peak memory is its own:

* corvane: ``corvane report FILE.h5 --recompute --out DIR --plot`` (load, QC, normalisation,
  statistics, PCA, neighbours, Leiden, UMAP, markers, comparison, pictures, analysis.h5ad);
* scanpy: ``read_10x_h5``, ``normalize_total``, ``log1p``, ``highly_variable_genes`` (2000),
  ``pca``, ``neighbors`` (exact, scikit-learn: its pynndescent path fails with umap-learn
  0.6), ``leiden`` (igraph), ``umap``, ``rank_genes_groups`` (t-test),
  ``write_h5ad``.

Prints each side's wall time, peak RSS and slowest step, and the ratio scanpy / corvane.
With --keep, a file of the same shape left there by an earlier run is reused; --only runs one
side (to compare two builds of corvane on one file, run it from each build's environment).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

SCANPY = r"""
import sys, time, warnings
warnings.simplefilter("ignore")
t = {}
t0 = time.perf_counter()
import scanpy as sc
a = sc.read_10x_h5(sys.argv[1]); a.var_names_make_unique()
t["load"] = time.perf_counter() - t0
def step(name, f, *args, **kw):
    s = time.perf_counter(); f(*args, **kw); t[name] = time.perf_counter() - s
step("normalize_total", sc.pp.normalize_total, a)
step("log1p", sc.pp.log1p, a)
step("highly_variable_genes", sc.pp.highly_variable_genes, a, n_top_genes=2000)
step("pca", sc.pp.pca, a, mask_var="highly_variable")
# scanpy's pynndescent path fails with umap-learn 0.6 (non-contiguous distances handed to a
# numba kernel), so its exact scikit-learn search stands in
step("neighbors", sc.pp.neighbors, a, transformer="sklearn")
step("leiden", sc.tl.leiden, a, flavor="igraph", n_iterations=2, directed=False)
step("umap", sc.tl.umap, a)
step("rank_genes_groups", sc.tl.rank_genes_groups, a, "leiden", method="t-test")
step("write_h5ad", a.write_h5ad, sys.argv[2])
print("STEPS", repr(t))
"""


def write_10x_h5(path: pathlib.Path, ncells: int, ngenes: int) -> None:
    import h5py

    from corvane.report.datasets import synthetic

    d = synthetic(ncells, ngenes, n_clusters=12, seed=0)
    csc = d.X.T.tocsc()  # genes x cells, as 10x stores it (column per cell)
    with h5py.File(path, "w") as f:
        m = f.create_group("matrix")
        m["data"] = csc.data.astype(np.int32)
        m["indices"] = csc.indices.astype(np.int64)
        m["indptr"] = csc.indptr.astype(np.int64)
        m["shape"] = np.array([ngenes, ncells], dtype=np.int32)
        m["barcodes"] = np.array([f"cell{i}" for i in range(ncells)], dtype="S")
        feat = m.create_group("features")
        feat["id"] = np.array([f"ENSG{j:08d}" for j in range(ngenes)], dtype="S")
        feat["name"] = np.asarray(d.gene_names.astype(str), dtype="S")
        feat["feature_type"] = np.array([b"Gene Expression"] * ngenes)
        feat["genome"] = np.array([b"GRCh38"] * ngenes)


def stored_shape(path: pathlib.Path) -> tuple[int, int] | None:
    """(cells, genes) of a 10x file an earlier run wrote, None when there is none."""
    if not path.exists():
        return None
    import h5py

    with h5py.File(path, "r") as f:
        genes, cells = (int(x) for x in f["matrix/shape"][()])
    return cells, genes


def timed(cmd: list[str]) -> tuple[float, float, str]:
    """Wall seconds, peak RSS (GB) and standard output of a child process."""
    t0 = time.perf_counter()
    with open(cmd[-1] + ".stdout", "w") as out:
        child = subprocess.Popen(cmd[:-1], stdout=out)
        # wait4: the child's own peak RSS (RUSAGE_CHILDREN would be the largest of all)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[:3]} failed")
    return wall, usage.ru_maxrss / 1e6, pathlib.Path(cmd[-1] + ".stdout").read_text()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cells", type=int, default=100_000)
    p.add_argument("--genes", type=int, default=20_000)
    p.add_argument("--keep", help="keep the files in this folder (and reuse its input file)")
    p.add_argument("--only", choices=["corvane", "scanpy"], help="run one side only")
    args = p.parse_args()
    os.environ.setdefault("NUMPY_MADVISE_HUGEPAGE", "0")
    work = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="bench_pipeline."))
    work.mkdir(exist_ok=True)
    h5 = work / "filtered_feature_bc_matrix.h5"
    t0 = time.perf_counter()
    if stored_shape(h5) == (args.cells, args.genes):
        print(f"{h5} reused ({h5.stat().st_size / 1e9:.2f} GB); load average "
              f"{os.getloadavg()[0]:.1f}")
    else:
        write_10x_h5(h5, args.cells, args.genes)
        print(f"{args.cells} cells x {args.genes} genes written in "
              f"{time.perf_counter() - t0:.1f} s ({h5.stat().st_size / 1e9:.2f} GB); "
              f"load average {os.getloadavg()[0]:.1f}")
    exe = pathlib.Path(sys.executable)
    if args.only != "scanpy":
        ours_wall, ours_mem, _ = timed([str(exe.parent / "corvane"), "report", str(h5),
                                        "--recompute", "--out", str(work / "corvane"), "--plot",
                                        "-q", str(work / "corvane_log")])
    if args.only != "corvane":
        script = work / "scanpy_steps.py"
        script.write_text(SCANPY)
        theirs_wall, theirs_mem, out = timed([str(exe), str(script), str(h5),
                                              str(work / "scanpy.h5ad"),
                                              str(work / "scanpy_log")])
    import pandas as pd
    if args.only is not None:
        wall, mem = (ours_wall, ours_mem) if args.only == "corvane" else (theirs_wall,
                                                                          theirs_mem)
        print(f"{args.only}: {wall:.1f} s wall, {mem:.2f} GB peak; load average "
              f"{os.getloadavg()[0]:.1f}")
        if args.only == "corvane":
            steps = pd.read_csv(work / "corvane" / "steps.tsv", sep="\t")
            print("corvane steps: " + ", ".join(f"{s} {v:.1f}" for s, v in
                                               zip(steps["step"], steps["seconds"])))
        else:
            print("scanpy steps: " + ", ".join(
                f"{k} {v:.1f}" for k, v in eval(out.split("STEPS", 1)[1]).items()))  # noqa: S307
        return
    steps = pd.read_csv(work / "corvane" / "steps.tsv", sep="\t")
    steps = steps[~steps["step"].isin(["total"])]
    ours_top = steps.sort_values("seconds").iloc[-1]
    theirs = eval(out.split("STEPS", 1)[1])  # noqa: S307 - our own child's repr of a dict
    theirs_top = max(theirs, key=theirs.get)
    print(f"{'':10}{'wall s':>10}{'peak GB':>10}  dominant step")
    print(f"{'corvane':10}{ours_wall:10.1f}{ours_mem:10.2f}  {ours_top['step']} "
          f"({ours_top['seconds']:.1f} s)")
    print(f"{'scanpy':10}{theirs_wall:10.1f}{theirs_mem:10.2f}  {theirs_top} "
          f"({theirs[theirs_top]:.1f} s)")
    print(f"scanpy / corvane: {theirs_wall / ours_wall:.2f}x wall, {theirs_mem / ours_mem:.2f}x "
          f"memory; load average {os.getloadavg()[0]:.1f}")
    print("corvane steps: " + ", ".join(f"{s} {v:.1f}" for s, v in
                                       zip(steps["step"], steps["seconds"])))
    print("scanpy steps: " + ", ".join(f"{k} {v:.1f}" for k, v in theirs.items()))


if __name__ == "__main__":
    main()
