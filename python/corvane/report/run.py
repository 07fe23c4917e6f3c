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
import corvane.stream
from corvane.typing import F64, I64

from . import analysis
from .errors import EmptyMatrixError, InputError, UnknownKeyError, UsageError
from .memory import size_text
from .readers import Dataset, OnDisk, loaded_dtype

__all__ = ["Options", "Step", "Report", "run", "MAX_GROUPS"]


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
    recompute: bool = False  # clusters, PCA, neighbours and UMAP even when the input has them
    resolution: float = 1.0  # of the Leiden clusters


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
    # the standard path on counts (see .analysis): QC per cell, the depth every cell was
    # scaled to (None: no normalisation), the genes the PCA used, the map's intermediates
    qc: pd.DataFrame | None = None
    target_sum: float | None = None
    hvg: npt.NDArray[np.bool_] | None = None
    min_cells: int = 0
    pca: npt.NDArray[np.float32] | None = None
    pca_fit: tuple[F64, F64, F64] | None = None
    distances: Any = None
    connectivities: Any = None
    n_neighbors: int = 0
    umap_ab: tuple[float, float] | None = None
    map_skipped: list[str] = field(default_factory=list)
    tests: pd.DataFrame | None = None  # Welch t-test per group: the top genes of each
    comparison_test: pd.DataFrame | None = None  # Welch t-test of the two compared groups
    matrix: Any = None  # the cell-major matrix the statistics read (log-normalised for counts)
    started: float = field(default_factory=time.perf_counter)  # wall clock at the start

    def wall(self) -> float:
        """Seconds since the run started (loading, computing, writing, drawing)."""
        return time.perf_counter() - self.started


# A step's progress display: entered with the step's text, it gives a function that replaces
# the text while the step runs (a bar over the chunks of a streamed pass).
Say = Callable[[str], None]
Progress = Callable[[str], AbstractContextManager[Say | None]]


@contextmanager
def _no_progress(text: str) -> Iterator[Say | None]:
    yield None


@contextmanager
def _timed(report: Report, progress: Progress, name: str, text: str, amount: float,
           unit: str) -> Iterator[Say | None]:
    with progress(text) as say:
        t0 = time.perf_counter()
        yield say
        report.steps.append(Step(name, time.perf_counter() - t0, amount, unit))


def _counts(X: Any, nnz: int) -> bool:
    """The library's rule (:func:`corvane.stream.value_kind`): non-negative integers, every
    stored value read; a matrix that stores nothing counts too."""
    return nnz == 0 or corvane.stream.value_kind(X) == "counts"


def _one_line(e: BaseException) -> str:
    return " ".join(str(e).split())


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
    if isinstance(data.X, OnDisk):
        return _run_streamed(data, options, progress, t0)
    nnz = int(data.X.nnz)
    if nnz and float(data.X.data.min()) < 0:
        _refuse_scaled(data, float(data.X.data.min()))
    counts = _counts(data.X, nnz)
    lognorm = counts if options.lognorm is None else options.lognorm
    threads = options.threads if options.threads is not None else corvane.max_threads()
    report = Report(data, options, lognorm, threads, started=t0)
    report.steps.append(Step("load", time.perf_counter() - t0, nnz, "values"))
    report.notes.extend(data.notes)

    # Every name the user gave is checked before the work starts.
    _check_names(report, data, options)

    n_threads = options.threads  # None: the OpenMP default, reported as report.threads
    with _timed(report, progress, "layout", "arranging the matrix by cell", nnz, "values"):
        # the per-gene steps read either layout in place; the comparison and the cell totals
        # read rows, so a gene-major X is turned cell-major once (a cell-major X is used as is)
        by_gene = corvane.as_sparse(data.X)
        by_cell = corvane.to_csr(by_gene)
        # one matrix from here on: the per-gene steps read the cell-major one in place too
        by_gene = by_cell

    normalising = lognorm and counts
    with _timed(report, progress, "cell totals", "per-cell totals" + (
            " and quality control" if normalising else ""), nnz, "values"):
        # the values as loaded, not their log1p: "total per cell" is a depth
        # added in gene order, as a streamed run adds them: the same bits
        if normalising:
            q = corvane.stream.cell_qc(by_cell, analysis.mito_mask(data.gene_names),
                                       n_threads=options.threads)
            report.cell_totals = q.sums
            report.qc = analysis.qc_frame(q.sums, q.detected, q.masked_sums)
        else:
            report.cell_totals = corvane.stream.cell_sums(by_cell)
    if normalising:
        with _timed(report, progress, "normalise", "depth normalisation", nnz, "values"):
            report.target_sum = analysis.normalise(by_cell, report.cell_totals)
    # the kernels take log1p of the (scaled) values as they read them: the C library's bits,
    # as a streamed run gets them; the matrix itself is turned into its log1p at the end
    kernel_lognorm = lognorm

    with _timed(report, progress, "gene stats", "per-gene statistics", nnz, "values"):
        report.stats = corvane.gene_stats(by_gene, lognorm=kernel_lognorm, n_threads=n_threads)

    _overdispersion(report, progress)
    analysis.map_steps(report, progress, lambda: iter([(by_cell.data, by_cell.indices,
                                                        by_cell.indptr)]), kernel_lognorm)

    if report.groups is None:
        _no_groups_note(report, data)
    else:
        g = report.groups
        if report.compared is None and options.compare is None:
            report.compared = _pick_compared(g, None)
        with _timed(report, progress, "group stats", "per-group summaries", nnz, "values"):
            report.group_stats = corvane.group_stats(by_gene, g, lognorm=kernel_lognorm,
                                                       n_threads=n_threads)
        _group_totals(report)
        _markers(report, progress)
        if report.compared is None:
            report.notes.append(_NO_COMPARISON)
        else:
            a, b = report.compared
            cats = [str(c) for c in g.categories]
            in_a, in_b = g.codes == cats.index(a), g.codes == cats.index(b)
            n = int(min(in_a.sum(), options.subsample) + min(in_b.sum(), options.subsample))
            with _timed(report, progress, "comparison", f"comparing {a} with {b}", n, "cells"):
                report.comparison = corvane.compare_groups(
                    by_cell, in_a, in_b, subsample=options.subsample, seed=options.seed,
                    lognorm=kernel_lognorm)
            _comparison_test(report)

    _cell_order(report, progress)
    if kernel_lognorm:
        with _timed(report, progress, "log1p", "log1p of the matrix", nnz, "values"):
            by_cell.data = analysis.log1p_matrix_values(by_cell.data)
    report.matrix = by_cell
    return report


_NO_COMPARISON = "fewer than two groups with cells: the comparison is skipped"


def _refuse_scaled(data: Dataset, low: float | None) -> None:
    """Scaled or centred values make every table nonsense: stop with the way out."""
    fix = (f"use {' or '.join(data.alternatives)}" if data.alternatives else
           "give the counts (--raw or --layer NAME of an .h5ad file, or the matrix before "
           "scaling)")
    least = f" (least {low:.4g})" if low is not None else ""
    raise UsageError(f"{data.source}: the matrix has negative values{least}: it "
                     f"holds scaled or centred data, not counts or log-normalised values; "
                     f"{fix}")


def _check_names(report: Report, data: Dataset, options: Options) -> None:
    """The group column, embedding key and compared groups, before any work."""
    report.groups, report.group_column = _resolve_groups(data, options.groups)
    report.embedding, report.embedding_key = _resolve_embedding(data, options.embedding)
    ncells = data.shape[0]
    if report.groups is not None:
        levels = len(report.groups.categories)
        if levels > ncells / 10 and ncells >= 20:
            report.notes.append(
                f"warning: {report.group_column!r} has {levels} distinct values for {ncells} "
                f"cells (more than one per 10 cells): it may not be a grouping")
        if options.recompute and options.groups is None:
            report.notes.append(f"--recompute: the input's {report.group_column!r} column "
                                f"is not used; the cells are clustered")
            report.groups = report.group_column = None
        elif options.groups is None:
            report.notes.append(f"clusters: the input's {report.group_column!r} column is "
                                f"used (--recompute clusters the cells instead)")
    if options.recompute and options.embedding is None and report.embedding is not None:
        report.embedding = report.embedding_key = None
    elif options.embedding is None and report.embedding_key not in (None, "X_pca"):
        report.notes.append(f"map: the input's obsm[{report.embedding_key!r}] is used "
                            f"(--recompute computes a UMAP instead)")
    if report.groups is not None:
        report.compared = _pick_compared(report.groups, options.compare)
    elif options.compare is not None and (options.groups is not None or not
                                          options.recompute):
        raise UnknownKeyError("comparing two groups needs groups; name an obs column or a "
                              "file of labels", option="compare")


def _no_groups_note(report: Report, data: Dataset) -> None:
    cols = ", ".join(map(str, data.obs.columns))
    report.notes.append(
        "no groups: per-group summaries, markers and the comparison are skipped; "
        + (f"name a column with --groups (obs columns: {cols})" if cols else
           "this input has no cell annotations; pass --groups FILE with one label per "
           "cell"))


def _overdispersion(report: Report, progress: Progress) -> None:
    assert report.stats is not None
    ncells, ngenes = report.data.shape
    with _timed(report, progress, "overdispersion", "overdispersion", ngenes, "genes"):
        scores = corvane.overdispersion_scores(mean=report.stats.mean, var=report.stats.var,
                                               nobs=ncells)
        # genes seen in too few cells are left out, as corvane.highly_variable does
        report.min_cells = max(3, -(-ncells // 1000))
        report.scores = np.where(report.stats.nnz >= report.min_cells, scores, np.nan)
        hv = corvane.HighlyVariable.from_scores(report.scores)
        report.od_rank = hv.genes
        ranked = int(np.count_nonzero(~np.isnan(report.scores)))
        report.hvg = np.zeros(ngenes, dtype=bool)
        report.hvg[hv.genes[:min(analysis.N_TOP_GENES, ranked)]] = True


def _markers(report: Report, progress: Progress) -> None:
    assert report.group_stats is not None
    ngenes = report.data.shape[1]
    with _timed(report, progress, "markers", "one-vs-rest markers", ngenes, "genes"):
        # the group sums are the markers' input: no second pass over the matrix
        report.markers = corvane.Markers.from_group_stats(report.group_stats,
                                                          gene_names=report.data.gene_names)
        report.top_markers = report.markers.top(report.options.top)
        report.tests = analysis.tests_per_group(report.group_stats, report.data.gene_names,
                                                report.options.top)


def _comparison_test(report: Report) -> None:
    if report.group_stats is not None and report.compared is not None:
        report.comparison_test = analysis.two_group_test(report.group_stats, *report.compared,
                                                         report.data.gene_names)


def _cell_order(report: Report, progress: Progress) -> None:
    ncells = report.data.shape[0]
    with _timed(report, progress, "cell order", "viewer cell order", ncells, "cells"):
        groups: Any = (report.groups if report.groups is not None
                       else np.zeros(ncells, np.int32))
        report.order = corvane.cell_order(groups, report.embedding)


def _group_totals(report: Report) -> None:
    """Each group's mean of its cells' totals."""
    assert report.groups is not None and report.cell_totals is not None
    assert report.group_stats is not None
    codes = np.asarray(report.groups.codes)
    inside = codes >= 0
    report.group_totals = (np.bincount(codes[inside], report.cell_totals[inside],
                                       minlength=len(report.groups.categories))
                           / np.maximum(report.group_stats.n_cells, 1))


def _bar(done: int, total: int, width: int = 20) -> str:
    full = width * done // max(total, 1)
    return "[" + "#" * full + "." * (width - full) + "]"


def chunk_text(p: corvane.stream.ChunkProgress) -> str:
    """A streamed pass's progress line: pass, a bar over its chunks, bytes read."""
    return (f"reading X, pass {p.pass_index} of {p.n_passes} {_bar(p.done, p.total)} "
            f"{p.done}/{p.total} chunks, {size_text(p.nbytes)}")


# What a file changed or damaged under a streamed pass raises (h5py, NumPy, the kernels' checks)
_READ_ERRORS = (OSError, ValueError, TypeError, KeyError, IndexError, RuntimeError, EOFError,
                MemoryError, OverflowError)


def _run_streamed(data: Dataset, options: Options, progress: Progress, t0: float) -> Report:
    """The report on a matrix left on disk. A first read of the stored values alone (no
    column indices) finds whether they are counts and every cell's total
    (:func:`corvane.stream.scan_values`); pass 1 then adds gene sums, group sums, the
    comparison's sums and the mitochondrial share of every cell, pass 2 the squared deviations
    (:func:`corvane.stream.stream_stats`), depth-normalised on the fly; the PCA reads the
    rows twice more (its Gram matrix, then the scores), and clusters found here add one pass
    for their sums. The rest as in memory."""
    disk: OnDisk = data.X
    ncells, ngenes = data.shape
    nnz = disk.nnz
    marks: list[tuple[str, float]] = []  # each read's name and end
    chunks = [0]
    reads = [0]  # reads of the matrix from disk
    by_gene = getattr(disk.matrix, "format", "csr") == "csc"

    @contextmanager
    def reading(name: str, text: str, n: int = 1) -> Iterator[
            Callable[[corvane.stream.ChunkProgress], None]]:
        reads[0] += n
        with progress(text) as say:
            def show(p: corvane.stream.ChunkProgress) -> None:
                chunks[0] = max(chunks[0], p.total)
                if say is not None:
                    say(chunk_text(p))
            try:
                yield show
            except _READ_ERRORS as e:
                raise InputError(f"{data.source}: cannot read the matrix "
                                 f"({type(e).__name__}: {_one_line(e)})") from None
        marks.append((name, time.perf_counter()))

    try:
        threads = options.threads if options.threads is not None else corvane.max_threads()
        start = time.perf_counter()
        with reading("values", "reading the values (counts or not, cell totals)") as show:
            scan = corvane.stream.scan_values(disk.matrix, memory_budget=disk.chunk_bytes,
                                              n_threads=options.threads, progress=show)
        kind = scan.kind if nnz else "counts"
        if kind == "scaled":
            _refuse_scaled(data, scan.values.min)
        counts = kind == "counts"
        lognorm = counts if options.lognorm is None else options.lognorm
        report = Report(data, options, lognorm, threads, started=t0)
        report.steps.append(Step("load", start - t0, ncells, "cells"))
        report.steps.append(Step("read values", marks[-1][1] - start, nnz, "values"))
        disk.dtype = loaded_dtype(disk.stored_dtype, scan.values.min, scan.values.max)
        # Every name the user gave is checked before the work starts.
        _check_names(report, data, options)
        report.cell_totals = scan.sums
        normalising = lognorm and counts
        scale = None
        mito = analysis.mito_mask(data.gene_names) if normalising else None
        if normalising:
            report.target_sum, scale = analysis.depth_factors(scan.sums)
        g = report.groups
        in_a, in_b = _compared_masks(report)
        t1 = time.perf_counter()
        with reading("stream stats", "reading X", 1 if by_gene else 2) as show:
            s = corvane.stream.stream_stats(
                disk.matrix, g, in_a=in_a, in_b=in_b,
                subsample=options.subsample if in_a is not None else None,
                seed=options.seed if in_a is not None else None, lognorm=lognorm,
                memory_budget=disk.chunk_bytes, n_threads=options.threads, progress=show,
                cell_scale=scale, gene_mask=mito)
        report.steps.append(Step("stream stats", marks[-1][1] - t1, reads[0] - 1, "reads"))
        if normalising:
            assert s.masked_sums is not None
            report.qc = analysis.qc_frame(scan.sums, scan.detected, s.masked_sums)
        report.stats = s.genes
        _overdispersion(report, progress)
        if by_gene and (report.groups is None or report.embedding is None
                        or report.embedding_key == "X_pca"):
            report.notes.append("clusters and map: not computed on a gene-major (CSC) file "
                                "streamed from disk; load it (--no-stream)")
        else:
            def rows() -> Iterator[tuple[Any, Any, Any]]:
                with reading("pca pass", "reading the selected genes"):
                    for a, b, (values, indices, indptr) in corvane.stream.row_chunks(
                            disk.matrix, memory_budget=disk.chunk_bytes):
                        if scale is not None:
                            values = _scaled_like_loaded(values, scale[a:b], indptr,
                                                         disk.dtype)
                        yield values, indices, indptr
            analysis.map_steps(report, progress, rows, lognorm)
        if report.groups is None:
            _no_groups_note(report, data)
        else:
            if g is None:  # clusters found here: their sums take one more pass
                g = report.groups
                report.compared = _pick_compared(g, options.compare)
                in_a, in_b = _compared_masks(report)
                t2 = time.perf_counter()
                with reading("group sums", "per-group sums") as show:
                    s = corvane.stream.stream_stats(
                        disk.matrix, g, in_a=in_a, in_b=in_b,
                        subsample=options.subsample if in_a is not None else None,
                        seed=options.seed if in_a is not None else None, lognorm=lognorm,
                        memory_budget=disk.chunk_bytes, n_threads=options.threads,
                        progress=show, cell_scale=scale, variances=False)
                report.steps.append(Step("group sums", marks[-1][1] - t2, nnz, "values"))
            report.group_stats = s.groups
            _group_totals(report)
            _markers(report, progress)
            if report.compared is None:
                report.notes.append(_NO_COMPARISON)
            else:
                report.comparison = s.comparison
                _comparison_test(report)
    finally:
        disk.close()
    report.notes.append(
        f"X streamed from disk, {disk.why}: {reads[0]} reads of {size_text(disk.nbytes)} "
        f"(the first of the values alone) in {chunks[0]} chunk{'s' if chunks[0] != 1 else ''} "
        f"of up to {size_text(disk.chunk_bytes)}")
    report.notes.extend(data.notes)
    _cell_order(report, progress)
    return report


def _compared_masks(report: Report) -> tuple[Any, Any]:
    g = report.groups
    if g is None or report.compared is None:
        return None, None
    cats = [str(c) for c in g.categories]
    codes = np.asarray(g.codes)
    return codes == cats.index(report.compared[0]), codes == cats.index(report.compared[1])


def _scaled_like_loaded(values: Any, factor: F64, indptr: Any, dtype: np.dtype[Any]) -> Any:
    """A chunk's stored values times their cells' factors, in the type the loaded matrix
    holds them: the bits of the in-memory matrix after :func:`.analysis.normalise`."""
    out = np.array(values, dtype=dtype)
    out *= np.repeat(factor, np.diff(indptr)).astype(dtype)
    return out
