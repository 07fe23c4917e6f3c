"""Out-of-core statistics: a matrix read in chunks, with exactly the bits of one in-memory call.

A cell-major (CSR) matrix is read in consecutive row chunks, twice: pass 1 adds every chunk to
running per-gene sums and counts, per-group sums, sums of squares and counts, and a two-group
comparison's sums; pass 2 adds the squared deviations from the means pass 1 found. The kernels
continue the same running sums from chunk to chunk, so the results are bit for bit those of
:func:`corvane.gene_stats`, :func:`corvane.group_stats` and :func:`corvane.compare_groups` on the
whole matrix. A gene-major (CSC) matrix is read once, in column chunks that each hold whole
genes; a dense matrix is read in row chunks. A file is read ahead: the next chunk comes off
the disk on a reader thread, straight into one of a few buffers allocated once per call, while
the kernels (which release the interpreter lock) work on the current one. ``memory_budget``
bounds what the call adds to the process: the outputs, the offsets and the buffers in flight
(chunks of a size HDF5 reads at its full rate; a smaller budget keeps fewer in flight).

Sources: an ``.h5ad`` path, a backed AnnData (``anndata.read_h5ad(path, backed="r")``), or a
matrix in memory (CSR, CSC, dense), for which the chunks are views.
"""

from __future__ import annotations

import importlib
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

import _accel

from . import _kernels
from ._inputs import (
    Codes,
    GroupsLike,
    check_csc_rows,
    check_flag,
    check_positive,
    check_threads,
    group_codes,
    is_on_disk,
    keeps_thread_setting,
    one_nan,
    pair_membership,
    resolve,
    sparse_input,
)
from ._inputs import h5ad_encoding as h5ad_encoding
from ._inputs import is_backed as is_backed
from ._inputs import is_path as is_path
from ._inputs import open_h5ad as open_h5ad
from ._levels import value_kind
from ._results import GeneStats, GroupComparison, GroupStats

__all__ = ["ChunkProgress", "StreamStats", "ValueRange", "CellQC", "DEFAULT_MEMORY_BUDGET",
           "cell_sums", "cell_qc", "check_layout", "h5ad_encoding", "stream_stats", "value_kind",
           "ValueScan", "scan_values", "row_chunks", "sample_values"]
# The disk helpers (h5ad_encoding, is_backed, is_path, open_h5ad, is_on_disk) live with the
# other input handling in _inputs; they stay importable from here, where they were first.


# What a streamed call may add to the process when neither chunk_size nor memory_budget is
# given: small against any machine's memory, room for the outputs and a few chunks in flight.
DEFAULT_MEMORY_BUDGET = 256 * 2**20

# Bytes of a chunk read from a file (values, indices and offsets) when the budget has room:
# HDF5 reads chunks of this size at its full rate (benchmarks/h5_read_rate.py --sweep), and
# the first read and the last computation, which nothing overlaps, stay short.
CHUNK_BYTES = 32 * 2**20
# Below this, reading ahead into a second buffer costs more in HDF5's per-read overheads than
# it wins by overlapping: a budget this tight reads one chunk at a time into one buffer.
MIN_AHEAD_BYTES = 8 * 2**20
# Buffers in flight at most: one the kernels work on and two read ahead, which absorb a slow
# read; more would only hold memory.
MAX_BUFFERS = 3
# The number of buffers, when set (tests pin it); None chooses from the budget.
BUFFERS: int | None = None
# What the budget leaves for the interpreter's own growth during a call (HDF5's metadata, the
# reader thread, the kernels' and the value range's small temporaries).
_SLACK_BYTES = 4 * 2**20


class ChunkProgress(NamedTuple):
    """Where a streamed computation stands, passed to ``progress`` after every chunk."""

    pass_index: int  # 1-based
    n_passes: int
    done: int  # chunks finished in this pass
    total: int  # chunks per pass
    nbytes: int  # bytes of stored arrays read so far in this pass


class ValueRange(NamedTuple):
    """What the stored values are: their least and greatest (NaN when any is NaN, None when
    nothing is stored) and whether all are whole numbers (``floor(v) == v``)."""

    min: float | None
    max: float | None
    integers: bool


class StreamStats(NamedTuple):
    """What one streamed computation gives: each part is None when it was not asked for."""

    genes: GeneStats
    groups: GroupStats | None
    comparison: GroupComparison | None
    cell_sums: npt.NDArray[np.float64] | None = None
    values: ValueRange | None = None
    masked_sums: npt.NDArray[np.float64] | None = None  # per cell, over the genes of gene_mask


class _Slot(NamedTuple):
    """One reusable buffer: a chunk's values, indices and offsets (a dense block in ``data``)."""

    data: npt.NDArray[Any]
    indices: npt.NDArray[Any] | None
    indptr: npt.NDArray[np.int64] | None


class _Source:
    """A matrix readable in chunks along its major axis (rows for CSR and dense)."""

    fmt: str  # "csr", "csc" or "dense"
    shape: tuple[int, int]
    offsets: npt.NDArray[np.int64] | None  # major-axis offsets of a sparse source
    bytes_per_value: int

    def read(self, a: int, b: int, out: _Slot | None = None) -> tuple[Any, Any, Any]:
        """Arrays of major slots [a, b): (data, indices, indptr from 0), or a dense block;
        read into the front of ``out``'s arrays when given (views of them are returned)."""
        raise NotImplementedError


class _Memory(_Source):
    """A matrix in memory: its chunks are views, nothing is read or copied."""

    def __init__(self, M: Any):
        self.C, self.fmt = sparse_input(M)
        self.shape = (self.C.nrows, self.C.ncols)
        self.offsets = np.asarray(self.C.indptr, dtype=np.int64)
        self.bytes_per_value = self.C.data.dtype.itemsize + self.C.indices.dtype.itemsize

    def read(self, a: int, b: int, out: _Slot | None = None) -> tuple[Any, Any, Any]:
        assert self.offsets is not None
        p0, p1 = int(self.offsets[a]), int(self.offsets[b])
        return (self.C.data[p0:p1], self.C.indices[p0:p1], self.offsets[a:b + 1] - p0)


def _buffer_dtype(stored: Any, kernel_types: tuple[type, ...]) -> np.dtype[Any]:
    """The dtype a file's array is read into: one the kernels read in place when it has the
    stored values exactly (HDF5 converts the byte order as it reads), else the stored dtype
    (in native byte order), which the kernels convert as they would in memory."""
    dt: np.dtype[Any] = np.dtype(stored)
    for t in kernel_types:
        if dt.kind == np.dtype(t).kind and dt.itemsize == np.dtype(t).itemsize:
            return np.dtype(t)
    return dt.newbyteorder("=")


def _uncached(h5py: Any, group: Any, name: str) -> Any:
    """``group[name]`` opened without HDF5's chunk cache (8 MiB a dataset in HDF5 2): the
    stream reads each stretch of the file once, in long ranges, which a cache would only copy
    through, and the memory it held would count against the budget. (HDF5 shares one cache
    among the handles of a dataset open at once: one opened elsewhere first keeps its own.)"""
    if not isinstance(group, h5py.Group):
        return group[name]
    access = h5py.h5p.create(h5py.h5p.DATASET_ACCESS)
    access.set_chunk_cache(0, 0, 1.0)
    return h5py.Dataset(h5py.h5d.open(group.id, name.encode(), dapl=access))


class _H5(_Source):
    def __init__(self, element: Any, shape: Any):
        h5py: Any = importlib.import_module("h5py")
        if isinstance(element, h5py.Dataset):
            if len(element.shape) != 2:
                raise ValueError(f"X must be two-dimensional, got shape {element.shape}")
            self.shape = (int(element.shape[0]), int(element.shape[1]))
            self.fmt, self.ds = "dense", element
            self.direct = True
            self.offsets = None
            self.bytes_per_value = element.dtype.itemsize
            self.data_dtype = _buffer_dtype(element.dtype, (np.float32, np.float64))
            return
        encoding = h5ad_encoding(element)
        if encoding not in ("csr_matrix", "csc_matrix"):
            raise TypeError(f"X on disk must be a CSR or CSC matrix or a dense array, got "
                            f"encoding {encoding!r}")
        self.fmt = encoding[:3]
        # read_direct into the buffers needs h5py's datasets (not, say, zarr's arrays); a
        # dataset handle opened before these would share its cache with them: none is kept
        self.direct = all(isinstance(element[k], h5py.Dataset) for k in ("data", "indices"))
        self.data = _uncached(h5py, element, "data")
        self.indices = _uncached(h5py, element, "indices")
        if self.data.dtype.kind not in "fiub":
            raise TypeError(f"X must hold real numbers, got dtype {self.data.dtype}")
        if self.indices.dtype.kind not in "iu":
            raise TypeError(f"X.indices must hold integers, got dtype {self.indices.dtype}")
        self.offsets = check_layout(element["indptr"], self.data.shape, self.indices.shape,
                                    shape, self.fmt)
        self.shape = (int(shape[0]), int(shape[1]))
        self.bytes_per_value = self.data.dtype.itemsize + self.indices.dtype.itemsize
        self.data_dtype = _buffer_dtype(self.data.dtype, (np.float32, np.float64))
        self.index_dtype = _buffer_dtype(self.indices.dtype, (np.int32, np.int64))

    def read(self, a: int, b: int, out: _Slot | None = None) -> tuple[Any, Any, Any]:
        if self.offsets is None:
            if out is None:
                return (self.ds[a:b], None, None)
            block = out.data[:b - a]
            if b > a:
                self.ds.read_direct(block, np.s_[a:b])
            return (block, None, None)
        p0, p1 = int(self.offsets[a]), int(self.offsets[b])
        if out is None:
            data, indices = self.data[p0:p1], self.indices[p0:p1]
            self._check_read(p0, p1, data.shape[0], indices.shape[0])
            return (data, indices, self.offsets[a:b + 1] - p0)
        self._check_read(p0, p1)
        assert out.indices is not None and out.indptr is not None
        data, indices, indptr = out.data[:p1 - p0], out.indices[:p1 - p0], out.indptr[:b - a + 1]
        if p1 > p0:  # HDF5 writes straight into the buffers, converting only the byte order
            try:
                self.data.read_direct(data, np.s_[p0:p1])
                self.indices.read_direct(indices, np.s_[p0:p1])
            except (TypeError, ValueError, OSError):
                self._check_read(p0, p1)  # shrunk between the check and the read
                raise
        np.subtract(self.offsets[a:b + 1], p0, out=indptr)
        return (data, indices, indptr)

    def _check_read(self, p0: int, p1: int, got_data: int | None = None,
                    got_indices: int | None = None) -> None:
        """Raises when entries [p0, p1) are not all there (counts read, or the datasets'
        present lengths): the file shrank (or was replaced) since it was opened."""
        got = (max(min(int(self.data.shape[0]), p1) - p0, 0) if got_data is None else got_data,
               max(min(int(self.indices.shape[0]), p1) - p0, 0) if got_indices is None
               else got_indices)
        if got != (p1 - p0, p1 - p0):
            raise ValueError(f"X.data and X.indices must hold entries {p0} to {p1}, but "
                             f"{got[0]} and {got[1]} were read: the file "
                             f"changed while it was read, or it is damaged")


def check_layout(indptr: Any, data_shape: Any, indices_shape: Any, shape: Any,
                 fmt: str) -> npt.NDArray[np.int64]:
    """The offsets of a CSR/CSC matrix stored in a file, checked against its shape and its
    arrays before anything is computed: ``shape`` two sizes of at least 0, ``indptr`` one entry
    per row (column for CSC) and one more, from 0, never decreasing, up to exactly the number
    of stored entries, which ``data`` and ``indices`` both hold. Reads only ``indptr``; the
    index values are checked by the kernels as they read them. Raises ValueError."""
    try:
        dims = [int(n) for n in shape]
    except (TypeError, ValueError, OverflowError):
        raise ValueError(f"X's shape must be two sizes, got {shape!r}") from None
    if len(dims) != 2 or min(dims) < 0:
        raise ValueError(f"X's shape must be two sizes of at least 0, got {tuple(dims)}")
    if len(data_shape) != 1 or len(indices_shape) != 1:
        raise ValueError(f"X.data and X.indices must be one-dimensional, got shapes "
                         f"{tuple(data_shape)} and {tuple(indices_shape)}")
    nstored = int(data_shape[0])
    if int(indices_shape[0]) != nstored:
        raise ValueError(f"X.data and X.indices differ in length ({nstored} vs "
                         f"{int(indices_shape[0])})")
    major = dims[1] if fmt == "csc" else dims[0]
    what = "column" if fmt == "csc" else "row"
    n = getattr(indptr, "shape", (len(indptr),))
    if len(n) != 1 or int(n[0]) != major + 1:
        raise ValueError(f"X.indptr must have {major + 1} entries (one per {what} of shape "
                         f"{tuple(dims)}, and one more), got {tuple(int(k) for k in n)}")
    dtype = np.dtype(getattr(indptr, "dtype", np.int64))
    if dtype.kind not in "iu":
        raise ValueError(f"X.indptr must hold integers, got dtype {dtype}")
    offsets = np.asarray(indptr[...] if hasattr(indptr, "shape") else indptr, dtype=np.int64)
    if offsets[0] != 0:
        raise ValueError(f"X.indptr must start at 0, got {offsets[0]}")
    down = np.flatnonzero(offsets[1:] < offsets[:-1])
    if down.size:
        k = int(down[0])
        raise ValueError(f"X.indptr must never decrease, but indptr[{k}] = {offsets[k]} > "
                         f"indptr[{k + 1}] = {offsets[k + 1]}")
    if offsets[-1] != nstored:
        raise ValueError(f"X.indptr must end at the {nstored} stored entries of X.data and "
                         f"X.indices, got indptr[-1] = {offsets[-1]}")
    return offsets


def _source(M: object, r: Any = None) -> _Source:
    if is_on_disk(M):
        element: Any = getattr(M, "group", M)
        shape: Any = getattr(element, "attrs", {}).get("shape", getattr(M, "shape"))
        src = _H5(element, shape)
        # a matrix's shape attribute that disagrees with obs and var would drop cells or
        # invent genes
        adata = None if r is None else r.adata
        if adata is not None:
            want = len(r.gene_names) if r.gene_names is not None else adata.n_vars
            if src.shape != (adata.n_obs, want):
                raise ValueError(f"X's shape {src.shape} does not match the {adata.n_obs} "
                                 f"cells of obs and the {want} genes of var")
        return src
    return _Memory(M)


class _Plan(NamedTuple):
    """How a source is read: chunk boundaries along the major axis and buffers in flight
    (0 for a matrix in memory, whose chunks are views)."""

    cuts: list[int]
    buffers: int


def _plan(src: _Source, chunk_size: int | None, memory_budget: int | None,
          fixed: int) -> _Plan:
    """Chunks and buffers for a call that holds ``fixed`` bytes besides its buffers (outputs,
    offsets): with a budget, the buffers fill what the budget leaves, in chunks of about
    ``CHUNK_BYTES`` (fewer buffers, then smaller chunks, when it leaves less)."""
    nmajor = src.shape[1] if src.fmt == "csc" else src.shape[0]
    on_disk = isinstance(src, _H5)
    buffers = 0 if not on_disk else 2 if BUFFERS is None else BUFFERS
    if chunk_size is not None:
        return _Plan([*range(0, nmajor, chunk_size), nmajor] if nmajor else [0], buffers)
    budget = DEFAULT_MEMORY_BUDGET if memory_budget is None else memory_budget
    if not on_disk:  # views: the budget only sizes the kernels' calls
        per = budget
    else:
        room = max(budget - fixed - _SLACK_BYTES, 0)
        if BUFFERS is None:
            buffers = min(MAX_BUFFERS, room // CHUNK_BYTES)
            if buffers < 2:
                buffers = 2 if room // 2 >= MIN_AHEAD_BYTES else 1
        per = min(room // buffers, CHUNK_BYTES) if BUFFERS is None else room // buffers
    per = max(per, 1)
    if src.offsets is None:  # dense rows: a block, and its stored form made from it
        stored = src.shape[1] * src.bytes_per_value
        per_row = max(stored + (_DENSE_CSR_FACTOR * stored) // max(buffers, 1), 1)
        step = max(per // per_row, 1)
        return _Plan([*range(0, nmajor, step), nmajor] if nmajor else [0], buffers)
    # A chunk's bytes: its values and indices, and its offsets (8 bytes per slot and one).
    extent = src.offsets * src.bytes_per_value
    extent += np.arange(0, 8 * (nmajor + 1), 8, dtype=np.int64)
    cuts = [0]
    while cuts[-1] < nmajor:
        a = cuts[-1]
        # The last slot whose end stays within the chunk's bytes, but at least one slot.
        b = int(np.searchsorted(extent, extent[a] + per - 8, side="right")) - 1
        cuts.append(min(max(b, a + 1), nmajor))
    return _Plan(cuts, buffers)


# A dense block's stored form (values, int64 indices) and SciPy's temporaries making it, in
# bytes per byte of the block, all made once per chunk and freed before the next.
_DENSE_CSR_FACTOR = 4


class _Ring:
    """The buffers of a file's chunks, allocated once per call and reused: chunk i is read
    into buffer i % n. :func:`_chunks` reads a chunk into a buffer only once the caller is
    done with the chunk that buffer held."""

    def __init__(self, src: _Source, cuts: list[int], n: int):
        self.slots: list[_Slot] = []
        if not isinstance(src, _H5) or not src.direct or n < 1 or len(cuts) < 2:
            return
        spans = np.diff(np.asarray(cuts, dtype=np.int64))
        rows = int(spans.max())
        if src.offsets is None:
            self.slots = [_Slot(np.empty((rows, src.shape[1]), src.data_dtype), None, None)
                          for _ in range(n)]
            return
        ends = src.offsets[np.asarray(cuts, dtype=np.int64)]
        values = int(np.diff(ends).max())
        # np.empty maps pages as they are first written: a buffer costs what its chunks use
        self.slots = [_Slot(np.empty(values, src.data_dtype), np.empty(values, src.index_dtype),
                            np.empty(rows + 1, np.int64)) for _ in range(n)]

    def slot(self, k: int) -> _Slot | None:
        return self.slots[k] if self.slots else None


@dataclass
class _Totals:
    """Running accumulators of pass 1 and pass 2."""

    sums: npt.NDArray[np.float64]
    nnz: npt.NDArray[np.int64]
    sq_dev: npt.NDArray[np.float64]
    groups: tuple[Any, Any, Any] | None
    pair: tuple[Any, Any, Any] | None
    cells: npt.NDArray[np.float64] | None  # per-cell sums of the values as stored
    values: _Scan | None  # what the stored values are
    mask: npt.NDArray[np.bool_] | None = None  # genes whose values masked_sums adds per cell
    masked: npt.NDArray[np.float64] | None = None


def _add_cell_sums(out: npt.NDArray[np.float64], data: npt.NDArray[Any],
                   indices: npt.NDArray[Any], indptr: npt.NDArray[Any], ngenes: int,
                   threads: int) -> None:
    """Adds each row's values of a CSR chunk to ``out`` (one slot per row of the chunk), one
    value after another in storage order, in float64: a cell's sum has the same bits however
    the rows were cut into chunks. The chunk's arrays, read as a genes x cells CSC matrix, are
    what the column group-sum kernel reads: with every gene in one group, its per-column sum
    is the cell's sum, added in storage order."""
    one_group = np.zeros(ngenes, dtype=np.int32)
    sums, _, _ = _accel.col_sum_by_group(data, indptr, indices, ngenes, out.size, one_group, 1,
                                         n_threads=threads)
    out += sums[0]


def _add_cell_sums_by_gene(out: npt.NDArray[np.float64], data: npt.NDArray[Any],
                           indices: npt.NDArray[Any]) -> None:
    """The same for a chunk of whole genes (CSC): column after column, so each cell's values
    are still added one after another in gene order (``np.add.at`` adds in order)."""
    np.add.at(out, indices, data)


def cell_sums(X: Any, *, chunk_size: int | None = None, memory_budget: int | None = None,
              layer: str | None = None, use_raw: bool = False) -> npt.NDArray[np.float64]:
    """Each cell's sum of its stored values, as stored (no ``log1p``), in float64.

    The values of a cell are added one after another in gene order, whatever the layout and
    the chunks, so the sums have the bits of ``stream_stats(..., cell_sums=True)``: a run
    that streams a file and one that holds the matrix in memory agree exactly.

    Parameters
    ----------
    X : str or os.PathLike (an ``.h5ad`` file), AnnData (backed or not), or a matrix
        Cells x genes, read in chunks as by :func:`stream_stats` (one pass).
    chunk_size, memory_budget, layer, use_raw
        As in :func:`stream_stats`.

    Returns
    -------
    numpy.ndarray
        float64, one sum per cell; a cell that stores nothing sums to 0.
    """
    chunk_size = _optional_positive(chunk_size, "chunk_size")
    memory_budget = _optional_positive(memory_budget, "memory_budget")
    r = resolve(X, layer, use_raw)
    src = _source(r.matrix, r)
    threads = check_threads(None)
    out = np.zeros(src.shape[0])
    plan = _plan(src, chunk_size, memory_budget, _fixed_bytes(src, out))
    make = _csc_chunk if src.fmt == "csc" else _csr_chunk
    for a, b, chunk in _read(src, plan, _Ring(src, plan.cuts, plan.buffers), make):
        if src.fmt == "csc":
            data, indices, indptr = chunk
            _add_cell_sums_by_gene(out, data, indices)
        else:
            data, indices, indptr, _ = chunk
            _add_cell_sums(out[a:b], data, indices, indptr, src.shape[1], threads)
    one_nan(out)
    return out


class CellQC(NamedTuple):
    """Per-cell quality figures of :func:`cell_qc`."""

    sums: npt.NDArray[np.float64]  # each cell's sum, the bits of cell_sums
    detected: npt.NDArray[np.int64]  # stored non-zero values per cell
    masked_sums: npt.NDArray[np.float64]  # each cell's sum over the genes of gene_mask


def cell_qc(X: Any, gene_mask: npt.ArrayLike, *, memory_budget: int | None = None,
            n_threads: int | None = None,
            progress: Callable[[ChunkProgress], None] | None = None) -> CellQC:
    """Each cell's sum (as :func:`cell_sums`), number of stored non-zero values and sum over
    the genes of ``gene_mask`` (mitochondrial genes, say), in one pass over ``X`` (a path, a
    backed AnnData or a matrix, as for :func:`stream_stats`)."""
    src = _source(resolve(X, None, False).matrix)
    threads = check_threads(n_threads)
    nrows, ngenes = src.shape
    mask = np.asarray(gene_mask, dtype=bool)
    if mask.shape != (ngenes,):
        raise ValueError(f"gene_mask must have one entry per gene ({ngenes}), got {mask.shape}")
    sums, masked = np.zeros(nrows), np.zeros(nrows)
    detected = np.zeros(nrows, dtype=np.int64)
    codes = _mask_codes(mask)
    cuts = _plan(src, None, _optional_positive(memory_budget, "memory_budget"),
                 _fixed_bytes(src, sums, masked, detected)).cuts
    nbytes = 0
    for i, (a, b) in enumerate(zip(cuts[:-1], cuts[1:])):
        if src.fmt == "csc":
            data, indices, indptr = _csc_chunk(src, a, b)  # its cell indices checked
            _add_cell_sums_by_gene(sums, data, indices)
            nz = np.asarray(data) != 0
            detected += np.bincount(indices[nz], minlength=nrows)
            _add_masked_by_gene(masked, data, indices, indptr, mask[a:b])
            n = int(data.nbytes + indices.nbytes + indptr.nbytes)
        else:
            data, indices, indptr, n = _csr_chunk(src, a, b)
            # the masked sums' kernel checks the indices; the row scan needs none
            _add_masked(masked[a:b], data, indices, indptr, codes, threads)
            _kernels.csr_row_scan(data, indptr, sums[a:b], detected[a:b], n_threads=threads)
        nbytes += n
        _report(progress, 1, 1, i + 1, len(cuts) - 1, nbytes)
    return CellQC(sums, detected, masked)


def _add_masked(out: npt.NDArray[np.float64], data: npt.NDArray[Any], indices: npt.NDArray[Any],
                indptr: npt.NDArray[Any], codes: npt.NDArray[np.int32], threads: int) -> None:
    """Adds each row's values on the genes of a mask of a CSR chunk to ``out``, in storage
    order: the bits of :func:`cell_qc` however the rows were cut into chunks. ``codes`` is
    the mask as group codes per gene (0 in it, -1 not): read as a genes x cells CSC matrix,
    the chunk's per-column sums over group 0 are the cells' sums over the mask (the indices
    checked as they are read), with no temporaries the size of the chunk."""
    sums, _, _ = _accel.col_sum_by_group(data, indptr, indices, codes.size, out.size, codes, 1,
                                         n_threads=threads)
    out += sums[0]


def _mask_codes(mask: npt.NDArray[np.bool_]) -> npt.NDArray[np.int32]:
    return np.where(mask, 0, -1).astype(np.int32)


def _add_masked_by_gene(out: npt.NDArray[np.float64], data: npt.NDArray[Any],
                        indices: npt.NDArray[Any], indptr: npt.NDArray[Any],
                        mask: npt.NDArray[np.bool_]) -> None:
    """The same for a chunk of whole genes (CSC), ``mask`` the chunk's genes."""
    on = np.repeat(mask, np.diff(indptr))
    out += np.bincount(indices[on], weights=data[on], minlength=out.size)


def _scaled(data: npt.NDArray[Any], factor: npt.NDArray[Any] | None,
            lognorm: bool) -> tuple[npt.NDArray[Any], bool]:
    """A chunk's values times each value's cell factor (``factor``, one per stored value): what
    a matrix scaled in place by ``corvane.pp.normalize_total`` holds, bit for bit (float32 for
    integer values). Returns the values and the lognorm the kernels apply: the kernels' own
    log1p (the C library's bits), never NumPy's, whose last bits follow the CPU."""
    if factor is None:
        return data, lognorm
    # as the loaded matrix holds them: float64 stays, anything else (half floats, other
    # byte orders, integers) becomes native float32
    wide = data.dtype.kind == "f" and data.dtype.itemsize == 8
    dtype = np.dtype(np.float64) if wide else np.dtype(np.float32)
    values = np.array(data, dtype=dtype)
    np.multiply(values, factor.astype(dtype, copy=False), out=values)
    return values, lognorm


@keeps_thread_setting
def stream_stats(X: Any, groups: GroupsLike | None = None, *, in_a: Any = None,
                 in_b: Any = None, subsample: int | None = None, seed: Any = None,
                 lognorm: bool = False, chunk_size: int | None = None,
                 memory_budget: int | None = None, n_threads: int | None = None,
                 progress: Callable[[ChunkProgress], None] | None = None,
                 layer: str | None = None, use_raw: bool = False, cell_sums: bool = False,
                 values: bool = False, cell_scale: npt.ArrayLike | None = None,
                 gene_mask: npt.ArrayLike | None = None, variances: bool = True) -> StreamStats:
    """Gene statistics, group sums and a two-group comparison in as few passes as possible.

    Parameters
    ----------
    X : str or os.PathLike (an ``.h5ad`` file), AnnData (backed or not), or a matrix
        Cells x genes. On disk, CSR is read in row chunks over two passes and CSC in column
        chunks over one; in memory the chunks are views of the arrays.
    groups : optional
        The group of every cell, as in :func:`corvane.group_stats` (with an AnnData or a path,
        a string names an ``obs`` column).
    in_a, in_b : optional
        The two groups of cells to compare (boolean masks or cell indices, or boolean ``obs``
        columns), as in :func:`corvane.compare_groups`.
    subsample, seed : optional
        As in :func:`corvane.compare_groups`: at most ``subsample`` cells of each group, drawn
        with ``seed``; the same seed draws the same cells as there.
    lognorm : bool, default False
        Statistics of ``log1p`` of the stored values, for all three parts.
    chunk_size : int, optional
        Rows (columns for CSC) per chunk. Default: chunks of about ``memory_budget`` bytes.
    memory_budget : int, optional
        Bytes the call may add to the process (default ``DEFAULT_MEMORY_BUDGET``, 256 MiB):
        its outputs and, for a file, the offsets it reads whole and the buffers its chunks are
        read into, up to three in flight, of about ``CHUNK_BYTES`` each (one when the budget
        leaves little room; a single slot larger than that is still read whole). In memory
        the chunks are views and the budget only sizes them.
    n_threads : int, optional
        OpenMP threads, as in :func:`corvane.gene_stats`.
    progress : callable, optional
        Called with a :class:`ChunkProgress` after every chunk.
    layer, use_raw
        With an AnnData or a path, which matrix to use.
    cell_sums : bool, default False
        Also each cell's sum of its stored values as stored (before any ``log1p``), in
        float64, added one after another in gene order (as :func:`cell_sums` gives), from the
        chunks of the first pass.
    values : bool, default False
        Also the :class:`ValueRange` of the stored values (least, greatest, all whole), from
        the first pass: what a caller needs to tell counts from other values after the fact.
    cell_scale : array of float, optional
        Multiply every cell's stored values by its factor first (depth normalisation: the
        target total over :func:`cell_sums`), in the values' float type (float32 for integer
        values), then take ``log1p`` when ``lognorm``: the bits of the in-memory functions with
        ``lognorm`` on a matrix scaled in place by ``corvane.pp.normalize_total``.
        ``cell_sums`` and ``values`` still describe the stored values.
    gene_mask : array of bool, optional
        Also each cell's sum over the genes of the mask (mitochondrial genes, say) of its
        stored values, from the first pass: the bits of :func:`cell_qc`'s ``masked_sums``.
    variances : bool, default True
        False: a cell-major matrix is read once, for the sums alone (its genes' variances
        are then NaN): for group sums and a comparison once the gene statistics are known.

    Returns
    -------
    StreamStats
        ``(genes, groups, comparison, cell_sums, values)``: the first three bit for bit what
        :func:`corvane.gene_stats`, :func:`corvane.group_stats` and
        :func:`corvane.compare_groups` (same ``lognorm``, ``subsample`` and ``seed``) give on
        the whole matrix; the last two None unless asked for.
    """
    lognorm = check_flag(lognorm, "lognorm")
    threads = check_threads(n_threads)
    chunk_size = _optional_positive(chunk_size, "chunk_size")
    memory_budget = _optional_positive(memory_budget, "memory_budget")
    cell_sums = check_flag(cell_sums, "cell_sums")
    values = check_flag(values, "values")
    if (in_a is None) != (in_b is None):
        raise TypeError("give both in_a and in_b, or neither")
    if in_a is None and (subsample is not None or seed is not None):
        raise TypeError("subsample and seed draw the cells of in_a and in_b; give both")
    r = resolve(X, layer, use_raw)
    src = _source(r.matrix, r)
    nrows, ngenes = src.shape
    scale = None if cell_scale is None else np.asarray(cell_scale, dtype=np.float64)
    if scale is not None and scale.shape != (nrows,):
        raise ValueError(f"cell_scale must have one factor per cell ({nrows}), got "
                         f"{scale.shape}")
    codes: Codes | None = None if groups is None else group_codes(groups, nrows, r.adata)
    pair = (None if in_a is None else
            pair_membership(in_a, in_b, nrows, r.adata, subsample, seed))
    mask = None if gene_mask is None else np.asarray(gene_mask, dtype=bool)
    if mask is not None and mask.shape != (ngenes,):
        raise ValueError(f"gene_mask must have one entry per gene ({ngenes}), got {mask.shape}")

    def zeros3(k: int) -> tuple[Any, Any, Any]:
        return (np.zeros((k, ngenes)), np.zeros((k, ngenes)), np.zeros((k, ngenes)))

    t = _Totals(np.zeros(ngenes), np.zeros(ngenes, dtype=np.int64), np.zeros(ngenes),
                None if codes is None else zeros3(len(codes.labels)),
                None if pair is None else zeros3(2), np.zeros(nrows) if cell_sums else None,
                _Scan() if values else None, mask,
                None if mask is None else np.zeros(nrows))
    held = [t.sums, t.nnz, t.sq_dev, *(t.groups or ()), *(t.pair or ()),
            *(() if t.cells is None else (t.cells,)), *(() if codes is None else (codes.codes,)),
            *(() if pair is None else (pair,)), *(() if t.masked is None else (t.masked,)),
            *(() if scale is None else (scale,))]
    # and the mean and variance made at the end
    plan = _plan(src, chunk_size, memory_budget, _fixed_bytes(src, *held) + 2 * t.sums.nbytes)
    if src.fmt == "csc":
        mean, var = _csc_pass(src, plan, t, codes, pair, lognorm, threads, progress, scale)
    else:
        mean, var = _csr_passes(src, plan, t, codes, pair, lognorm, threads, progress, scale,
                                check_flag(variances, "variances"))
    genes = GeneStats(mean, var, t.nnz)
    gs = None
    if codes is not None and t.groups is not None:
        gs = GroupStats(*t.groups, codes.n_cells, codes.labels)
    comparison = None
    if pair is not None and t.pair is not None:
        n_a, n_b = int(np.count_nonzero(pair == 0)), int(np.count_nonzero(pair == 1))
        # As the comparison kernel: one reciprocal per group, an empty group has means 0.
        mean_a = (1.0 / max(n_a, 1)) * t.pair[0][0]
        mean_b = (1.0 / max(n_b, 1)) * t.pair[0][1]
        with np.errstate(invalid="ignore"):  # inf - inf is NaN, as in the kernel
            comparison = GroupComparison(mean_a, mean_b, mean_a - mean_b, n_a, n_b)
    one_nan(mean, var, *(() if gs is None else (gs.sum, gs.sumsq)),
            *(() if comparison is None else comparison[:3]),
            *(() if t.cells is None else (t.cells,)))
    return StreamStats(genes, gs, comparison, t.cells,
                       None if t.values is None else t.values.range(), t.masked)


def _optional_positive(value: object, name: str) -> int | None:
    return None if value is None else check_positive(value, name, optional=True)


def _fixed_bytes(src: _Source, *held: npt.NDArray[Any]) -> int:
    """Bytes a call holds besides its buffers: ``held`` (outputs, accumulators, codes) and a
    file's offsets, read whole when it was opened."""
    offsets = src.offsets.nbytes if isinstance(src, _H5) and src.offsets is not None else 0
    return offsets + sum(int(a.nbytes) for a in held)


def _read(src: _Source, plan: _Plan, ring: _Ring,
          make: Callable[[_Source, int, int, _Slot | None], Any]) -> Iterator[tuple[int, int, Any]]:
    """One pass over ``src``: ``(a, b, make(src, a, b, buffer))`` for each chunk of ``plan``."""
    def read(a: int, b: int, k: int) -> Any:
        return make(src, a, b, ring.slot(k))

    return _chunks(read, plan.cuts, plan.buffers)


def _chunks(read: Callable[[int, int, int], Any], cuts: list[int],
            buffers: int) -> Iterator[tuple[int, int, Any]]:
    """``(a, b, read(a, b, k))`` for each chunk [a, b) of ``cuts``, in order, where chunk i is
    read into buffer ``k = i % buffers``.

    With two buffers or more, the chunks after chunk i are read on a reader thread while the
    caller works on chunk i, up to ``buffers - 1`` ahead. Chunk j goes into the buffer chunk
    j - buffers had, so it is read only once the caller has asked for a later chunk than that:
    nothing the caller (or a kernel it called) still reads is written over. A read that raises
    raises here, when the caller asks for that chunk, as a plain read would; when the caller
    stops early (an error of its own, Ctrl-C), reads not yet begun are dropped, the one in
    flight is waited for and the thread is gone before the exception goes on.
    """
    spans = list(zip(cuts[:-1], cuts[1:]))
    if buffers < 2 or len(spans) < 2:
        for a, b in spans:
            yield a, b, read(a, b, 0)
        return
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="corvane-read") as pool:
        pending: deque[Future[Any]] = deque()
        try:
            nxt = 0
            for i, (a, b) in enumerate(spans):
                # The caller asked for chunk i, so it is done with chunk i - 1 and its buffer.
                while nxt < len(spans) and nxt < i + buffers:
                    pending.append(pool.submit(read, *spans[nxt], nxt % buffers))
                    nxt += 1
                chunk = pending.popleft().result()
                yield a, b, chunk
                del chunk  # the caller is done with it
        finally:
            for f in pending:
                f.cancel()


def _report(progress: Callable[[ChunkProgress], None] | None, pass_index: int, n_passes: int,
            done: int, total: int, nbytes: int) -> None:
    if progress is not None:
        progress(ChunkProgress(pass_index, n_passes, done, total, nbytes))


def _csr_chunk(src: _Source, a: int, b: int,
               out: _Slot | None = None) -> tuple[Any, Any, Any, int]:
    data, indices, indptr = src.read(a, b, out)
    if src.fmt == "dense":  # a dense block: its stored form, as the in-memory path makes it
        block = sp.csr_array(np.asarray(data))
        block.sum_duplicates()
        return block.data, block.indices, block.indptr, int(np.asarray(data).nbytes)
    return data, indices, indptr, int(data.nbytes + indices.nbytes + indptr.nbytes)


def _csc_chunk(src: _Source, a: int, b: int, out: _Slot | None = None) -> tuple[Any, Any, Any]:
    """Columns [a, b) of a CSC source, their row indices checked as the CSR kernels check
    column indices (a file's need not be canonical, nor within its shape)."""
    data, indices, indptr = src.read(a, b, out)
    assert src.offsets is not None
    start = int(src.offsets[a])
    if len(data) != len(indices):
        raise ValueError(f"X: data and indices differ in length from position {start} on "
                         f"({len(data)} vs {len(indices)}; a truncated or damaged file?)")
    check_csc_rows(indices, indptr, src.shape[0], "X", start)
    return data, indices, indptr


def _csr_passes(src: _Source, plan: _Plan, t: _Totals, codes: Codes | None,
                pair: npt.NDArray[np.int32] | None, lognorm: bool, threads: int,
                progress: Callable[[ChunkProgress], None] | None,
                scale: npt.NDArray[np.float64] | None = None,
                variances: bool = True) -> tuple[Any, Any]:
    nrows, ngenes = src.shape
    total = len(plan.cuts) - 1
    ring = _Ring(src, plan.cuts, plan.buffers)  # both passes read into the same buffers
    mask_codes = None if t.mask is None else _mask_codes(t.mask)
    # per-row scratch of the row scan: sums (when the cells' are not kept) and counts
    most = int(np.diff(np.asarray(plan.cuts)).max()) if len(plan.cuts) > 1 else 0
    row_sums, row_counts = np.empty(most), np.empty(most, dtype=np.int64)
    n_passes = 2 if variances else 1
    nbytes = 0

    def factor(a: int, b: int, indptr: Any) -> Any:
        return None if scale is None else np.repeat(scale[a:b], np.diff(indptr))

    for i, (a, b, (stored, indices, indptr, n)) in enumerate(_read(src, plan, ring, _csr_chunk)):
        data, log = _scaled(stored, factor(a, b, indptr), lognorm)
        _kernels.csr_gene_sums(data, indices, indptr, ngenes, t.sums, t.nnz, lognorm=log,
                               n_threads=threads)
        if codes is not None:
            _kernels.csr_sum_by_group(data, indices, indptr, ngenes, codes.codes[a:b],
                                      len(codes.labels), lognorm=log, n_threads=threads,
                                      out=t.groups)
        if pair is not None:
            _kernels.csr_sum_by_group(data, indices, indptr, ngenes, pair[a:b], 2,
                                      lognorm=log, n_threads=threads, out=t.pair)
        if t.cells is not None or t.values is not None:
            # each row's sum in storage order and what the values are, in one sweep (the
            # indices were checked by the kernels above)
            sums = t.cells[a:b] if t.cells is not None else row_sums[:b - a]
            found = _kernels.csr_row_scan(stored, indptr, sums, row_counts[:b - a],
                                          n_threads=threads)
            if t.values is not None:
                t.values.add(found)
        if t.masked is not None and mask_codes is not None:
            _add_masked(t.masked[a:b], stored, indices, indptr, mask_codes, threads)
        nbytes += n
        _report(progress, 1, n_passes, i + 1, total, nbytes)
    # The column kernel's finishing steps: mean = sum / nrows, then the exact two-pass variance.
    mean = _kernels.finish_mean(t.sums, nrows)
    if not variances:
        return mean, np.full(ngenes, np.nan)
    nbytes = 0
    for i, (a, b, (stored, indices, indptr, n)) in enumerate(_read(src, plan, ring, _csr_chunk)):
        data, log = _scaled(stored, factor(a, b, indptr), lognorm)
        _kernels.csr_gene_sq_dev(data, indices, indptr, ngenes, mean, t.sq_dev, lognorm=log,
                                 n_threads=threads)
        nbytes += n
        _report(progress, 2, 2, i + 1, total, nbytes)
    var = _kernels.finish_var(mean, t.nnz, t.sq_dev, nrows)
    return mean, var


def _csc_pass(src: _Source, plan: _Plan, t: _Totals, codes: Codes | None,
              pair: npt.NDArray[np.int32] | None, lognorm: bool, threads: int,
              progress: Callable[[ChunkProgress], None] | None,
              scale: npt.NDArray[np.float64] | None = None) -> tuple[Any, Any]:
    nrows, ngenes = src.shape
    mean, var = np.zeros(ngenes), np.zeros(ngenes)
    total = len(plan.cuts) - 1
    nbytes = 0
    chunks = _read(src, plan, _Ring(src, plan.cuts, plan.buffers), _csc_chunk)
    for i, (c0, c1, (stored, indices, indptr)) in enumerate(chunks):
        data, lognorm_k = _scaled(stored, None if scale is None else scale[indices], lognorm)
        # Whole genes: each chunk's results are final.
        m, v, k = _accel.col_mean_var(data, indptr, nrows, n_threads=threads,
                                      lognorm=lognorm_k)
        mean[c0:c1], var[c0:c1], t.nnz[c0:c1] = m, v, k
        for acc, g, ng in ((t.groups, None if codes is None else codes.codes,
                            0 if codes is None else len(codes.labels)), (t.pair, pair, 2)):
            if acc is None or g is None:
                continue
            parts = _accel.col_sum_by_group(data, indptr, indices, nrows, c1 - c0, g, ng,
                                            lognorm=lognorm_k, n_threads=threads)
            for whole, part in zip(acc, parts):
                whole[:, c0:c1] = part
        if t.cells is not None:
            _add_cell_sums_by_gene(t.cells, stored, indices)
        if t.values is not None:
            t.values.add_values(stored)
        if t.masked is not None and t.mask is not None:
            _add_masked_by_gene(t.masked, stored, indices, indptr, t.mask[c0:c1])
        nbytes += int(stored.nbytes + indices.nbytes + indptr.nbytes)
        _report(progress, 1, 1, i + 1, total, nbytes)
    return mean, var


def chunk_reader(X: Any, chunk_size: int | None = None, memory_budget: int | None = None
                 ) -> tuple[Callable[[int, int], tuple[Any, Any, Any]], list[int], str]:
    """How :func:`stream_stats` reads ``X``: ``read(a, b)`` of the major slots [a, b) (rows
    for CSR and dense, columns for CSC), the chunk boundaries it cuts, and the layout
    (``"csr"``, ``"csc"`` or ``"dense"``). For benchmarks that time the reading alone: a file
    is read into one buffer, reused, so a chunk's arrays hold until the next ``read``."""
    r = resolve(X, None, False)
    src = _source(r.matrix, r)
    plan = _plan(src, chunk_size, memory_budget, _fixed_bytes(src))
    ring = _Ring(src, plan.cuts, 1)

    def read(a: int, b: int) -> tuple[Any, Any, Any]:
        return src.read(a, b, ring.slot(0))

    return read, plan.cuts, src.fmt


class ValueScan(NamedTuple):
    """What :func:`scan_values` finds in one read of the stored values."""

    kind: str  # value_kind's answer for the whole matrix: "counts", "scaled" or "other"
    values: ValueRange
    sums: npt.NDArray[np.float64]  # each cell's sum, the bits of cell_sums
    detected: npt.NDArray[np.int64]  # stored non-zero values per cell
    nbytes: int  # bytes of stored arrays read


class _Scan:
    """What the stored values read so far are (the kernel's value summary, chunk by chunk):
    the rule of :func:`value_kind` and the :class:`ValueRange` for all of them at the end."""

    def __init__(self) -> None:
        self.low, self.high = np.inf, -np.inf
        self.nan = self.inf = False
        self.whole = True
        self.count = 0

    def add(self, found: tuple[float, float, bool, bool, bool, int]) -> None:
        low, high, nan, inf, whole, count = found
        self.low, self.high = min(self.low, low), max(self.high, high)
        self.nan, self.inf = self.nan or nan, self.inf or inf
        self.whole = self.whole and whole
        self.count += count

    def add_values(self, data: npt.NDArray[Any]) -> None:
        """Values read in another layout than by cell (one "row" of them all)."""
        one, none = np.zeros(1), np.zeros(1, dtype=np.int64)
        self.add(_kernels.csr_row_scan(data, np.array([0, data.shape[0]]), one, none))

    def kind(self) -> str:
        # value_kind's order: NaN anywhere, then any value below zero, then whole and finite
        if self.count == 0 or self.nan:
            return "other"
        if self.low < 0:
            return "scaled"
        return "counts" if self.whole and not self.inf else "other"

    def range(self) -> ValueRange:
        if self.count == 0:
            return ValueRange(None, None, True)
        if self.nan:  # as data.min() gives it
            return ValueRange(float("nan"), float("nan"), False)
        return ValueRange(float(self.low), float(self.high), self.whole)


def scan_values(X: Any, *, memory_budget: int | None = None, n_threads: int | None = None,
                progress: Callable[[ChunkProgress], None] | None = None) -> ValueScan:
    """One read of the stored values: whether they are counts (the rule of
    :func:`value_kind`, applied to all of them), their range, and each cell's sum and number
    of stored non-zero values: all a depth normalisation needs to know before a streamed pass.
    A cell-major matrix is read without its column indices (``data`` and ``indptr`` only, the
    values into buffers reused from chunk to chunk, read ahead), in one sweep of a kernel: a
    cell's sum adds its values in storage order, whatever their genes. A gene-major or dense
    one is read whole."""
    r = resolve(X, None, False)
    src = _source(r.matrix, r)
    threads = check_threads(n_threads)
    nrows = src.shape[0]
    sums, detected = np.zeros(nrows), np.zeros(nrows, dtype=np.int64)
    scan = _Scan()
    nbytes = 0
    plan = _plan(src, None, _optional_positive(memory_budget, "memory_budget"),
                 _fixed_bytes(src, sums, detected))
    cuts = plan.cuts
    read: Callable[[int, int, int], Any]
    if src.fmt == "csr":
        buffers = _value_buffers(src, cuts, plan.buffers)

        def read(a: int, b: int, k: int) -> Any:
            data, indptr = _csr_values(src, a, b, buffers[k] if buffers else None)
            return data, None, indptr, int(data.nbytes + indptr.nbytes)
    elif src.fmt == "csc":
        def read(a: int, b: int, k: int) -> Any:
            data, indices, indptr = _csc_chunk(src, a, b)
            return data, indices, indptr, int(data.nbytes + indices.nbytes + indptr.nbytes)
    else:
        def read(a: int, b: int, k: int) -> Any:
            return _csr_chunk(src, a, b)

    for i, (a, b, (data, indices, indptr, n)) in enumerate(_chunks(read, cuts, plan.buffers)):
        if src.fmt == "csr":
            scan.add(_kernels.csr_row_scan(data, indptr, sums[a:b], detected[a:b],
                                           n_threads=threads))
        elif src.fmt == "csc":
            _add_cell_sums_by_gene(sums, data, indices)
            detected += np.bincount(indices[np.asarray(data) != 0], minlength=nrows)
            scan.add_values(data)
        else:
            _kernels.csr_row_scan(data, indptr, sums[a:b], detected[a:b], n_threads=threads)
            scan.add_values(data)
        nbytes += n
        _report(progress, 1, 1, i + 1, len(cuts) - 1, nbytes)
    one_nan(sums)
    return ValueScan(scan.kind(), scan.range(), sums, detected, nbytes)


def _value_buffers(src: _Source, cuts: list[int], n: int) -> list[npt.NDArray[Any]]:
    """Buffers for the values alone of a file's row chunks, allocated once per call (none for
    a matrix in memory, whose chunks are views)."""
    if not isinstance(src, _H5) or not src.direct or src.offsets is None or len(cuts) < 2:
        return []
    values = int(np.diff(src.offsets[np.asarray(cuts, dtype=np.int64)]).max())
    return [np.empty(values, src.data_dtype) for _ in range(max(n, 1))]


def _csr_values(src: _Source, a: int, b: int,
                out: npt.NDArray[Any] | None) -> tuple[npt.NDArray[Any], npt.NDArray[np.int64]]:
    """The stored values of rows [a, b) of a CSR source (read into the front of ``out`` when
    given) and their offsets from 0, without the column indices."""
    assert src.offsets is not None
    p0, p1 = int(src.offsets[a]), int(src.offsets[b])
    indptr = src.offsets[a:b + 1] - p0
    if not isinstance(src, _H5):
        return src.C.data[p0:p1], indptr  # type: ignore[attr-defined]
    if out is None:
        data = src.data[p0:p1]
    else:  # only what the dataset holds now: a file cut short reads short, and says so
        data = out[:max(min(int(src.data.shape[0]), p1) - p0, 0)]
        if data.shape[0]:
            src.data.read_direct(data, np.s_[p0:p0 + data.shape[0]])
    if data.shape[0] != p1 - p0:
        raise ValueError(f"X.data must hold entries {p0} to {p1}, but {data.shape[0]} were "
                         f"read: the file changed while it was read, or it is damaged")
    return data, indptr


def sample_values(X: Any, size: int = 1 << 16, stretches: int = 16) -> npt.NDArray[Any]:
    """About ``size`` of the stored values of ``X`` (a path, a backed AnnData or a matrix, as
    for :func:`stream_stats`), in ``stretches`` runs spread evenly from the first value to the
    last (the first and, with room for two runs, the last among them), reading nothing else:
    enough for :func:`value_kind` to tell, before any pass, that values are not counts (one
    value that is not a whole number settles it, wherever it is). That they are counts, only
    every value can tell. A dense matrix in a file gives runs of whole rows (at least one),
    zeros included."""
    r = resolve(X, None, False)
    src = _source(r.matrix, r)
    size = check_positive(size, "size")
    stretches = check_positive(stretches, "stretches")
    if src.offsets is None:  # dense: rows
        nrows, ncols = src.shape
        if nrows == 0 or ncols == 0:
            return np.zeros(0, src.data_dtype if isinstance(src, _H5) else np.float64)
        want = max(1, min(nrows, size // ncols))  # rows in all
        runs = min(stretches, want) if want < nrows else 1
        k = want // runs
        rows = [np.asarray(src.read(a, a + k)[0]).ravel()
                for a in np.unique(np.linspace(0, nrows - k, runs).astype(int))]
        return np.concatenate(rows)
    stored: Any = src.data if isinstance(src, _H5) else src.C.data  # type: ignore[attr-defined]
    n = int(src.offsets[-1])
    runs = min(stretches, size) if size < n else 1
    k = max(1, min(n, size // runs))
    starts = np.unique(np.linspace(0, max(n - k, 0), runs).astype(np.int64)) if n else ()
    parts = [np.asarray(stored[int(a):int(a) + k]) for a in starts]
    return np.concatenate(parts) if parts else np.asarray(stored[0:0])


def row_chunks(X: Any, *, memory_budget: int | None = None) -> Iterator[tuple[int, int, Any]]:
    """The rows of a cell-major (or dense) matrix in consecutive chunks of about
    ``memory_budget`` bytes, read ahead from a file: ``(a, b, (data, indices, indptr))`` for
    rows [a, b), indptr from 0 (a dense block in its stored CSR form)."""
    r = resolve(X, None, False)
    src = _source(r.matrix, r)
    if src.fmt == "csc":
        raise ValueError("row chunks of a gene-major (CSC) matrix would read it whole per chunk")
    plan = _plan(src, None, _optional_positive(memory_budget, "memory_budget"),
                 _fixed_bytes(src))
    # read fresh, not into reused buffers: the caller may keep a chunk
    for a, b, (data, indices, indptr, _) in _chunks(lambda a, b, _: _csr_chunk(src, a, b),
                                                    plan.cuts, plan.buffers):
        yield a, b, (data, indices, indptr)
