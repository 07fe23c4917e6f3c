"""The report's standard path from counts: quality control, depth normalisation, PCA,
neighbours, Leiden clusters, UMAP, and the per-gene tests behind the marker and comparison
tables.

Every step goes through the library (:mod:`corvane._pipeline`, :func:`corvane.tl.
rank_genes_groups_from_stats`); this module decides what runs, what is reused from the input
(``--groups`` or a default group column, ``obsm['X_pca']``, ``obsm['X_umap']``, a neighbour
graph) and what is skipped without the ``map`` extra, and says so in the report's notes.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

import corvane
from corvane import _pipeline
from corvane.typing import F64

if TYPE_CHECKING:
    from .run import Progress, Report

__all__ = ["QC_COLUMNS", "qc_frame", "depth_factors", "normalise", "log1p_matrix_values",
           "pca_blocks", "map_steps", "tests_per_group", "two_group_test",
           "N_TOP_GENES"]


# genes the PCA runs on
N_TOP_GENES = 2000
QC_COLUMNS = ("total_counts", "n_genes_by_counts", "pct_counts_mt")


def mito_mask(gene_names: pd.Index[Any]) -> npt.NDArray[np.bool_]:
    """Mitochondrial genes: names starting with ``MT-`` (human) or ``mt-`` (mouse)."""
    names = pd.Index(gene_names).astype(str)
    return np.asarray(names.str.startswith("MT-") | names.str.startswith("mt-"), dtype=bool)


def qc_frame(totals: F64, detected: npt.NDArray[np.int64], mt_sum: F64) -> pd.DataFrame:
    """Per cell: total counts, genes detected (stored non-zero values) and the percentage of
    counts on mitochondrial genes, in scanpy's ``calculate_qc_metrics`` column names."""
    with np.errstate(divide="ignore", invalid="ignore"):
        pct = np.where(totals > 0, 100.0 * mt_sum / totals, 0.0)
    return pd.DataFrame({"total_counts": totals, "n_genes_by_counts": detected,
                         "pct_counts_mt": pct})


def depth_factors(totals: F64) -> tuple[float, F64]:
    """The target total (the median of the cells' non-zero totals, as
    ``scanpy.pp.normalize_total``) and every cell's factor (1 for a cell without counts)."""
    positive = totals[totals > 0]
    target = float(np.median(positive)) if positive.size else 1.0
    with np.errstate(divide="ignore"):
        factor = np.where(totals > 0, target / totals, 1.0)
    return target, factor


def normalise(by_cell: Any, totals: F64) -> float:
    """Each cell scaled to the median total, in place on the matrix's stored values (the
    report owns the matrix it loaded: no copy); returns the target total. The log1p is the
    kernels' (``lognorm``), as a streamed run takes it."""
    target, factor = depth_factors(totals)
    _pipeline.scale_rows(by_cell, factor)
    return target


def log1p_matrix_values(values: Any) -> Any:
    """The stored values' log1p with the kernels' bits, in their own float type (in place;
    float64 for integers)."""
    if values.dtype.kind != "f":
        return _pipeline.log1p_values(values)
    return _pipeline.log1p_values(values, out=values)


# rows per dense block of the PCA: 4096 x 2000 genes x 8 bytes = 64 MB
_PCA_BLOCK_ROWS = 4096

Rows = Callable[[], Iterator[tuple[Any, Any, Any]]]


def pca_blocks(rows: Rows, genes: npt.NDArray[np.int64], ngenes: int,
               lognorm: bool) -> Callable[[], Iterator[F64]]:
    """The selected genes of every cell as dense float64 row blocks (their log1p, the kernels'
    bits, when ``lognorm``), from CSR row chunks ``(data, indices, indptr)`` that ``rows()``
    gives in order: the matrix in memory as one chunk, or a file's chunks."""
    position = np.full(ngenes, -1, dtype=np.int64)
    position[genes] = np.arange(genes.size)

    def blocks() -> Iterator[F64]:
        for data, indices, indptr in rows():
            indptr = np.asarray(indptr, dtype=np.int64)
            for r0 in range(0, indptr.size - 1, _PCA_BLOCK_ROWS):
                r1 = min(r0 + _PCA_BLOCK_ROWS, indptr.size - 1)
                p0, p1 = int(indptr[r0]), int(indptr[r1])
                yield _pipeline.dense_rows(data[p0:p1], indices[p0:p1],
                                           indptr[r0:r1 + 1] - p0, position, genes.size,
                                           lognorm)
    return blocks


def map_steps(report: Report, progress: Progress, rows: Rows, lognorm: bool) -> None:
    """PCA on the selected genes, neighbours, Leiden and UMAP, each only when the report
    needs it and the input does not hold it (or ``--recompute``). ``rows()`` gives the
    cell-major matrix's rows in order, as CSR chunks ``(data, indices, indptr)`` (depth
    normalised; ``lognorm``: their log1p is to be taken)."""
    from .run import _timed

    data, options = report.data, report.options
    ncells = data.shape[0]
    need_groups = report.groups is None
    need_map = report.embedding is None or (report.embedding_key == "X_pca")
    if not (need_groups or need_map):
        return
    if ncells < 3:
        report.notes.append("fewer than 3 cells: no clusters or map")
        return
    steps = ["pca", "neighbors"] + (["leiden"] if need_groups else []) + (
        ["umap"] if need_map else [])
    gone = _pipeline.steps_missing(steps)
    if gone:
        packages = sorted({p for ps in gone.values() for p in ps})
        report.notes.append(
            f"skipped {', '.join(steps)} ({', '.join(packages)} not installed): "
            f"{_pipeline.MAP_INSTALL} enables the clusters and the map")
        report.map_skipped = steps
        return
    seed = options.seed
    reuse = not options.recompute
    pcs = data.obsm.get("X_pca") if reuse else None
    if pcs is not None and np.asarray(pcs).ndim == 2 and np.asarray(pcs).shape[0] == ncells:
        report.pca = np.ascontiguousarray(pcs, dtype=np.float32)
        report.notes.append(f"PCA: obsm['X_pca'] of the input reused "
                            f"({report.pca.shape[1]} components; --recompute ignores it)")
    else:
        assert report.hvg is not None
        genes = np.flatnonzero(report.hvg)
        n_comps = min(50, ncells - 1, genes.size - 1)
        if n_comps < 2:
            report.notes.append("fewer than 3 selected genes or cells: no clusters or map")
            return
        with _timed(report, progress, "pca", f"PCA of {genes.size} genes", ncells, "cells"):
            blocks = pca_blocks(rows, genes, data.shape[1], lognorm)
            scores, comps, variance, ratio = _pipeline.covariance_pca(blocks, ncells,
                                                                      genes.size, n_comps)
            report.pca = scores.astype(np.float32)
            report.pca_fit = (comps, variance, ratio)
    graph = data.graph if reuse else None
    if graph is not None and graph.shape == (ncells, ncells):
        report.connectivities = graph
        report.notes.append("neighbours: the input's neighbour graph (obsp['connectivities']) "
                            "reused; --recompute ignores it")
    else:
        k = min(15, ncells)
        with _timed(report, progress, "neighbors", f"{k} nearest neighbours", ncells, "cells"):
            idx, dist = _pipeline.knn(report.pca, k, "euclidean", seed)
            report.distances, report.connectivities = _pipeline.graphs(idx, dist, k)
            report.n_neighbors = k
    if need_groups:
        with _timed(report, progress, "leiden", "Leiden clusters", ncells, "cells"):
            report.groups = _pipeline.leiden_labels(report.connectivities, options.resolution,
                                                    seed, 2)
        report.group_column = "leiden"
        report.notes.append(f"clusters: Leiden on the neighbour graph (resolution "
                            f"{options.resolution}, seed {seed}): "
                            f"{len(report.groups.categories)} clusters")
    if need_map:
        with _timed(report, progress, "umap", "UMAP", ncells, "cells"):
            emb, a, b = _pipeline.umap_layout(report.pca, report.connectivities, 0.5, 1.0,
                                              seed)
        report.embedding = np.asarray(emb, dtype=np.float64)
        report.embedding_key = "X_umap"
        report.umap_ab = (a, b)


def _rest(stats: corvane.GroupStats) -> tuple[F64, F64]:
    """Mean and fraction storing the gene over every other group's cells, per group."""
    n = stats.n_cells.astype(np.float64)[:, None]
    other = np.maximum(n.sum() - n, 1.0)
    return ((stats.sum.sum(axis=0) - stats.sum) / other,
            (stats.count.sum(axis=0) - stats.count) / other)


def tests_per_group(stats: corvane.GroupStats, gene_names: pd.Index[Any],
                    top: int) -> pd.DataFrame:
    """Welch's t-test of every group against the rest, the top ``top`` genes of each group by
    the statistic: a long table with the group's and the rest's mean and fraction of cells
    storing the gene, log2 fold change, t and the Benjamini-Hochberg adjusted p-value."""
    frames = []
    keep = [g for g in range(len(stats.labels)) if stats.n_cells[g] >= 2]
    if len(keep) < 2 or stats.n_cells.sum() - min(stats.n_cells[keep]) < 2:
        return _empty()
    sub = corvane.GroupStats(stats.sum[keep], stats.sumsq[keep], stats.count[keep],
                             stats.n_cells[keep], stats.labels[keep])
    result = corvane.tl.rank_genes_groups_from_stats(sub, gene_names=gene_names, pts=True,
                                                     n_genes=None)
    mean_rest, pts_rest = _rest(sub)
    position = pd.Index(gene_names)
    for row, label in enumerate(sub.labels):
        key = str(label)
        names = np.asarray(result["names"][key])[:top]
        at = position.get_indexer(names)
        frames.append(pd.DataFrame({
            "group": key, "rank": np.arange(names.size), "gene": names.astype(str),
            "gene_index": at.astype(np.int64),
            "mean_group": sub.mean[row, at], "mean_rest": mean_rest[row, at],
            "log2fc": np.asarray(result["logfoldchanges"][key][:top], dtype=np.float64),
            "frac_group": sub.count[row, at] / max(sub.n_cells[row], 1),
            "frac_rest": pts_rest[row, at],
            "t": np.asarray(result["scores"][key][:top], dtype=np.float64),
            "p_adj": np.asarray(result["pvals_adj"][key][:top], dtype=np.float64)}))
    table = pd.concat(frames, ignore_index=True)
    table["group"] = pd.Categorical(table["group"], categories=[str(x) for x in sub.labels])
    return table


def _empty() -> pd.DataFrame:
    return pd.DataFrame({c: [] for c in ("group", "rank", "gene", "gene_index", "mean_group",
                                         "mean_rest", "log2fc", "frac_group", "frac_rest",
                                         "t", "p_adj")})


def two_group_test(stats: corvane.GroupStats, a: str, b: str,
                   gene_names: pd.Index[Any]) -> pd.DataFrame | None:
    """Welch's t-test of group ``a`` against group ``b`` for every gene (all their cells):
    means, fractions storing the gene, log2 fold change, t, BH-adjusted p, ranked by t."""
    labels = [str(x) for x in stats.labels]
    ia, ib = labels.index(a), labels.index(b)
    if stats.n_cells[ia] < 2 or stats.n_cells[ib] < 2:
        return None
    pick = [ia, ib]
    sub = corvane.GroupStats(stats.sum[pick], stats.sumsq[pick], stats.count[pick],
                             stats.n_cells[pick], pd.Index([a, b]))
    result = corvane.tl.rank_genes_groups_from_stats(sub, gene_names=gene_names, groups=[a],
                                                     reference=b)
    names = np.asarray(result["names"][a])
    at = pd.Index(gene_names).get_indexer(names)
    n = np.maximum(sub.n_cells, 1).astype(np.float64)
    return pd.DataFrame({
        "gene": names.astype(str), "gene_index": at.astype(np.int64),
        "mean_a": sub.mean[0, at], "mean_b": sub.mean[1, at],
        "log2fc": np.asarray(result["logfoldchanges"][a], dtype=np.float64),
        "frac_a": sub.count[0, at] / n[0], "frac_b": sub.count[1, at] / n[1],
        "t": np.asarray(result["scores"][a], dtype=np.float64),
        "p_adj": np.asarray(result["pvals_adj"][a], dtype=np.float64)})
