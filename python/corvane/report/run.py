"""The report: every step of ``corvane report`` on a :class:`~corvane.report.readers.Dataset`.

:func:`run` checks the request against the data first (group column, embedding key, groups
to compare), so that a mistake stops the command before any work; then it runs the steps
through the public ``corvane`` functions and keeps each result with its time:

1. load: read the input (or draw the built-in dataset);
2. layout: the matrix in both orientations, each made once (gene-major for the per-gene
   steps, cell-major for the comparison), so no later step converts it again;
3. gene stats: per-gene mean, variance and stored-entry count;
4. overdispersion: each gene's variance against the trend of genes of its mean;
5. group stats: per-group sums, giving per-group summaries (and the markers' input);
6. markers: one-vs-rest statistics and the top genes of every group;
7. comparison: per-gene means of two groups on a seeded subsample of their cells;
8. cell order: the viewer's display order (by group, then along the embedding).

:func:`tables` turns a finished report into small text tables, :func:`write_tsv` writes its
results as tab-separated files.
"""

from __future__ import annotations

import pathlib
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp

from .. import _api as api
from .readers import Dataset, EmptyMatrixError, UnknownKeyError

__all__ = ["Options", "Step", "Report", "Table", "run", "tables", "write_tsv", "TSV_FILES"]

F64 = npt.NDArray[np.float64]
I64 = npt.NDArray[np.int64]

# More distinct labels than this in a --groups column means it is not a grouping.
MAX_GROUPS = 500

TSV_FILES = ("summary.tsv", "steps.tsv", "genes.tsv", "groups.tsv", "markers.tsv",
             "comparison.tsv", "cell_order.tsv")


@dataclass
class Options:
    """What the user asked for (the command line's options)."""

    groups: str | None = None
    embedding: str | None = None
    lognorm: bool | None = None  # None: on when the values are counts
    threads: int | None = None
    top: int = 10
    seed: int = 0
    subsample: int = 1000
    compare: tuple[str, str] | None = None


@dataclass
class Step:
    """One step's wall time and throughput (``amount`` of ``unit`` handled)."""

    name: str
    seconds: float
    amount: float
    unit: str

    @property
    def rate(self) -> float:
        return self.amount / self.seconds if self.seconds > 0 else float("inf")


@dataclass
class Report:
    """Everything the report computed, for printing, writing and plotting."""

    data: Dataset
    options: Options
    lognorm: bool
    threads: int
    stats: api.GeneStats | None = None
    scores: F64 | None = None
    od_rank: I64 | None = None  # genes by descending overdispersion score, ties by position
    groups: pd.Categorical | None = None
    group_column: str | None = None
    group_stats: api.GroupStats | None = None
    markers: api.Markers | None = None
    top_markers: pd.DataFrame | None = None
    compared: tuple[str, str] | None = None
    comparison: api.GroupComparison | None = None
    embedding: F64 | None = None
    embedding_key: str | None = None
    order: I64 | None = None
    steps: list[Step] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)


Progress = Callable[[str], AbstractContextManager[None]]


@contextmanager
def _no_progress(text: str) -> Iterator[None]:
    yield


@contextmanager
def _timed(report: Report, progress: Progress, name: str, text: str, amount: float,
           unit: str) -> Iterator[None]:
    with progress(text):
        t0 = time.perf_counter()
        yield
        report.steps.append(Step(name, time.perf_counter() - t0, amount, unit))


def _is_counts(X: Any) -> bool:
    d = X.data
    return bool(d.size == 0 or (d.min() >= 0 and np.all(np.floor(d) == d)))


def _resolve_groups(data: Dataset, name: str | None) -> tuple[pd.Categorical | None, str | None]:
    """The group of every cell: an obs column, a file of labels, or the dataset's default."""
    ncells = data.shape[0]
    key = name if name is not None else data.default_groups
    if key is None:
        return None, None
    if key in data.obs.columns:
        values: Any = data.obs[key]
    elif name is not None and pathlib.Path(name).is_file():
        with open(name, encoding="utf-8") as f:
            lines = [line.rstrip("\r\n") for line in f]
        while lines and lines[-1] == "":
            lines.pop()
        values = [v if v else None for v in lines]  # an empty line: the cell is in no group
        if len(values) != ncells:
            raise UnknownKeyError(f"--groups: {name} has {len(values)} lines, but the matrix "
                                  f"has {ncells} cells (one label per line is needed)")
    else:
        cols = list(map(str, data.obs.columns))
        where = (f"obs columns: {', '.join(cols)}" if cols else
                 "this input has no cell annotations; give a text file with one label per "
                 "cell instead")
        raise UnknownKeyError(f"--groups: {key!r} is not a column of the cells' annotations "
                              f"({where})")
    cat: Any
    if isinstance(values, pd.Series) and isinstance(values.dtype, pd.CategoricalDtype):
        cat = pd.Categorical(values.array)
    else:
        if isinstance(values, pd.Series) and values.dtype.kind == "f":
            raise UnknownKeyError(f"--groups: {key!r} holds real numbers ({values.dtype}); "
                                  f"choose a column of categories")
        cat = pd.Categorical(np.asarray(values, dtype=object))
    if len(cat.categories) > MAX_GROUPS:
        raise UnknownKeyError(f"--groups: {key!r} has {len(cat.categories)} distinct values; "
                              f"choose a column of categories (at most {MAX_GROUPS})")
    # labels are shown and matched as text
    cat = cat.rename_categories(dict(zip(cat.categories, map(str, cat.categories))))
    return cat, key


def _resolve_embedding(data: Dataset, key: str | None) -> tuple[F64 | None, str | None]:
    k = key if key is not None else data.default_embedding
    if k is None:
        return None, None
    if k not in data.obsm:
        keys = ", ".join(sorted(data.obsm)) or "none"
        raise UnknownKeyError(f"--embedding: {k!r} is not an obsm key of this input "
                              f"(obsm keys: {keys})")
    emb = np.asarray(data.obsm[k])
    if emb.dtype.kind not in "fiu" or emb.ndim != 2 or emb.shape[1] < 2:
        raise UnknownKeyError(f"--embedding: obsm[{k!r}] is not a 2-D embedding "
                              f"(shape {emb.shape}, dtype {emb.dtype})")
    return np.ascontiguousarray(emb[:, :2], dtype=np.float64), k


def _pick_compared(groups: pd.Categorical, asked: tuple[str, str] | None) -> tuple[str, str] | None:
    labels = [str(c) for c in groups.categories]
    if asked is not None:
        for a in asked:
            if a not in labels:
                raise UnknownKeyError(f"--compare: no group {a!r} (groups: {', '.join(labels)})")
        return asked
    sizes = np.bincount(groups.codes[groups.codes >= 0], minlength=len(labels))
    if np.count_nonzero(sizes) < 2:
        return None
    # the two largest groups; equal sizes go by label order
    first, second = np.lexsort((np.arange(len(labels)), -sizes))[:2]
    return labels[first], labels[second]


def _both_layouts(X: Any) -> tuple[Any, Any]:
    """(gene-major, cell-major) forms of X; the one X has is used as it is."""
    if X.format == "csc":
        return X, api.to_csr(X)
    # The CSR arrays of X are the CSC arrays of X.T: converting X.T gives X in CSC.
    t = api.to_csr(X.T)
    return sp.csc_array((t.data, t.indices, t.indptr), shape=X.shape), X


def run(load: Callable[[], Dataset], options: Options,
        progress: Progress = _no_progress) -> Report:
    """Load the data and run every step; see the module docstring."""
    t0 = time.perf_counter()
    with progress("loading"):
        data = load()
    ncells, ngenes = data.shape
    if ncells == 0 or ngenes == 0:
        raise EmptyMatrixError(f"{data.source}: the matrix has {ncells} cells and {ngenes} "
                               f"genes; the report needs at least one of each")
    nnz = int(data.X.nnz)
    lognorm = _is_counts(data.X) if options.lognorm is None else options.lognorm
    threads = options.threads if options.threads is not None else api.max_threads()
    report = Report(data, options, lognorm, threads)
    report.steps.append(Step("load", time.perf_counter() - t0, nnz, "values"))

    # Every name the user gave is checked before the work starts.
    report.groups, report.group_column = _resolve_groups(data, options.groups)
    report.embedding, report.embedding_key = _resolve_embedding(data, options.embedding)
    if report.groups is not None:
        report.compared = _pick_compared(report.groups, options.compare)
    elif options.compare is not None:
        raise UnknownKeyError("--compare needs groups; name an obs column with --groups")
    if options.lognorm and nnz and float(data.X.data.min()) < 0:
        report.notes.append("--lognorm on negative values: log1p of values below -1 is NaN")

    nt = options.threads
    with _timed(report, progress, "layout", "arranging the matrix by gene and by cell",
                nnz, "values"):
        by_gene, by_cell = _both_layouts(data.X)

    with _timed(report, progress, "gene stats", "per-gene statistics", nnz, "values"):
        report.stats = api.gene_stats(by_gene, lognorm=lognorm, n_threads=nt)

    with _timed(report, progress, "overdispersion", "overdispersion", ngenes, "genes"):
        report.scores = api.overdispersion_scores(mean=report.stats.mean, var=report.stats.var,
                                                  nobs=ncells)
        # the order of highly_variable: descending score, ties by position
        report.od_rank = np.lexsort((np.arange(ngenes), -report.scores)).astype(np.int64)

    if report.groups is None:
        cols = ", ".join(map(str, data.obs.columns))
        report.notes.append(
            "no groups: per-group summaries, markers and the comparison are skipped; "
            + (f"name a column with --groups (obs columns: {cols})" if cols else
               "this input has no cell annotations; pass --groups FILE with one label per "
               "cell"))
    else:
        g = report.groups
        with _timed(report, progress, "group stats", "per-group summaries", nnz, "values"):
            report.group_stats = api.group_stats(by_gene, g, lognorm=lognorm, n_threads=nt)
        gs = report.group_stats
        with _timed(report, progress, "markers", "one-vs-rest markers", ngenes, "genes"):
            # the group sums above are the markers' input: no second pass over the matrix
            report.markers = api.Markers.from_group_stats(gs, gene_names=data.gene_names)
            report.top_markers = report.markers.top(options.top)
        if report.compared is None:
            report.notes.append("fewer than two groups with cells: the comparison is skipped")
        else:
            a, b = report.compared
            cats = [str(c) for c in g.categories]
            in_a, in_b = g.codes == cats.index(a), g.codes == cats.index(b)
            n = int(min(in_a.sum(), options.subsample) + min(in_b.sum(), options.subsample))
            with _timed(report, progress, "comparison", f"comparing {a} with {b}", n, "cells"):
                report.comparison = api.compare_groups(
                    by_cell, in_a, in_b, subsample=options.subsample, seed=options.seed,
                    lognorm=lognorm)

    with _timed(report, progress, "cell order", "viewer cell order", ncells, "cells"):
        codes: Any = report.groups if report.groups is not None else np.zeros(ncells, np.int32)
        report.order = api.cell_order(codes, report.embedding)
    return report


@dataclass
class Table:
    """A small table of text cells; ``right`` marks the numeric (right-aligned) columns."""

    title: str
    columns: list[str]
    rows: list[list[str]]
    right: list[bool]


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


def header(r: Report) -> str:
    n, g = r.data.shape
    nnz = int(r.data.X.nnz)
    parts = [f"{r.data.source}: {n} cells x {g} genes, {nnz} stored values "
             f"({100 * nnz / (n * g):.1f}%), {r.data.X.dtype}",
             f"log1p {'on' if r.lognorm else 'off'}, {r.threads} threads"]
    if r.group_column:
        parts.append(f"groups: {r.group_column} ({len(r.groups.categories) if r.groups is not None else 0})")
    if r.embedding_key:
        parts.append(f"embedding: {r.embedding_key}")
    return "; ".join(parts)


def tables(r: Report) -> list[Table]:
    """The report's printed tables, in step order."""
    out: list[Table] = []
    names = r.data.gene_names
    top = r.options.top
    assert r.stats is not None and r.scores is not None and r.od_rank is not None
    st = r.stats
    by_mean = np.lexsort((np.arange(st.mean.size), -st.mean))[:top]
    detected = int(np.count_nonzero(st.nnz))
    out.append(Table(f"Per-gene statistics: highest means ({detected} of {st.mean.size} genes "
                     f"detected)", ["gene", "mean", "variance", "cells"],
                     [[str(names[j]), _num(st.mean[j]), _num(st.var[j]), str(st.nnz[j])]
                      for j in by_mean], [False, True, True, True]))
    out.append(Table("Overdispersion: most variable genes for their mean",
                     ["gene", "mean", "variance", "score"],
                     [[str(names[j]), _num(st.mean[j]), _num(st.var[j]), _num(r.scores[j])]
                      for j in r.od_rank[:top]], [False, True, True, True]))
    if r.group_stats is not None:
        gs = r.group_stats
        n = np.maximum(gs.n_cells, 1)
        total = gs.sum.sum(axis=1) / n
        genes = gs.count.sum(axis=1) / n
        out.append(Table("Per-group summaries", ["group", "cells", "total per cell",
                                                 "genes per cell"],
                         [[str(gs.labels[i]), str(gs.n_cells[i]), _num(total[i]),
                           f"{genes[i]:.1f}"] for i in range(len(gs.labels))],
                         [False, True, True, True]))
    if r.top_markers is not None and r.group_stats is not None:
        tm = r.top_markers
        rows = []
        for i, label in enumerate(r.group_stats.labels):
            genes_of = tm.loc[tm["group"] == label, "gene"].astype(str).tolist()
            rows.append([str(label), str(r.group_stats.n_cells[i]), ", ".join(genes_of)])
        out.append(Table(f"Markers: top {top} one-vs-rest genes per group",
                         ["group", "cells", "markers (best first)"], rows,
                         [False, True, False]))
    if r.comparison is not None and r.compared is not None:
        c = r.comparison
        a, b = r.compared
        up = np.lexsort((np.arange(c.diff.size), -c.diff))[:top]
        down = np.lexsort((np.arange(c.diff.size), c.diff))[:top]
        rows = []
        for k in range(top):
            row = [str(k + 1)]
            for order, sign in ((up, 1), (down, -1)):
                if k < order.size and sign * c.diff[order[k]] > 0:
                    row += [str(names[order[k]]), _num(c.diff[order[k]])]
                else:
                    row += ["", ""]
            rows.append(row)
        out.append(Table(f"Comparison {a} vs {b} on a subsample of {c.n_a} + {c.n_b} cells "
                         f"(seed {r.options.seed})",
                         ["#", f"higher in {a}", "diff", f"higher in {b}", "diff"], rows,
                         [True, False, True, False, True]))
    if r.order is not None:
        labels = (np.asarray(r.groups.astype(object), dtype=object) if r.groups is not None
                  else None)
        display = np.argsort(r.order)
        rows = []
        if labels is not None:
            seq = labels[display]
            starts = np.flatnonzero(np.r_[True, seq[1:] != seq[:-1]])
            ends = np.r_[starts[1:], seq.size]
            for s, e in zip(starts, ends):
                rows.append([str(seq[s]), f"{s} .. {e - 1}", str(e - s)])
        else:
            rows.append(["(all cells)", f"0 .. {display.size - 1}", str(display.size)])
        how = (f"along a Hilbert curve over {r.embedding_key}" if r.embedding_key
               else "by index")
        out.append(Table(f"Viewer cell order: {'by group, then ' if labels is not None else ''}"
                         f"{how}",
                         ["group", "positions", "cells"], rows, [False, True, True]))
    out.append(Table("Steps", ["step", "time", "throughput"],
                     [[s.name, seconds(s.seconds), f"{si(s.rate)} {s.unit}/s"] for s in r.steps]
                     + [["total", seconds(sum(s.seconds for s in r.steps)), ""]],
                     [False, True, True]))
    return out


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
    put("genes.tsv", pd.DataFrame({
        "gene": r.data.gene_names.astype(str), "mean": r.stats.mean, "var": r.stats.var,
        "nnz": r.stats.nnz, "overdispersion": r.scores, "overdispersion_rank": rank}))
    if r.group_stats is not None:
        gs = r.group_stats
        nc = np.maximum(gs.n_cells, 1)
        put("groups.tsv", pd.DataFrame({
            "group": gs.labels.astype(str), "n_cells": gs.n_cells,
            "total_per_cell": gs.sum.sum(axis=1) / nc,
            "genes_per_cell": gs.count.sum(axis=1) / nc}))
    if r.top_markers is not None:
        put("markers.tsv", r.top_markers)
    if c is not None:
        put("comparison.tsv", pd.DataFrame({
            "gene": r.data.gene_names.astype(str), "mean_a": c.mean_a, "mean_b": c.mean_b,
            "diff": c.diff}))
    if r.order is not None:
        display = np.argsort(r.order)
        frame = pd.DataFrame({"position": np.arange(n), "cell": r.data.cell_names[display]
                              .astype(str)})
        if r.groups is not None:
            frame["group"] = np.asarray(r.groups.astype(object), dtype=object)[display]
        put("cell_order.tsv", frame)
    return written
