"""What the viewer serves: :class:`ViewData`, built once from a loaded dataset.

Every per-cell array leaves the server in *display order*: position ``p`` holds the cell that
:func:`corvane.cell_order` puts at ``p`` (cells of a group together, along a Hilbert curve over
the embedding within a group), so that the page draws a cluster's points together. Selections
come back as bitsets in that order and are mapped to cells here.

The matrix is held twice: cell-major as loaded (a comparison reads only the rows of its
sampled cells) and gene-major (a gene's colouring reads one column), converted once at the
start with :func:`corvane.to_csc`. A matrix that stays in its ``.h5ad`` file is read through
:mod:`.ondisk` instead: rows from the file, genes from the file itself when it is stored by
gene, otherwise from a gene-major cache file written once.
"""

from __future__ import annotations

import math
import pathlib
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import pandas as pd

import corvane
from corvane.typing import I64, U8

__all__ = [
    "Column",
    "GeneColours",
    "Ranking",
    "ViewData",
    "ViewError",
    "MAX_LEVELS",
    "bitset_length",
    "palette",
]

# Codes travel as uint8 up to this many levels (the next code means "no label"), uint16 beyond.
SMALL_LEVELS = 255
# uint16 codes: 65535 means "no label".
MAX_LEVELS = 65535
# Cells drawn from each side of a comparison unless the caller asks for another cap.
DEFAULT_CAP = 1000
# Genes listed by a ranking unless the caller asks for another number.
DEFAULT_TOP = 50
# Keys tried first for the embedding shown at the start; then any other obsm entry.
PREFERRED_EMBEDDINGS = ("X_umap", "X_tsne", "X_draw_graph_fr", "X_embedding", "X_pca")



class ViewError(Exception):
    """A request the data cannot answer; ``status`` is the HTTP status the app sends."""

    def __init__(self, message: str, status: int = 400):
        super().__init__(message)
        self.status = status


def bitset_length(n_cells: int) -> int:
    """Bytes of a bitset over ``n_cells`` cells (bit ``p`` is bit ``p & 7`` of byte ``p >> 3``)."""
    return (n_cells + 7) // 8


# Twenty distinct colours first (Tableau-like, readable on white and on dark grey); beyond
# them, hues spaced by the golden angle keep neighbouring levels apart.
_BASE_COLOURS = (
    "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f",
    "#bcbd22", "#17becf", "#aec7e8", "#ffbb78", "#98df8a", "#ff9896", "#c5b0d5", "#c49c94",
    "#f7b6d2", "#c7c7c7", "#dbdb8d", "#9edae5",
)


def palette(n: int) -> list[str]:
    """``n`` colours as ``#rrggbb``; the first ones are the same for every ``n``."""
    import colorsys

    out = list(_BASE_COLOURS[:n])
    for k in range(len(out), n):
        hue = (k * 0.618033988749895) % 1.0
        light = 0.45 + 0.15 * ((k // 7) % 2)
        r, g, b = colorsys.hls_to_rgb(hue, light, 0.65)
        out.append(f"#{round(r * 255):02x}{round(g * 255):02x}{round(b * 255):02x}")
    return out


@dataclass
class Column:
    """A categorical column: level names and every cell's code, in display order.

    ``codes`` is uint8 when there are at most 255 levels (255 = no label), uint16 otherwise
    (65535 = no label). ``editable`` columns are the user's annotations.
    """

    name: str
    levels: list[str]
    codes: npt.NDArray[np.uint8] | npt.NDArray[np.uint16]
    editable: bool = False

    @property
    def missing(self) -> int:
        return SMALL_LEVELS if self.codes.dtype == np.uint8 else MAX_LEVELS

    def counts(self) -> list[int]:
        c = np.bincount(self.codes, minlength=self.missing + 1)
        return [int(v) for v in c[: len(self.levels)]]

    def meta(self) -> dict[str, Any]:
        return {"name": self.name, "levels": list(self.levels), "counts": self.counts(),
                "colors": palette(len(self.levels)), "editable": self.editable}

    def label_of(self, p: int) -> str | None:
        c = int(self.codes[p])
        return None if c == self.missing else self.levels[c]

    def group_codes(self) -> npt.NDArray[np.int32]:
        """Codes as group codes for the library (display order; -1 = no label)."""
        out = self.codes.astype(np.int32)
        out[self.codes == self.missing] = -1
        return out


def column_codes(levels_of_cells: npt.NDArray[np.intp], n_levels: int) -> Any:
    """Compact codes from integer codes (negative = no label): uint8 or uint16."""
    if n_levels > MAX_LEVELS:
        raise ValueError(f"{n_levels} levels; at most {MAX_LEVELS} can be shown")
    small = n_levels <= SMALL_LEVELS
    dtype = np.uint8 if small else np.uint16
    missing = SMALL_LEVELS if small else MAX_LEVELS
    out = np.asarray(levels_of_cells).astype(dtype)
    out[np.asarray(levels_of_cells) < 0] = missing
    return out


class GeneSource(Protocol):
    """One gene's stored values: (cell positions, values), cells in load order."""

    def column(self, j: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]: ...


class RowSource(Protocol):
    """The rows of some cells as a CSR matrix (cells in the order given, ascending)."""

    def rows(self, cells: I64) -> Any: ...


@dataclass
class _InMemoryGenes:
    data: npt.NDArray[Any]
    indices: npt.NDArray[Any]
    indptr: npt.NDArray[Any]

    def column(self, j: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        a, b = int(self.indptr[j]), int(self.indptr[j + 1])
        return self.indices[a:b], self.data[a:b]


class _Later:
    """A gene source made in a background thread; reading a gene waits for it."""

    def __init__(self, make: Callable[[], GeneSource]):
        self._done = threading.Event()
        self._value: GeneSource | None = None
        self._error: BaseException | None = None
        self._make = make
        threading.Thread(target=self._run, name="gene-major copy", daemon=True).start()

    def _run(self) -> None:
        try:
            self._value = self._make()
        except BaseException as e:  # handed to every reader
            self._error = e
        finally:
            self._done.set()

    def ready(self) -> GeneSource:
        self._done.wait()
        if self._value is None:
            raise ViewError(f"the gene-major copy of the matrix could not be made "
                            f"({type(self._error).__name__}: {self._error})", 503)
        return self._value

    def column(self, j: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        return self.ready().column(j)


@dataclass
class _InMemoryRows:
    X: Any  # scipy.sparse csr_array

    def rows(self, cells: I64) -> Any:
        return self.X[cells]


@dataclass
class GeneColours:
    """A gene's colouring: one byte per cell in display order and the scale of the bytes."""

    name: str
    codes: U8
    max: float  # the value of code 255
    min: float  # the value of code 0 (0 unless the values go below zero)


@dataclass
class Ranking:
    """The genes that set A apart from B on a seeded subsample of each."""

    n_a: int
    n_b: int
    sampled_a: int
    sampled_b: int
    overlap: int
    cap: int
    seed: int
    ms: float
    genes: list[dict[str, Any]]
    genes_b: list[dict[str, Any]] | None = None

    def json(self) -> dict[str, Any]:
        out: dict[str, Any] = {
            "n_a": self.n_a, "n_b": self.n_b, "sampled_a": self.sampled_a,
            "sampled_b": self.sampled_b, "overlap": self.overlap, "cap": self.cap,
            "seed": self.seed, "ms": self.ms, "genes": self.genes}
        if self.genes_b is not None:
            out["genes_b"] = self.genes_b
        return out


def _finite(x: float) -> float | None:
    return float(x) if math.isfinite(x) else None


@dataclass
class ViewData:
    """Everything the viewer's endpoints serve (see the module docstring).

    Build it with :meth:`from_dataset`; the fields are filled there.
    """

    title: str
    n_cells: int
    n_genes: int
    cell_names: pd.Index[Any]
    gene_names: list[str]
    gene_ids: list[str] | None
    position: npt.NDArray[np.int64]  # display position of every cell (load order)
    cell_at: npt.NDArray[np.int64]  # the cell at every display position
    embeddings: dict[str, npt.NDArray[np.float32]]  # obsm key -> (n_cells, 2), load order
    embedding_widths: dict[str, int]  # obsm key -> its number of columns
    embedding: str | None
    columns: dict[str, Column]  # name -> column, in the order the page lists them
    column: str | None
    lognorm: bool
    genes: GeneSource
    rows: RowSource
    group_sums: Callable[[Any], corvane.GroupStats]  # per-group sums of a Categorical
    subsample_cap: int = DEFAULT_CAP
    notes: list[str] = field(default_factory=list)
    _gene_index: dict[str, int] = field(default_factory=dict, repr=False)
    _gene_lower: dict[str, int] = field(default_factory=dict, repr=False)
    _search: list[tuple[str, str, int]] = field(default_factory=list, repr=False)
    _emb_bytes: dict[str, bytes] = field(default_factory=dict, repr=False)
    _markers: dict[str, corvane.Markers] = field(default_factory=dict, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)
    close: Callable[[], None] = field(default=lambda: None, repr=False)

    # -- building -------------------------------------------------------------------------

    @classmethod
    def from_dataset(cls, data: Any, *, groups: str | None = None,
                     embedding: str | None = None, lognorm: bool | None = None,
                     subsample_cap: int = DEFAULT_CAP, title: str | None = None,
                     progress: Callable[[str], None] | None = None,
                     background: bool = False) -> ViewData:
        """The viewer's data from a :class:`corvane.report.readers.Dataset`.

        ``groups`` names the obs column (or a file of labels, one per cell) coloured at the
        start and used for the display order; by default the dataset's own. ``embedding``
        names the obsm key shown at the start (default: ``X_umap`` when present). ``lognorm``
        says whether values are log1p-transformed for colouring and ranking (default: when
        they are counts). A matrix left on disk (:class:`~corvane.report.readers.OnDisk`) is
        read in place (see :mod:`.ondisk`). With ``background``, the gene-major copy of a
        matrix in memory is made in a thread, so that the server can start at once: the first
        gene colouring waits for it.
        """
        from corvane.report.errors import EmptyMatrixError, UnknownKeyError
        from corvane.report.readers import OnDisk

        say = progress or (lambda text: None)
        n_cells, n_genes = data.shape
        if n_cells == 0 or n_genes == 0:
            raise EmptyMatrixError(f"{data.source}: the matrix has {n_cells} cells and "
                                   f"{n_genes} genes; the viewer needs at least one of each")
        if subsample_cap < 1:
            raise ValueError(f"subsample_cap must be at least 1, got {subsample_cap}")
        notes = list(data.notes)
        columns, skipped = _categorical_columns(data.obs, n_cells)
        notes += skipped
        group_key = groups if groups is not None else data.default_groups
        if groups is None and group_key not in columns:
            group_key = None  # the default column holds no categories: the first one that does
        if group_key is not None and group_key not in columns:
            from_file = _groups_from(data, group_key, groups is not None)
            if from_file is None:
                raise UnknownKeyError(
                    f"{group_key!r} is not a categorical column of the cells' annotations "
                    f"(categorical columns: {', '.join(columns) or 'none'})", option="groups")
            group_key, codes_levels = from_file
            columns = {group_key: codes_levels, **columns}
        if group_key is None and columns:
            group_key = next(iter(columns))

        # the first two columns are all the page draws; the width is kept for the selector
        embeddings = {str(k): np.ascontiguousarray(np.asarray(v)[:, :2], dtype=np.float32)
                      for k, v in data.obsm.items() if _is_embedding(np.asarray(v), n_cells)}
        widths = {str(k): int(np.asarray(v).shape[1]) for k, v in data.obsm.items()
                  if str(k) in embeddings}
        if embedding is not None and embedding not in embeddings:
            keys = ", ".join(embeddings) or "none"
            raise UnknownKeyError(f"{embedding!r} is not a 2-D obsm entry of this input "
                                  f"(embeddings: {keys})", option="embedding")
        emb_key = embedding or next((k for k in PREFERRED_EMBEDDINGS if k in embeddings),
                                    data.default_embedding if data.default_embedding in
                                    embeddings else next(iter(embeddings), None))
        if emb_key is None:
            notes.append("the input has no embedding (no obsm entry with two or more columns): "
                         "there is nothing to draw; add one (a UMAP, say) to the .h5ad file")

        say("ordering cells")
        order_groups: Any = (columns[group_key][0] if group_key is not None
                             else np.zeros(n_cells, np.int32))
        coords = embeddings[emb_key] if emb_key is not None else None
        position = corvane.cell_order(order_groups, _finite_coords(coords))
        cell_at = np.empty(n_cells, np.int64)
        cell_at[position] = np.arange(n_cells)
        shown = {name: Column(name, levels, column_codes(codes[cell_at], len(levels)))
                 for name, (codes, levels) in columns.items()}

        say("reading the matrix")
        close: Callable[[], None] = lambda: None  # noqa: E731
        if isinstance(data.X, OnDisk):
            from .ondisk import open_on_disk
            disk = open_on_disk(data.X, lognorm, say)
            genes, rows, sums, use_log, close = (disk.genes, disk.rows, disk.group_sums,
                                                 disk.lognorm, disk.close)
            notes += disk.notes
        else:
            X = corvane.to_csr(data.X)
            if lognorm is None:
                say("checking whether the values are counts")
            use_log = _is_counts(X.data) if lognorm is None else bool(lognorm)
            matrix = data.X

            def gene_major() -> GeneSource:
                by_gene = corvane.to_csc(matrix)
                return _InMemoryGenes(by_gene.data, by_gene.indices, by_gene.indptr)

            if background:
                genes = _Later(gene_major)
            else:
                say("copying the matrix gene-major")
                genes = gene_major()
            rows = _InMemoryRows(X)

            def sums(groups: Any) -> corvane.GroupStats:
                # group sums read the cell-major matrix in place
                return corvane.group_stats(X, groups, lognorm=use_log)
        ids = [str(v) for v in data.gene_ids] if data.gene_ids is not None else None
        view = cls(title=title or data.source, n_cells=n_cells, n_genes=n_genes,
                   cell_names=pd.Index(data.cell_names), gene_names=[str(g) for g in
                                                                     data.gene_names],
                   gene_ids=ids, position=position, cell_at=cell_at, embeddings=embeddings,
                   embedding_widths=widths, embedding=emb_key, columns=shown,
                   column=group_key, lognorm=use_log, genes=genes, rows=rows,
                   group_sums=sums, subsample_cap=subsample_cap, notes=notes, close=close)
        view._index_genes()
        return view

    def _index_genes(self) -> None:
        # IDs first, names over them; the first of equal keys wins
        keys = ([self.gene_ids] if self.gene_ids is not None else []) + [self.gene_names]
        for listing in keys:
            for j in reversed(range(self.n_genes)):
                self._gene_index[listing[j]] = j
                self._gene_lower[listing[j].lower()] = j
        self._search = sorted((self.gene_names[j].lower(),
                               self.gene_ids[j].lower() if self.gene_ids is not None else "", j)
                              for j in range(self.n_genes))

    # -- what the endpoints serve -----------------------------------------------------------

    def meta(self) -> dict[str, Any]:
        return {
            "title": self.title, "n_cells": self.n_cells, "n_genes": self.n_genes,
            "embeddings": [{"key": k, "ncols": self.embedding_widths[k]}
                           for k in self.embeddings],
            "embedding": self.embedding,
            "columns": [c.meta() for c in self.columns.values()],
            "column": self.column if self.column in self.columns else None,
            "subsample_cap": self.subsample_cap, "top": DEFAULT_TOP, "seed": 0,
            "lognorm": self.lognorm, "has_gene_ids": self.gene_ids is not None,
            "notes": list(self.notes),
        }

    def embedding_bytes(self, key: str) -> bytes:
        """The first two columns of ``obsm[key]`` as float32 x, y pairs in display order."""
        if key not in self.embeddings:
            raise ViewError(f"no embedding {key!r} (embeddings: "
                            f"{', '.join(self.embeddings) or 'none'})", 404)
        with self._lock:
            cached = self._emb_bytes.get(key)
        if cached is None:
            xy = self.embeddings[key].astype("<f4", copy=False)[self.cell_at]
            cached = np.ascontiguousarray(xy).tobytes()
            with self._lock:
                self._emb_bytes[key] = cached
        return cached

    def column_of(self, name: str) -> Column:
        col = self.columns.get(name)
        if col is None:
            raise ViewError(f"no column {name!r} (categorical columns: "
                            f"{', '.join(self.columns) or 'none'})", 404)
        return col

    def gene_of(self, key: str) -> int:
        """The position of a gene named by its name or ID (exact, then ignoring case)."""
        j = self._gene_index.get(key)
        if j is None:
            j = self._gene_lower.get(key.lower())
        if j is None:
            raise ViewError(f"no gene {key!r}", 404)
        return j

    def search(self, query: str, limit: int = 20) -> list[dict[str, Any]]:
        """Genes named (or identified) exactly ``query`` first, then those whose name or ID
        starts with it, then those that contain it elsewhere; ignoring case, alphabetical
        within each kind."""
        q = query.strip().lower()
        if not q:
            return []
        exact = self._gene_lower.get(q)
        first: list[int] = [] if exact is None else [exact]
        then: list[int] = []
        for name, gid, j in self._search:
            if len(first) >= limit:
                break
            if j == exact:
                continue
            if name.startswith(q) or (gid and gid.startswith(q)):
                first.append(j)
            elif len(then) < limit and (q in name or (gid and q in gid)):
                then.append(j)
        return [self._gene_json(j) for j in (first + then)[:limit]]

    def _gene_json(self, j: int) -> dict[str, Any]:
        return {"name": self.gene_names[j],
                "id": self.gene_ids[j] if self.gene_ids is not None else None}

    def gene_colours(self, key: str) -> GeneColours:
        """One byte per cell in display order: 0 for cells without the gene, otherwise
        ``round(value / max * 255)``, at least 1 (values log1p-transformed when
        ``lognorm``). When values go below zero (scaled data) the bytes span ``min .. max``
        linearly instead."""
        j = self.gene_of(key)
        cells, values = self.genes.column(j)
        v = np.asarray(values, dtype=np.float32)
        if self.lognorm:
            v = np.log1p(v)
        codes = np.zeros(self.n_cells, np.uint8)
        finite = np.isfinite(v)
        if not finite.all():
            cells, v = np.asarray(cells)[finite], v[finite]
        high = float(v.max()) if v.size else 0.0
        low = float(v.min()) if v.size else 0.0
        where = self.position[np.asarray(cells)]
        if low < 0:
            high = max(high, 0.0)  # unstored cells hold 0, inside the scale
            span = high - low
            codes[:] = round(-low / span * 255)
            codes[where] = np.rint((v - low) * (255 / span)).astype(np.uint8)
            return GeneColours(self.gene_names[j], codes, high, low)
        if high > 0:
            q = np.rint(v * (255 / high))
            np.clip(q, 1, 255, out=q)
            q[v == 0] = 0  # stored zeros stay "not expressed"
            codes[where] = q.astype(np.uint8)
        return GeneColours(self.gene_names[j], codes, high, 0.0)

    def cells_of(self, bits: bytes | memoryview) -> I64:
        """The cells (load order, ascending) whose display positions a bitset sets."""
        return np.flatnonzero(self._flags(bits)[self.position])

    def rank(self, a_bits: bytes | memoryview, b_bits: bytes | memoryview | None, *,
             top: int = DEFAULT_TOP, seed: int = 0, cap: int | None = None,
             both: bool = False) -> Ranking:
        """Genes higher in selection A than in B (default: every other cell), on at most
        ``cap`` cells drawn from each side under ``seed``.

        Cells in both A and B take part in neither (``overlap`` counts them). The draw is
        the library's (:func:`corvane.compare_groups` with ``subsample`` and ``seed`` draws
        the same cells), and the means come from :func:`corvane.compare_groups` on the rows
        of the drawn cells only.
        """
        t0 = time.perf_counter()
        cap = self.subsample_cap if cap is None else cap
        # masks in load order: every set operation is one pass, never a sort of a million
        in_a = self._flags(a_bits)[self.position]
        if not in_a.any():
            raise ViewError("selection A is empty: select some cells first")
        overlap = 0
        if b_bits is None:
            if in_a.all():
                raise ViewError("selection A holds every cell, so there is no rest to compare "
                                "with; select fewer cells")
            in_b = ~in_a
        else:
            in_b = self._flags(b_bits)[self.position]
            if not in_b.any():
                raise ViewError("selection B is empty: select some cells for B, or compare A "
                                "with the rest")
            if np.array_equal(in_a, in_b):
                raise ViewError("selections A and B are the same cells; select two different "
                                "sets")
            shared = in_a & in_b
            overlap = int(np.count_nonzero(shared))
            if overlap:
                in_a &= ~shared
                in_b &= ~shared
                if not in_a.any() or not in_b.any():
                    inside = "A" if not in_a.any() else "B"
                    raise ViewError(f"every cell of selection {inside} is also in the other "
                                    f"selection; cells in both take part in neither")
        a, b = np.flatnonzero(in_a), np.flatnonzero(in_b)
        ia, ib = draw(a, b, cap, seed)
        cells = np.concatenate([ia, ib])
        order = np.argsort(cells, kind="stable")
        sub = self.rows.rows(cells[order])
        # the drawn cells in ascending order: A's rows and B's rows of the submatrix
        sub_a = order < ia.size
        result = corvane.compare_groups(sub, sub_a, ~sub_a, lognorm=self.lognorm)
        stored = np.asarray(sub.data) != 0
        expressed = np.asarray(sub.indices)[stored]
        owner = np.repeat(sub_a, np.diff(np.asarray(sub.indptr)))[stored]
        frac_a = np.bincount(expressed[owner], minlength=self.n_genes) / max(ia.size, 1)
        frac_b = np.bincount(expressed[~owner], minlength=self.n_genes) / max(ib.size, 1)
        diff = result.diff
        genes = np.arange(self.n_genes)
        order = np.lexsort((genes, -diff))[:top]

        def rows_of(idx: npt.NDArray[np.intp]) -> list[dict[str, Any]]:
            return [{**self._gene_json(int(j)), "mean_a": _finite(result.mean_a[j]),
                     "mean_b": _finite(result.mean_b[j]), "diff": _finite(diff[j]),
                     "frac_a": float(frac_a[j]), "frac_b": float(frac_b[j])} for j in idx]

        genes_b = rows_of(np.lexsort((genes, diff))[:top]) if both else None
        return Ranking(int(a.size), int(b.size), int(ia.size), int(ib.size), overlap, cap,
                       seed, (time.perf_counter() - t0) * 1000, rows_of(order), genes_b)

    def markers(self, name: str, top: int = 10) -> dict[str, Any]:
        """One-vs-rest markers of every level of a column, from group sums computed once per
        column (again after an annotation changes it)."""
        col = self.column_of(name)
        with self._lock:
            cached = self._markers.get(name)
        if cached is None:
            codes = col.group_codes()[self.position]  # load order
            labels = pd.Categorical.from_codes(codes, categories=pd.Index(col.levels))
            cached = corvane.Markers.from_group_stats(self.group_sums(labels),
                                                      gene_names=self.gene_names)
            with self._lock:
                if self.columns.get(name) is col:  # not relabelled meanwhile
                    self._markers[name] = cached
        markers: corvane.Markers = cached
        table = markers.top(top)
        counts = col.counts()
        out = []
        for g, level in enumerate(col.levels):
            rows = table[table["group"].cat.codes == g]
            out.append({"name": level, "n": counts[g], "genes": [
                {"name": str(gene), "diff": _finite(d), "score": _finite(sc)}
                for gene, d, sc in zip(rows["gene"].tolist(), rows["diff"].tolist(),
                                       rows["score"].tolist())]})
        return {"column": name, "groups": out}

    def cell(self, p: int) -> dict[str, Any]:
        if not 0 <= p < self.n_cells:
            raise ViewError(f"no cell at display position {p} (there are {self.n_cells} "
                            f"cells: 0 .. {self.n_cells - 1})", 404)
        return {"name": str(self.cell_names[int(self.cell_at[p])]),
                "labels": {c.name: c.label_of(p) for c in self.columns.values()}}

    # -- annotations --------------------------------------------------------------------------

    def annotate(self, name: str, label: str, bits: bytes | memoryview) -> Column:
        """Give the selected cells ``label`` in the annotation column ``name`` (created when
        new); columns that came with the input cannot be changed."""
        check_label(name, "column")
        check_label(label, "label")
        flags = self._flags(bits)
        if not flags.any():
            raise ViewError("the selection is empty: select the cells to label first")
        with self._lock:
            col = self.columns.get(name)
            if col is not None and not col.editable:
                raise ViewError(f"{name!r} came with the input and cannot be changed; name a "
                                f"new annotation column", 409)
            if col is None:
                col = Column(name, [], np.full(self.n_cells, SMALL_LEVELS, np.uint8), True)
            levels = list(col.levels)
            if label not in levels:
                if len(levels) >= MAX_LEVELS:
                    raise ViewError(f"{name!r} has {MAX_LEVELS} labels, the most a column can "
                                    f"hold", 409)
                levels.append(label)
            new = _sorted_column(name, levels, col.group_codes(), flags, levels.index(label))
            self.columns[name] = new
            self._markers.pop(name, None)
            return new

    def _flags(self, bits: bytes | memoryview) -> npt.NDArray[np.bool_]:
        n = bitset_length(self.n_cells)
        if len(bits) != n:
            raise ViewError(f"a selection of {self.n_cells} cells is a bitset of {n} bytes, "
                            f"got {len(bits)}")
        return np.unpackbits(np.frombuffer(bits, np.uint8), count=self.n_cells,
                             bitorder="little").view(bool)

    def set_annotations(self, loaded: dict[str, tuple[list[str], npt.NDArray[np.intp]]]) -> None:
        """Annotation columns read back from a sidecar (codes in load order, -1 = none)."""
        for name, (levels, codes) in loaded.items():
            if name in self.columns and not self.columns[name].editable:
                self.notes.append(f"annotation column {name!r} of the sidecar file has the "
                                  f"name of an input column: left out (rename it in the file)")
                continue
            display = np.asarray(codes)[self.cell_at]
            col = _sorted_column(name, list(levels), display.astype(np.int32),
                                 np.zeros(self.n_cells, bool), 0)
            self.columns[name] = col

    def annotation_columns(self) -> list[Column]:
        with self._lock:
            return [c for c in self.columns.values() if c.editable]


def check_label(text: str, what: str) -> None:
    if not text or not text.strip():
        raise ViewError(f"the {what} name is empty")
    if any(ch in text for ch in "\t\r\n"):
        raise ViewError(f"the {what} name {text!r} holds a tab or a line break, which the "
                        f"annotations file cannot keep")
    if len(text) > 200:
        raise ViewError(f"the {what} name is {len(text)} characters long; at most 200")


def _sorted_column(name: str, levels: list[str], codes: npt.NDArray[np.int32],
                   flags: npt.NDArray[np.bool_], code: int) -> Column:
    """An annotation column with ``flags`` set to level ``code`` and levels in sorted order
    (so that a column reads back from its file with the same codes and colours)."""
    out = np.where(flags, code, codes)
    used = sorted(set(levels))
    remap = np.array([used.index(v) for v in levels] + [-1], np.int64)
    out = remap[np.where(out < 0, len(levels), out)]
    return Column(name, used, column_codes(out, len(used)), True)


def draw(a: I64, b: I64, cap: int, seed: int) -> tuple[I64, I64]:
    """At most ``cap`` cells of each side, without replacement, A first, from
    ``numpy.random.default_rng(seed)``: the draw :func:`corvane.compare_groups` makes with
    ``subsample=cap, seed=seed``."""
    rng = np.random.default_rng(seed)
    ia = np.sort(rng.choice(a, size=min(cap, a.size), replace=False))
    ib = np.sort(rng.choice(b, size=min(cap, b.size), replace=False))
    return ia.astype(np.int64), ib.astype(np.int64)


def _is_counts(d: Any) -> bool:
    """Non-negative integers only; read in blocks, so no temporary as large as the data."""
    step = 1 << 22
    for s in range(0, d.size, step):
        v = d[s:s + step]
        if v.min() < 0 or not np.all(np.floor(v) == v):
            return False
    return True


def _is_embedding(v: npt.NDArray[Any], n_cells: int) -> bool:
    return v.ndim == 2 and v.shape[0] == n_cells and v.shape[1] >= 2 and v.dtype.kind in "fiu"


def _finite_coords(v: npt.NDArray[Any] | None) -> npt.NDArray[np.float64] | None:
    """Coordinates for the display order; cells without finite ones go to the origin."""
    if v is None:
        return None
    xy = np.asarray(v[:, :2], dtype=np.float64)
    bad = ~np.isfinite(xy)
    if bad.any():
        xy = np.where(bad, 0.0, xy)
    return xy


def _categorical_columns(obs: pd.DataFrame, n_cells: int) -> tuple[
        dict[str, tuple[npt.NDArray[np.intp], list[str]]], list[str]]:
    """Every obs column a page can colour by: categorical, boolean or text columns, and
    integer columns of few distinct values; (codes, levels) in load order."""
    out: dict[str, tuple[npt.NDArray[np.intp], list[str]]] = {}
    notes: list[str] = []
    for key in obs.columns:
        s = obs[key]
        name = str(key)
        if isinstance(s.dtype, pd.CategoricalDtype):
            cat = pd.Categorical(s.array)
        elif s.dtype.kind == "b" or s.dtype == object or pd.api.types.is_string_dtype(s.dtype):
            cat = pd.Categorical(np.asarray(s, dtype=object))
        elif s.dtype.kind in "iu" and s.nunique() <= 100:
            cat = pd.Categorical(np.asarray(s))
        else:
            continue
        if len(cat.categories) > MAX_LEVELS:
            notes.append(f"obs column {name!r} has {len(cat.categories)} distinct values, more "
                         f"than the {MAX_LEVELS} a column can show: left out")
            continue
        out[name] = (np.asarray(cat.codes, dtype=np.intp), [str(c) for c in cat.categories])
    return out, notes


def _groups_from(data: Any, key: str, asked: bool) -> tuple[
        str, tuple[npt.NDArray[np.intp], list[str]]] | None:
    """Groups from a text file of labels (one per cell), named by the file's name without
    its suffix; None when ``key`` is no file."""
    p = pathlib.Path(key)
    if not (asked and p.is_file()):
        return None
    from corvane.report.run import _read_labels

    labels = _read_labels(p, data.shape[0])
    cat = pd.Categorical(np.asarray(labels, dtype=object))
    name = p.stem or p.name
    while name in data.obs.columns:
        name += "_"
    return name, (np.asarray(cat.codes, dtype=np.intp), [str(c) for c in cat.categories])


def text_listing(names: Sequence[str]) -> str:
    return ", ".join(names) or "none"
