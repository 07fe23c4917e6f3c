"""The report's results as tab-separated files (17 significant digits: floats read back
exactly)."""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np
import pandas as pd

from .run import Report

__all__ = ["TSV_FILES", "write_tsv"]

TSV_FILES = ("summary.tsv", "steps.tsv", "genes.tsv", "groups.tsv", "markers.tsv",
             "marker_tests.tsv", "comparison.tsv", "cell_order.tsv", "cells.tsv")


def _frame_to_tsv(frame: pd.DataFrame, path: pathlib.Path) -> None:
    frame.to_csv(path, sep="\t", index=False, float_format="%.17g", lineterminator="\n")


def write_tsv(r: Report, folder: pathlib.Path) -> list[pathlib.Path]:
    """Write the results into ``folder`` (which must exist); returns the files written.

    Floats are written with 17 significant digits, so they read back exactly.
    """
    assert r.stats is not None and r.scores is not None and r.od_rank is not None
    written: list[pathlib.Path] = []

    def put(name: str, frame: pd.DataFrame) -> None:
        _frame_to_tsv(frame, folder / name)
        written.append(folder / name)

    n, g = r.data.shape
    c = r.comparison
    summary: dict[str, Any] = {
        "input": r.data.source, "cells": n, "genes": g, "stored_values": int(r.data.X.nnz),
        "lognorm": r.lognorm, "threads": r.threads, "groups": r.group_column or "",
        "embedding": r.embedding_key or "", "seed": r.options.seed,
        "subsample": r.options.subsample,
        "compare_a": r.compared[0] if r.compared and c is not None else "",
        "compare_b": r.compared[1] if r.compared and c is not None else "",
        "n_a": c.n_a if c is not None else "", "n_b": c.n_b if c is not None else "",
    }
    put("summary.tsv", pd.DataFrame({"key": list(summary), "value": list(summary.values())}))
    put("steps.tsv", pd.DataFrame({"step": [s.name for s in r.steps],
                                   "seconds": [s.seconds for s in r.steps],
                                   "amount": [s.amount for s in r.steps],
                                   "unit": [s.unit for s in r.steps]}))
    rank = np.empty(g, dtype=np.int64)
    rank[r.od_rank] = np.arange(g)
    genes = pd.DataFrame({
        "gene": r.data.gene_names.astype(str), "mean": r.stats.mean, "var": r.stats.var,
        "nnz": r.stats.nnz, "overdispersion": r.scores, "overdispersion_rank": rank})
    if r.data.gene_ids is not None:  # the stable identifier beside the name
        genes.insert(1, "gene_id", r.data.gene_ids.astype(str))
    if r.hvg is not None:
        genes["highly_variable"] = r.hvg
    put("genes.tsv", genes)
    if r.group_stats is not None:
        gs = r.group_stats
        nc = np.maximum(gs.n_cells, 1)
        put("groups.tsv", pd.DataFrame({
            "group": gs.labels.astype(str), "n_cells": gs.n_cells,
            "total_per_cell": (r.group_totals if r.group_totals is not None
                               else gs.sum.sum(axis=1) / nc),
            "genes_per_cell": gs.count.sum(axis=1) / nc}))
    if r.top_markers is not None:
        put("markers.tsv", r.top_markers)
    if r.tests is not None:
        put("marker_tests.tsv", r.tests)
    if c is not None:
        frame = pd.DataFrame({"gene": r.data.gene_names.astype(str), "mean_a": c.mean_a,
                              "mean_b": c.mean_b, "diff": c.diff})
        ct = r.comparison_test
        if ct is not None:  # Welch's test on all cells of both groups, in gene order
            by_gene = ct.set_index("gene_index").sort_index()
            for col in ("log2fc", "frac_a", "frac_b", "t", "p_adj"):
                frame[col] = by_gene[col].to_numpy()
        put("comparison.tsv", frame)
    if r.order is not None:
        display = np.argsort(r.order)
        frame = pd.DataFrame({"position": np.arange(n), "cell": r.data.cell_names[display]
                              .astype(str)})
        if r.groups is not None:
            frame["group"] = np.asarray(r.groups.astype(object), dtype=object)[display]
        put("cell_order.tsv", frame)
    if r.qc is not None or r.embedding_key == "X_umap" and r.pca is not None:
        cells = pd.DataFrame({"cell": r.data.cell_names.astype(str)})
        if r.groups is not None:
            cells["group"] = np.asarray(r.groups.astype(object), dtype=object)
        if r.qc is not None:
            for col in r.qc.columns:
                cells[col] = r.qc[col].to_numpy()
        if r.embedding is not None:
            cells["x"], cells["y"] = r.embedding[:, 0], r.embedding[:, 1]
        put("cells.tsv", cells)
    return written
