"""The report's printed tables: one function per table, in step order."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .run import Report

__all__ = ["Table", "tables", "header", "si", "seconds"]


@dataclass
class Table:
    """A small table of text cells; ``right`` marks the numeric (right-aligned) columns.

    ``legend`` is one line printed under the table: what its numbers are, which way is
    better, and their units.
    """

    title: str
    columns: list[str]
    rows: list[list[str]]
    right: list[bool]
    legend: str = ""
    figure: str = ""  # the picture drawn beside the table in report.html, if any


def _num(x: float, digits: int = 4) -> str:
    if not np.isfinite(x):
        return str(x)
    if x != 0 and (abs(x) >= 1e5 or abs(x) < 10 ** -(digits - 1)):
        return f"{x:.{digits - 1}e}"
    return f"{x:#.{digits}g}" if abs(x) >= 1 else f"{x:.{digits - 1}f}"


def si(x: float) -> str:
    """1234567 -> '1.23 M'."""
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(x) >= factor:
            return f"{x / factor:.3g} {prefix}"
    return f"{x:.3g}"


def seconds(s: float) -> str:
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def _descending(values: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]:
    """Positions by descending value, ties by position."""
    return np.lexsort((np.arange(values.size), -values))


def header(r: Report) -> str:
    n, g = r.data.shape
    nnz = int(r.data.X.nnz)
    parts = [f"{r.data.source}: {n} cells x {g} genes, {nnz} stored values "
             f"({100 * nnz / (n * g):.1f}%), {r.data.X.dtype}",
             (f"counts normalised to {r.target_sum:.4g} per cell, log1p on"
              if r.target_sum is not None else f"log1p {'on' if r.lognorm else 'off'}")
             + f", {r.threads} threads"]
    if r.group_column:
        ngroups = len(r.groups.categories) if r.groups is not None else 0
        parts.append(f"groups: {r.group_column} ({ngroups})")
    if r.embedding_key:
        parts.append(f"embedding: {r.embedding_key}")
    return "; ".join(parts)


def _values(r: Report) -> str:
    if r.target_sum is not None:
        return "log1p of normalised counts"
    return "log1p values" if r.lognorm else "values"


def _pval(p: float) -> str:
    return "<1e-300" if p < 1e-300 else f"{p:.2e}"  # below float64's range: rounded to 0


def _quantiles(v: npt.NDArray[np.float64]) -> list[float]:
    return [float(x) for x in np.quantile(v, [0.0, 0.25, 0.5, 0.75, 1.0])] if v.size else \
        [float("nan")] * 5


def qc_table(r: Report) -> Table | None:
    if r.qc is None:
        return None
    names = {"total_counts": "total counts", "n_genes_by_counts": "genes detected",
             "pct_counts_mt": "mitochondrial %"}
    rows = [[names[c]] + [_num(x) for x in _quantiles(r.qc[c].to_numpy(np.float64))]
            for c in names]
    nmt = int(analysis_mito(r).sum())
    return Table("Quality control: counts per cell", ["per cell", "min", "25%", "median", "75%",
                                                     "max"], rows, [False] + [True] * 5,
                 f"over all {r.qc.shape[0]} cells, before normalisation; genes detected: genes "
                 f"with a non-zero count; mitochondrial %: share of the cell's counts on the "
                 f"{nmt} genes named MT-/mt-; per-cluster distributions in the picture and in "
                 f"the groups table", figure="qc_violins.png")


def analysis_mito(r: Report) -> npt.NDArray[np.bool_]:
    from .analysis import mito_mask
    return mito_mask(r.data.gene_names)


def gene_stats_table(r: Report) -> Table | None:
    st, names = r.stats, r.data.gene_names
    if st is None:
        return None
    detected = int(np.count_nonzero(st.nnz))
    return Table(f"Per-gene statistics: highest means ({detected} of {st.mean.size} genes "
                 f"detected)", ["gene", "mean", "variance", "cells"],
                 [[str(names[j]), _num(st.mean[j]), _num(st.var[j]), str(st.nnz[j])]
                  for j in _descending(st.mean)[:r.options.top]], [False, True, True, True],
                 f"mean and variance of each gene's {_values(r)} over all cells (cells that do "
                 f"not store the gene count as 0); cells: how many store it")


def overdispersion_table(r: Report) -> Table | None:
    st, names = r.stats, r.data.gene_names
    if st is None or r.scores is None or r.od_rank is None:
        return None
    selected = int(r.hvg.sum()) if r.hvg is not None else 0
    return Table("Overdispersion: most variable genes for their mean",
                 ["gene", "mean", "variance", "score", "cells"],
                 [[str(names[j]), _num(st.mean[j]), _num(st.var[j]), _num(r.scores[j]),
                   str(st.nnz[j])]
                  for j in r.od_rank[:r.options.top]], [False, True, True, True, True],
                 "score: -ln p of the gene's variance against the variance of genes of its "
                 "mean (F test on the ratio); higher is more variable; 2.3 per factor 10 in p; "
                 f"genes stored in fewer than {r.min_cells} cells are left out; the top "
                 f"{selected} genes are the PCA's input", figure="mean_variance.png")


def groups_table(r: Report) -> Table | None:
    gs = r.group_stats
    if gs is None:
        return None
    n = np.maximum(gs.n_cells, 1)
    total = r.group_totals if r.group_totals is not None else gs.sum.sum(axis=1) / n
    genes = gs.count.sum(axis=1) / n
    rows = [[str(gs.labels[i]), str(gs.n_cells[i]), _num(total[i]), f"{genes[i]:.1f}"]
            for i in range(len(gs.labels))]
    columns = ["group", "cells", "total per cell", "genes per cell"]
    legend = ("total per cell: mean over the group's cells of each cell's sum of its values "
              "as loaded (before log1p; counts for count data); genes per cell: mean number "
              "of genes stored")
    if r.qc is not None and r.groups is not None:
        codes = np.asarray(r.groups.codes)
        mt = r.qc["pct_counts_mt"].to_numpy(np.float64)
        for i, row in enumerate(rows):
            inside = mt[codes == i]
            row.append(_num(float(np.median(inside))) if inside.size else "")
        columns.append("median mito %")
        legend += "; median mito %: median share of a cell's counts on MT-/mt- genes"
    return Table("Per-group summaries", columns, rows, [False] + [True] * (len(columns) - 1),
                 legend, figure="embedding.png" if r.embedding is not None else "")


def markers_table(r: Report) -> Table | None:
    tm, gs = r.top_markers, r.group_stats
    if r.tests is not None and gs is not None:
        rows = [[str(label), str(gs.n_cells[i]),
                 ", ".join(r.tests.loc[r.tests["group"] == str(label), "gene"].astype(str))]
                for i, label in enumerate(gs.labels)]
        return Table(f"Markers: top {r.options.top} one-vs-rest genes per group",
                     ["group", "cells", "markers (best first)"], rows, [False, True, False],
                     "genes higher in the group than in all other cells, ranked by Welch's t "
                     f"statistic on {_values(r)}; the next table gives each gene's figures")
    if tm is None or gs is None:
        return None
    rows = [[str(label), str(gs.n_cells[i]),
             ", ".join(tm.loc[tm["group"] == label, "gene"].astype(str))]
            for i, label in enumerate(gs.labels)]
    return Table(f"Markers: top {r.options.top} one-vs-rest genes per group",
                 ["group", "cells", "markers (best first)"], rows, [False, True, False],
                 f"genes higher in the group than in all other cells, by ascending score "
                 f"exp(-sqrt(n + 1) x diff) (diff: difference of means of {_values(r)}, n: "
                 f"cells of the group storing the gene); lower is a stronger marker")


def marker_tests_table(r: Report) -> Table | None:
    t = r.tests
    if t is None or t.empty:
        return None
    per = min(r.options.top, 5)
    records: list[dict[str, Any]] = t[t["rank"] < per].to_dict("records")  # type: ignore[assignment]
    rows = [[str(x["group"]), str(x["gene"]), _num(x["mean_group"]), _num(x["mean_rest"]),
             _num(x["log2fc"], 3), f"{x['frac_group']:.2f}", f"{x['frac_rest']:.2f}",
             _num(x["t"]), _pval(x["p_adj"])] for x in records]
    return Table(f"Marker statistics: top {per} genes per group",
                 ["group", "gene", "mean", "mean rest", "log2 FC", "frac", "frac rest", "t",
                  "p adj"], rows, [False, False] + [True] * 7,
                 f"mean: mean of {_values(r)} in the group and in all other cells; log2 FC: log2 "
                 "of the ratio of expm1 of the means (as scanpy); frac: fraction of cells "
                 "storing the gene; t: Welch's t statistic, group against rest (higher is a "
                 "stronger marker); p adj: Benjamini-Hochberg adjusted p-value over all genes",
                 figure="markers_dotplot.png")


def comparison_table(r: Report) -> Table | None:
    ct = r.comparison_test
    if ct is not None and r.compared is not None:
        a, b = r.compared
        top = r.options.top
        ups: list[dict[str, Any]] = ct[ct["t"] > 0].head(top).to_dict("records")  # type: ignore[assignment]
        downs: list[dict[str, Any]] = (ct[ct["t"] < 0].iloc[::-1].head(top)  # type: ignore[assignment]
                                      .to_dict("records"))
        rows = [[a if x["t"] > 0 else b, str(x["gene"]), _num(x["mean_a"]), _num(x["mean_b"]),
                 _num(x["log2fc"], 3), f"{x['frac_a']:.2f}", f"{x['frac_b']:.2f}",
                 _num(x["t"]), _pval(x["p_adj"])]
                for x in ups + downs]
        gs = r.group_stats
        labels = [str(x) for x in gs.labels] if gs is not None else []
        na = gs.n_cells[labels.index(a)] if gs is not None else 0
        nb = gs.n_cells[labels.index(b)] if gs is not None else 0
        return Table(f"Comparison {a} vs {b} ({na} + {nb} cells)",
                     ["higher in", "gene", f"mean {a}", f"mean {b}", "log2 FC", f"frac {a}",
                      f"frac {b}", "t", "p adj"], rows, [False, False] + [True] * 7,
                     f"the {top} genes most significantly higher in each group by Welch's t "
                     f"statistic ({a} against {b}; negative: higher in {b}); mean: mean of "
                     f"{_values(r)} in the group; log2 FC of {a} over {b}; frac: fraction of "
                     f"cells storing "
                     f"the gene; p adj: Benjamini-Hochberg adjusted p-value",
                     figure="volcano.png")
    c, names = r.comparison, r.data.gene_names
    if c is None or r.compared is None:
        return None
    a, b = r.compared
    top = r.options.top
    # only genes that differ in that direction; the table ends with the longer side
    up = [j for j in _descending(c.diff)[:top] if c.diff[j] > 0]
    down = [j for j in _descending(-c.diff)[:top] if c.diff[j] < 0]
    rows = []
    for k in range(max(len(up), len(down))):
        row = [str(k + 1)]
        for side in (up, down):
            row += [str(names[side[k]]), _num(c.diff[side[k]])] if k < len(side) else ["", ""]
        rows.append(row)
    diff = "diff (log1p)" if r.lognorm else "diff"
    return Table(f"Comparison {a} vs {b} on a subsample of {c.n_a} + {c.n_b} cells "
                 f"(seed {r.options.seed})",
                 ["#", f"higher in {a}", diff, f"higher in {b}", diff], rows,
                 [True, False, True, False, True],
                 f"diff: mean of {_values(r)} in {a} minus mean in {b}"
                 + (" (about the log of the fold change)" if r.lognorm else "")
                 + "; the largest differences each way")


def cell_order_table(r: Report) -> Table | None:
    if r.order is None:
        return None
    display = np.argsort(r.order)
    rows = []
    if r.groups is not None:
        seq = np.asarray(r.groups.astype(object), dtype=object)[display]
        starts = np.flatnonzero(np.r_[True, seq[1:] != seq[:-1]])
        ends = np.r_[starts[1:], seq.size]
        rows = [[str(seq[s]), f"{s} .. {e - 1}", str(e - s)] for s, e in zip(starts, ends)]
    else:
        rows = [["(all cells)", f"0 .. {display.size - 1}", str(display.size)]]
    how = f"along a Hilbert curve over {r.embedding_key}" if r.embedding_key else "by index"
    by_group = "by group, then " if r.groups is not None else ""
    return Table(f"Viewer cell order: {by_group}{how}", ["group", "positions", "cells"], rows,
                 [False, True, True],
                 "positions: the cells' places in the viewer's display order (from 0); cells "
                 "near each other on the embedding come near each other in the order")


def steps_table(r: Report) -> Table:
    rows = [[s.name, seconds(s.seconds), f"{si(s.rate)} {s.unit}/s" if s.amount else ""]
            for s in r.steps]
    rows.append(["total", seconds(r.wall()), ""])
    return Table("Steps", ["step", "time", "throughput"], rows, [False, True, True],
                 "time: wall-clock time of each step; total: the whole run from start to this "
                 "table, writing and drawing included")


TABLES: tuple[Callable[[Report], Table | None], ...] = (
    qc_table, gene_stats_table, overdispersion_table, groups_table, markers_table,
    marker_tests_table, comparison_table, cell_order_table, steps_table)


def tables(r: Report) -> list[Table]:
    """The report's printed tables, in step order (tables of skipped steps left out)."""
    return [t for make in TABLES if (t := make(r)) is not None]
