"""The report: every step of ``corvane report`` on a :class:`~corvane.report.readers.Dataset`.

:func:`run` checks the request against the data first (group column, embedding key, groups
to compare), so that a mistake stops the command before any work; then it runs the steps
through the public ``corvane`` functions and keeps each result with its time:

1. load: read the input (or draw the built-in dataset);
2. layout: the matrix cell-major, made once when it is not (the comparison and the cell
   totals read rows; the per-gene steps read either layout in place), so no later step
   converts it again;
3. gene stats: per-gene mean, variance and stored-entry count;
4. overdispersion: each gene's variance against the trend of genes of its mean;
5. group stats: per-group sums, giving per-group summaries (and the markers' input);
6. markers: one-vs-rest statistics and the top genes of every group;
7. comparison: per-gene means of two groups on a seeded subsample of their cells;
8. cell order: the viewer's display order (by group, then along the embedding).

:mod:`.tables` turns a finished report into text tables, :mod:`.tsv` writes its results.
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

import corvane

from .errors import EmptyMatrixError, InputError, UnknownKeyError
from .readers import Dataset

__all__ = ["Options", "Step", "Report", "run", "MAX_GROUPS"]

F64 = npt.NDArray[np.float64]
I64 = npt.NDArray[np.int64]

# More distinct labels than this in a --groups column means it is not a grouping.
MAX_GROUPS = 500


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
    threads: int  # the kernels' thread count: the one asked for, or the OpenMP default
    stats: corvane.GeneStats | None = None
    scores: F64 | None = None
    od_rank: I64 | None = None  # genes by descending overdispersion score, ties by position
    groups: pd.Categorical | None = None
    group_column: str | None = None
    group_stats: corvane.GroupStats | None = None
    markers: corvane.Markers | None = None
    top_markers: pd.DataFrame | None = None
    compared: tuple[str, str] | None = None
    comparison: corvane.GroupComparison | None = None
    embedding: F64 | None = None
    embedding_key: str | None = None
    order: I64 | None = None
    steps: list[Step] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    # each cell's sum of its values as loaded (before log1p), and its group's mean of that
    cell_totals: F64 | None = None
    group_totals: F64 | None = None
    started: float = field(default_factory=time.perf_counter)  # wall clock at the start

    def wall(self) -> float:
        """Seconds since the run started (loading, computing, writing, drawing)."""
        return time.perf_counter() - self.started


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


def _row_sums(by_cell: Any, values_per_pass: int = 1 << 22) -> F64:
    """Each cell's sum of its stored values, in float64, a few million values at a time (no
    copy of the whole matrix)."""
    indptr, data = by_cell.indptr, by_cell.data
    n = int(by_cell.shape[0])
    out = np.zeros(n, dtype=np.float64)
    r0 = 0
    while r0 < n:
        # the rows whose values fit in one pass (at least one row)
        r1 = max(r0 + 1, int(np.searchsorted(indptr, indptr[r0] + values_per_pass, "right")) - 1)
        r1 = min(r1, n)
        lo, hi = int(indptr[r0]), int(indptr[r1])
        run = np.zeros(hi - lo + 1)
        np.cumsum(data[lo:hi], dtype=np.float64, out=run[1:])
        out[r0:r1] = run[indptr[r0 + 1:r1 + 1] - lo] - run[indptr[r0:r1] - lo]
        r0 = r1
    return out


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
        values = _read_labels(pathlib.Path(name), ncells)
    else:
        cols = list(map(str, data.obs.columns))
        where = (f"obs columns: {', '.join(cols)}" if cols else
                 "this input has no cell annotations; give a text file with one label per "
                 "cell instead")
        raise UnknownKeyError(f"{key!r} is not a column of the cells' annotations ({where})",
                              option="groups")
    cat: Any
    if isinstance(values, pd.Series) and isinstance(values.dtype, pd.CategoricalDtype):
        cat = pd.Categorical(values.array)
    else:
        if isinstance(values, pd.Series) and values.dtype.kind == "f":
            raise UnknownKeyError(f"{key!r} holds real numbers ({values.dtype}); choose a "
                                  f"column of categories", option=_option(name))
        cat = pd.Categorical(np.asarray(values, dtype=object))
    if len(cat.categories) > MAX_GROUPS:
        raise UnknownKeyError(f"{key!r} has {len(cat.categories)} distinct values; choose a "
                              f"column of categories (at most {MAX_GROUPS})",
                              option=_option(name))
    # labels are shown and matched as text
    cat = cat.rename_categories(dict(zip(cat.categories, map(str, cat.categories))))
    return cat, key


def _option(name: str | None) -> str | None:
    # a default column is the data's choice, not the user's: the message names no option
    return "groups" if name is not None else None


def _read_labels(path: pathlib.Path, ncells: int) -> list[str | None]:
    """One label per line; a blank line puts its cell in no group."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            lines = f.read().splitlines()
    except UnicodeDecodeError as e:
        raise InputError(f"{path} is not UTF-8 text (byte {e.start}: {e.reason}); save the "
                         f"labels as UTF-8, one per line", option="groups") from None
    except OSError as e:
        raise InputError(f"cannot read {path} ({e.strerror})", option="groups") from None
    if len(lines) > ncells and not any(lines[ncells:]):
        del lines[ncells:]  # blank lines after the last cell's label end the file
    if len(lines) != ncells:
        raise UnknownKeyError(f"{path} has {len(lines)} lines, but the matrix has {ncells} "
                              f"cells (one label per line is needed)", option="groups")
    return [v if v else None for v in lines]


def _resolve_embedding(data: Dataset, key: str | None) -> tuple[F64 | None, str | None]:
    k = key if key is not None else data.default_embedding
    if k is None:
        return None, None
    if k not in data.obsm:
        keys = ", ".join(sorted(data.obsm)) or "none"
        raise UnknownKeyError(f"{k!r} is not an obsm key of this input (obsm keys: {keys})",
                              option="embedding")
    emb = np.asarray(data.obsm[k])
    if emb.dtype.kind not in "fiu" or emb.ndim != 2 or emb.shape[1] < 2:
        raise UnknownKeyError(f"obsm[{k!r}] is not a 2-D embedding (shape {emb.shape}, "
                              f"dtype {emb.dtype})", option="embedding" if key else None)
    return np.ascontiguousarray(emb[:, :2], dtype=np.float64), k


def _pick_compared(groups: pd.Categorical, asked: tuple[str, str] | None) -> tuple[str, str] | None:
    labels = [str(c) for c in groups.categories]
    if asked is not None:
        for a in asked:
            if a not in labels:
                raise UnknownKeyError(f"no group {a!r} (groups: {', '.join(labels)})",
                                      option="compare")
        return asked
    sizes = np.bincount(groups.codes[groups.codes >= 0], minlength=len(labels))
    if np.count_nonzero(sizes) < 2:
        return None
    # the two largest groups; equal sizes go by label order
    first, second = np.lexsort((np.arange(len(labels)), -sizes))[:2]
    return labels[first], labels[second]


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
    threads = options.threads if options.threads is not None else corvane.max_threads()
    report = Report(data, options, lognorm, threads, started=t0)
    report.steps.append(Step("load", time.perf_counter() - t0, nnz, "values"))
    report.notes.extend(data.notes)
    if nnz and float(data.X.data.min()) < 0 and data.alternatives:
        report.notes.append(
            f"X has negative values (scaled or centred data?), so means, variances and "
            f"markers describe those values; the counts are in another matrix: use "
            f"{' or '.join(data.alternatives)}")

    # Every name the user gave is checked before the work starts.
    report.groups, report.group_column = _resolve_groups(data, options.groups)
    report.embedding, report.embedding_key = _resolve_embedding(data, options.embedding)
    if report.groups is not None:
        report.compared = _pick_compared(report.groups, options.compare)
    elif options.compare is not None:
        raise UnknownKeyError("comparing two groups needs groups; name an obs column or a "
                              "file of labels", option="compare")
    if options.lognorm and nnz and float(data.X.data.min()) < 0:
        report.notes.append("--lognorm on negative values: log1p of values below -1 is NaN")

    n_threads = options.threads  # None: the OpenMP default, reported as report.threads
    with _timed(report, progress, "layout", "arranging the matrix by cell", nnz, "values"):
        # the per-gene steps read either layout in place; the comparison and the cell totals
        # read rows, so a gene-major X is turned cell-major once (a cell-major X is used as is)
        by_gene = corvane.as_sparse(data.X)
        by_cell = corvane.to_csr(by_gene)

    with _timed(report, progress, "gene stats", "per-gene statistics", nnz, "values"):
        report.stats = corvane.gene_stats(by_gene, lognorm=lognorm, n_threads=n_threads)

    with _timed(report, progress, "overdispersion", "overdispersion", ngenes, "genes"):
        report.scores = corvane.overdispersion_scores(
            mean=report.stats.mean, var=report.stats.var, nobs=ncells)
        report.od_rank = corvane.HighlyVariable.from_scores(report.scores).genes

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
            report.group_stats = corvane.group_stats(by_gene, g, lognorm=lognorm,
                                                       n_threads=n_threads)
        gs = report.group_stats
        with _timed(report, progress, "cell totals", "per-cell totals", nnz, "values"):
            # the values as loaded, not their log1p: "total per cell" is a depth
            report.cell_totals = _row_sums(by_cell)
            codes = np.asarray(g.codes)
            inside = codes >= 0
            report.group_totals = (np.bincount(codes[inside], report.cell_totals[inside],
                                               minlength=len(g.categories))
                                   / np.maximum(gs.n_cells, 1))
        with _timed(report, progress, "markers", "one-vs-rest markers", ngenes, "genes"):
            # the group sums above are the markers' input: no second pass over the matrix
            report.markers = corvane.Markers.from_group_stats(gs, gene_names=data.gene_names)
            report.top_markers = report.markers.top(options.top)
        if report.compared is None:
            report.notes.append("fewer than two groups with cells: the comparison is skipped")
        else:
            a, b = report.compared
            cats = [str(c) for c in g.categories]
            in_a, in_b = g.codes == cats.index(a), g.codes == cats.index(b)
            n = int(min(in_a.sum(), options.subsample) + min(in_b.sum(), options.subsample))
            with _timed(report, progress, "comparison", f"comparing {a} with {b}", n, "cells"):
                report.comparison = corvane.compare_groups(
                    by_cell, in_a, in_b, subsample=options.subsample, seed=options.seed,
                    lognorm=lognorm)

    with _timed(report, progress, "cell order", "viewer cell order", ncells, "cells"):
        groups: Any = report.groups if report.groups is not None else np.zeros(ncells, np.int32)
        report.order = corvane.cell_order(groups, report.embedding)
    return report
