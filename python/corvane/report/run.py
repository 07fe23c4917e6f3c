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
    source = _Streamed(data) if isinstance(data.X, OnDisk) else _Source(data)
    try:
        return _pipeline(data, source, options, progress, t0)
    finally:
        source.close()


def _pipeline(data: Dataset, source: _Source, options: Options, progress: Progress,
              t0: float) -> Report:
    """The steps, once, over either source. One read of the stored values tells counts from
    other values (and, on disk, finds every cell's total); one :func:`corvane.stream.
    stream_stats` call then gives the gene statistics, the group sums, the comparison's sums
    and the mitochondrial share of every cell; the PCA reads the rows (twice on disk), and
    clusters found here add one pass for their sums."""
    threads = options.threads if options.threads is not None else corvane.max_threads()
    report = Report(data, options, False, threads, started=t0)
    report.steps.append(Step("load", time.perf_counter() - t0, *source.loaded))
    report.notes.extend(data.notes)
    counts = source.scan(report, progress)
    lognorm = report.lognorm = counts if options.lognorm is None else options.lognorm
    # Every name the user gave is checked before the work starts.
    _check_names(report, data, options)
    source.arrange(report, progress)

    normalising = lognorm and counts
    mito = analysis.mito_mask(data.gene_names) if normalising else None
    # the values as loaded, not their log1p: "total per cell" is a depth, added in gene order
    report.cell_totals, detected, masked = source.cell_totals(report, progress, mito)
    scale = None
    if normalising:
        assert report.cell_totals is not None
        report.target_sum, scale = source.normalise(report, progress, report.cell_totals)
    g = report.groups
    in_a, in_b = _compared_masks(report)
    later = report.cell_totals is None
    s = _stats(report, source, progress, source.stats_text, in_a, in_b, scale,
               gene_mask=mito if masked is None else None, found=later)
    if later:
        report.cell_totals = source.found(s)
    if normalising:
        masked = masked if masked is not None else s.masked_sums
        assert detected is not None and masked is not None and report.cell_totals is not None
        report.qc = analysis.qc_frame(report.cell_totals, detected, masked)
    report.stats = s.genes
    _overdispersion(report, progress)
    if source.by_gene and (report.groups is None or report.embedding is None
                           or report.embedding_key == "X_pca"):
        report.notes.append("clusters and map: not computed on a gene-major (CSC) file "
                            "streamed from disk; load it (--no-stream)")
    else:
        analysis.map_steps(report, progress, source.rows(report, progress, scale), lognorm)

    if report.groups is None:
        _no_groups_note(report, data)
    else:
        if g is None:  # clusters found here: their sums take one more pass
            report.compared = _pick_compared(report.groups, options.compare)
            in_a, in_b = _compared_masks(report)
            s = _stats(report, source, progress, "per-group sums", in_a, in_b, scale,
                       name="group sums")
        report.group_stats = s.groups
        _group_totals(report)
        _markers(report, progress)
        if report.compared is None:
            report.notes.append(_NO_COMPARISON)
        else:
            report.comparison = s.comparison
            _comparison_test(report)
    _cell_order(report, progress)
    source.finish(report, progress)
    return report


def _stats(report: Report, source: _Source, progress: Progress, text: str, in_a: Any,
           in_b: Any, scale: F64 | None, gene_mask: Any = None,
           name: str | None = None, found: bool = False) -> corvane.stream.StreamStats:
    """Gene statistics (unless ``name`` is given: group sums alone), group sums and the
    comparison in one :func:`corvane.stream.stream_stats` call on the source's matrix."""
    options, g = report.options, report.groups
    variances = name is None
    passes = 1 if source.by_gene or not variances else 2
    with source.reading(report, progress, name or source.stats_step, text, passes) as show:
        return corvane.stream.stream_stats(
            source.matrix, g, in_a=in_a, in_b=in_b,
            subsample=options.subsample if in_a is not None else None,
            seed=options.seed if in_a is not None else None, lognorm=report.lognorm,
            memory_budget=source.chunk_bytes, n_threads=options.threads, progress=show,
            cell_scale=scale, gene_mask=gene_mask, variances=variances, cell_sums=found,
            values=found)


ShowChunks = Callable[[corvane.stream.ChunkProgress], None]


class _Source:
    """Where the matrix is, and what the pipeline does differently for it: how the values are
    scanned and the rows read, whether the matrix is kept (for ``analysis.h5ad``), the notes
    on its reads. This one holds it in memory, made cell-major once, depth-normalised in place
    (the report owns what it loaded: no copy) and turned into its log1p at the end."""

    chunk_bytes: int | None = None  # the corvane.stream calls' memory_budget
    by_gene = False  # gene-major: one pass, no rows for the PCA
    stats_step, stats_text = "gene stats", "per-gene and per-group statistics"

    def __init__(self, data: Dataset):
        self.data = data
        self.matrix: Any = data.X  # what the corvane.stream calls read
        self.nnz = int(data.X.nnz)
        self.loaded: tuple[float, str] = (self.nnz, "values")  # the load step's amount

    @contextmanager
    def reading(self, report: Report, progress: Progress, name: str | None, text: str,
                passes: int = 1) -> Iterator[ShowChunks | None]:
        """A read of the matrix (``passes`` passes), timed as step ``name`` (None: part of
        an enclosing step); yields the chunk progress callback for the library."""
        with progress(text) as say:
            t0 = time.perf_counter()
            yield self._show(say)
            if name is not None:
                report.steps.append(Step(name, time.perf_counter() - t0, self.nnz * passes,
                                         "values"))

    def _show(self, say: Say | None) -> ShowChunks | None:
        return None

    def scan(self, report: Report, progress: Progress) -> bool:
        """Whether the values are counts (the library's rule, :func:`corvane.stream.
        value_kind`; a matrix that stores nothing counts too); refuses scaled values."""
        X = self.data.X
        if self.nnz and float(X.data.min()) < 0:
            _refuse_scaled(self.data, float(X.data.min()))
        return self.nnz == 0 or corvane.stream.value_kind(X) == "counts"

    def arrange(self, report: Report, progress: Progress) -> None:
        """The layout the later steps read, once the names are checked: the comparison and
        the cell totals read rows, so a gene-major X is turned cell-major once."""
        with _timed(report, progress, "layout", "arranging the matrix by cell", self.nnz,
                    "values"):
            self.matrix = corvane.to_csr(corvane.as_sparse(self.data.X))

    def cell_totals(self, report: Report, progress: Progress, mito: Any
                    ) -> tuple[F64 | None, Any, F64 | None]:
        """Each cell's total (None: the statistics' first pass finds it, see ``found``),
        and with ``mito`` its detected genes and (None: the statistics' pass adds it) its sum
        over ``mito``, of the values as loaded."""
        text = "per-cell totals" + (" and quality control" if mito is not None else "")
        with _timed(report, progress, "cell totals", text, self.nnz, "values"):
            if mito is None:
                return corvane.stream.cell_sums(self.matrix), None, None
            q = corvane.stream.cell_qc(self.matrix, mito, n_threads=report.options.threads)
            return q.sums, q.detected, q.masked_sums

    def found(self, s: corvane.stream.StreamStats) -> F64 | None:
        """What the statistics' first pass found that ``scan`` left to it: the cell totals
        (after checking the values' range)."""
        return s.cell_sums

    def normalise(self, report: Report, progress: Progress,
                  totals: F64) -> tuple[float, F64 | None]:
        """The target total, and the cells' factors for the library (None: applied)."""
        with _timed(report, progress, "normalise", "depth normalisation", self.nnz, "values"):
            return analysis.normalise(self.matrix, totals), None

    def rows(self, report: Report, progress: Progress, scale: F64 | None) -> analysis.Rows:
        """The cell-major rows for the PCA, as :func:`.analysis.map_steps` reads them."""
        X = self.matrix
        return lambda: iter([(X.data, X.indices, X.indptr)])

    def finish(self, report: Report, progress: Progress) -> None:
        # the kernels took log1p of the (scaled) values as they read them: the C library's
        # bits, as a streamed run gets them; the matrix kept is turned into its log1p now
        if report.lognorm:
            with _timed(report, progress, "log1p", "log1p of the matrix", self.nnz, "values"):
                self.matrix.data = analysis.log1p_matrix_values(self.matrix.data)
        report.matrix = self.matrix

    def close(self) -> None:
        pass


class _Streamed(_Source):
    """The matrix left in its ``.h5ad`` file: a first read of the stored values alone (no
    column indices) finds whether they are counts and every cell's total
    (:func:`corvane.stream.scan_values`); the statistics then read it in two passes by cell or
    one by gene, depth-normalised on the fly, and the PCA reads its rows twice more."""

    stats_step, stats_text = "stream stats", "reading X"

    def __init__(self, data: Dataset):
        self.data = data
        self.disk: OnDisk = data.X
        self.matrix = self.disk.matrix
        self.chunk_bytes = self.disk.chunk_bytes
        self.nnz = self.disk.nnz
        self.by_gene = getattr(self.disk.matrix, "format", "csr") == "csc"
        self.loaded = (data.shape[0], "cells")
        self.reads = 0  # reads of the matrix from disk
        self.scanned: corvane.stream.ValueScan | None = None  # the first read, if any
        self.chunks = 0

    @contextmanager
    def reading(self, report: Report, progress: Progress, name: str | None, text: str,
                passes: int = 1) -> Iterator[ShowChunks | None]:
        self.reads += passes
        with self._read_errors(), super().reading(report, progress, name, text,
                                                  passes) as show:
            yield show

    @contextmanager
    def _read_errors(self) -> Iterator[None]:
        try:
            yield
        except _READ_ERRORS as e:
            raise InputError(f"{self.data.source}: cannot read the matrix "
                             f"({type(e).__name__}: {_one_line(e)})") from None

    def _show(self, say: Say | None) -> ShowChunks:
        def show(p: corvane.stream.ChunkProgress) -> None:
            self.chunks = max(self.chunks, p.total)
            if say is not None:
                say(chunk_text(p))
        return show

    def scan(self, report: Report, progress: Progress) -> bool:
        # A sample settles "not counts" (one value that is not whole is enough): the cell
        # totals and the value range then come with the statistics' first pass, and the
        # values are read twice in all. Counts need every cell's total before that pass.
        # (A sample with values below zero is left to the whole read: a NaN elsewhere would
        # make the matrix "other", not scaled.)
        with self._read_errors():
            sample = corvane.stream.sample_values(self.matrix) if self.nnz else None
        if sample is not None and corvane.stream.value_kind(sample) == "other":
            self.scanned = None
            return False
        with self.reading(report, progress, "read values",
                          "reading the values (counts or not, cell totals)") as show:
            self.scanned = corvane.stream.scan_values(
                self.matrix, memory_budget=self.chunk_bytes, n_threads=report.options.threads,
                progress=show)
        kind = self.scanned.kind if self.nnz else "counts"
        if kind == "scaled":
            _refuse_scaled(self.data, self.scanned.values.min)
        self.disk.dtype = loaded_dtype(self.disk.stored_dtype, self.scanned.values.min,
                                       self.scanned.values.max)
        return kind == "counts"

    def arrange(self, report: Report, progress: Progress) -> None:
        pass  # read as stored, by cell or by gene

    def cell_totals(self, report: Report, progress: Progress, mito: Any
                    ) -> tuple[F64 | None, Any, F64 | None]:
        # the mitochondrial sums come with the statistics' first pass, and so do the totals
        # when no values were read before it
        if self.scanned is None:
            return None, None, None
        return self.scanned.sums, self.scanned.detected, None

    def found(self, s: corvane.stream.StreamStats) -> F64 | None:
        assert s.values is not None
        if s.values.min is not None and s.values.min < 0:  # NaN anywhere: not scaled
            _refuse_scaled(self.data, s.values.min)
        return s.cell_sums

    def normalise(self, report: Report, progress: Progress,
                  totals: F64) -> tuple[float, F64 | None]:
        return analysis.depth_factors(totals)

    def rows(self, report: Report, progress: Progress, scale: F64 | None) -> analysis.Rows:
        def rows() -> Iterator[tuple[Any, Any, Any]]:
            with self.reading(report, progress, None, "reading the selected genes"):
                for a, b, (values, indices, indptr) in corvane.stream.row_chunks(
                        self.matrix, memory_budget=self.chunk_bytes):
                    if scale is not None:
                        values = _scaled_like_loaded(values, scale[a:b], indptr,
                                                     self.disk.dtype)
                    yield values, indices, indptr
        return rows

    def finish(self, report: Report, progress: Progress) -> None:
        chunks = self.chunks
        first = "" if self.scanned is None else " (the first of the values alone)"
        report.notes.append(
            f"X streamed from disk, {self.disk.why}: {self.reads} read"
            f"{'s' if self.reads != 1 else ''} of "
            f"{size_text(self.disk.nbytes)}{first} in {chunks} "
            f"chunk{'s' if chunks != 1 else ''} of up to {size_text(self.disk.chunk_bytes)}")

    def close(self) -> None:
        self.disk.close()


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
