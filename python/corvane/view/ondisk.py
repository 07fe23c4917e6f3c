"""The viewer over a matrix left in its ``.h5ad`` file (larger than memory).

Coordinates and annotations are in memory; the matrix is read where it lies:

* a ranking reads the rows of its drawn cells only (a few thousand small reads), when the
  file stores X by cell (CSR). A file stored by gene (CSC) has no rows to read: each ranking
  then reads the whole matrix once, gene block by gene block, keeping the drawn cells' values;
* a gene's colouring reads one column: from the file itself when it stores X by gene,
  otherwise from a gene-major cache file written once, beside nothing the user owns: in
  ``$XDG_CACHE_HOME/corvane`` (``~/.cache/corvane``), named after the input's path, size and
  modification time, written to a temporary name and renamed into place when complete;
* a column's markers come from group sums streamed over the file
  (:func:`corvane.group_stats` on the backed matrix), once per column.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import struct
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.sparse as sp

import corvane
from corvane.view._files import replaced_whole

__all__ = ["OnDiskView", "open_on_disk", "cache_dir", "GeneCache"]

_MAGIC = b"corvane-gene-major\x00\x01"
_HEADER = struct.Struct("<20sqqq8s")  # magic, n_cells, n_genes, nnz, value dtype
_ALIGN = 64


def cache_dir() -> pathlib.Path:
    """``$XDG_CACHE_HOME/corvane``, or ``~/.cache/corvane``."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return pathlib.Path(base) / "corvane"


def _aligned(n: int) -> int:
    return -(-n // _ALIGN) * _ALIGN


@dataclass
class GeneCache:
    """A gene-major copy of a matrix in one file, read by memory mapping:
    header, then ``indptr`` (int64, n_genes + 1), ``indices`` (int32 cell positions) and the
    values, each starting on a 64-byte boundary."""

    path: pathlib.Path
    indptr: npt.NDArray[np.int64]
    indices: npt.NDArray[np.int32]
    data: npt.NDArray[Any]

    @classmethod
    def open(cls, path: pathlib.Path) -> GeneCache:
        with open(path, "rb") as f:
            magic, ncells, ngenes, nnz, kind = _HEADER.unpack(f.read(_HEADER.size))
        if magic != _MAGIC:
            raise OSError(f"{path} is not a gene-major cache file")
        dtype = np.dtype(kind.rstrip(b"\0").decode())
        at = _aligned(_HEADER.size)
        indptr = np.memmap(path, np.int64, "r", at, (ngenes + 1,))
        at = _aligned(at + indptr.nbytes)
        indices = np.memmap(path, np.int32, "r", at, (nnz,))
        at = _aligned(at + indices.nbytes)
        data = np.memmap(path, dtype, "r", at, (nnz,))
        if int(indptr[-1]) != nnz:
            raise OSError(f"{path} is incomplete")
        return cls(path, np.asarray(indptr), indices, data)

    def column(self, j: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        a, b = int(self.indptr[j]), int(self.indptr[j + 1])
        return self.indices[a:b], self.data[a:b]


def _cache_name(source: pathlib.Path, key: str) -> str:
    st = source.stat()
    ident = f"{source.resolve()}|{st.st_size}|{st.st_mtime_ns}|{key}"
    digest = hashlib.sha256(ident.encode()).hexdigest()[:20]
    return f"{source.name}-{digest}.genes"


def write_gene_cache(group: Any, shape: tuple[int, int], value_dtype: np.dtype[Any],
                     path: pathlib.Path, chunk_bytes: int,
                     say: Callable[[str], None]) -> None:
    """Transpose a CSR matrix stored in an HDF5 group into a gene-major cache file: one pass
    counts each gene's values, a second converts row chunks with :func:`corvane.to_csc` and
    copies each gene's part to its place. Written under a temporary name, then renamed."""
    ncells, ngenes = shape
    indptr_rows = np.asarray(group["indptr"][:], dtype=np.int64)
    nnz = int(indptr_rows[-1])
    per_value = group["data"].dtype.itemsize + group["indices"].dtype.itemsize
    cuts = [0]
    budget = max(chunk_bytes // per_value, 1 << 16)
    while cuts[-1] < ncells:
        start = cuts[-1]
        end = int(np.searchsorted(indptr_rows, indptr_rows[start] + budget, side="right")) - 1
        cuts.append(min(max(end, start + 1), ncells))
    counts = np.zeros(ngenes, np.int64)
    for k in range(len(cuts) - 1):
        say(f"gene-major cache: counting, chunk {k + 1} of {len(cuts) - 1}")
        a, b = indptr_rows[cuts[k]], indptr_rows[cuts[k + 1]]
        counts += np.bincount(np.asarray(group["indices"][a:b]), minlength=ngenes)
    indptr = np.zeros(ngenes + 1, np.int64)
    np.cumsum(counts, out=indptr[1:])
    path.parent.mkdir(parents=True, exist_ok=True)
    with replaced_whole(path) as tmp:
        at_indices = _aligned(_aligned(_HEADER.size) + indptr.nbytes)
        at_data = _aligned(at_indices + 4 * nnz)
        size = at_data + value_dtype.itemsize * nnz
        with open(tmp, "wb") as f:
            f.write(_HEADER.pack(_MAGIC, ncells, ngenes, nnz, value_dtype.str.encode()))
            f.seek(_aligned(_HEADER.size))
            f.write(indptr.tobytes())
            f.truncate(size)
        if nnz:
            out_i = np.memmap(tmp, np.int32, "r+", at_indices, (nnz,))
            out_d = np.memmap(tmp, value_dtype, "r+", at_data, (nnz,))
            cursor = indptr[:-1].copy()
            for k in range(len(cuts) - 1):
                say(f"gene-major cache: writing, chunk {k + 1} of {len(cuts) - 1}")
                r0, r1 = cuts[k], cuts[k + 1]
                a, b = indptr_rows[r0], indptr_rows[r1]
                chunk = sp.csr_array((np.asarray(group["data"][a:b]).astype(value_dtype),
                                      np.asarray(group["indices"][a:b]),
                                      indptr_rows[r0:r1 + 1] - a), shape=(r1 - r0, ngenes))
                csc = corvane.to_csc(chunk)
                per_gene = np.diff(csc.indptr)
                # each gene's values of this chunk go right after the chunks before it
                dest = (np.repeat(cursor - csc.indptr[:-1], per_gene)
                        + np.arange(csc.indptr[-1]))
                out_i[dest] = csc.indices + r0
                out_d[dest] = csc.data
                cursor += per_gene
            out_i.flush()
            out_d.flush()
            del out_i, out_d


@dataclass
class _FileGenes:
    """Columns of a matrix the file stores by gene."""

    group: Any
    indptr: npt.NDArray[np.int64]

    def column(self, j: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        a, b = int(self.indptr[j]), int(self.indptr[j + 1])
        return np.asarray(self.group["indices"][a:b]), np.asarray(self.group["data"][a:b])


@dataclass
class _FileRows:
    """Rows of a matrix the file stores by cell: only the rows asked for are read."""

    group: Any
    indptr: npt.NDArray[np.int64]
    shape: tuple[int, int]
    dtype: np.dtype[Any]

    def rows(self, cells: npt.NDArray[np.int64]) -> Any:
        starts, ends = self.indptr[cells], self.indptr[cells + 1]
        out_p = np.zeros(cells.size + 1, np.int64)
        np.cumsum(ends - starts, out=out_p[1:])
        data = _read_ranges(self.group["data"], starts, ends).astype(self.dtype, copy=False)
        indices = _read_ranges(self.group["indices"], starts, ends)
        return sp.csr_array((data, indices, out_p), shape=(cells.size, self.shape[1]))


def _read_ranges(ds: Any, starts: npt.NDArray[np.int64], ends: npt.NDArray[np.int64]) -> Any:
    """The concatenated ranges ``[starts[k], ends[k])`` of a 1-D HDF5 dataset, in one read: a
    union of hyperslabs (one call into HDF5 instead of one per range)."""
    import h5py  # type: ignore[import-untyped]

    total = int((ends - starts).sum())
    out = np.empty(total, ds.dtype)
    if total == 0:
        return out
    space = ds.id.get_space()
    space.select_none()
    for a, b in zip(starts.tolist(), ends.tolist()):
        if b > a:
            space.select_hyperslab((a,), (b - a,), op=h5py.h5s.SELECT_OR)
    ds.id.read(h5py.h5s.create_simple((total,)), space, out)
    return out


@dataclass
class _ColumnScanRows:
    """Rows of a matrix the file stores by gene: one pass over the file per call."""

    group: Any
    indptr: npt.NDArray[np.int64]
    shape: tuple[int, int]
    dtype: np.dtype[Any]
    chunk_bytes: int

    def rows(self, cells: npt.NDArray[np.int64]) -> Any:
        ncells, ngenes = self.shape
        where = np.full(ncells, -1, np.int64)
        where[cells] = np.arange(cells.size)
        parts_d, parts_r, parts_g = [], [], []
        per_value = self.group["data"].dtype.itemsize + self.group["indices"].dtype.itemsize
        budget = max(self.chunk_bytes // per_value, 1 << 16)
        g = 0
        while g < ngenes:
            end = int(np.searchsorted(self.indptr, self.indptr[g] + budget, side="right")) - 1
            end = min(max(end, g + 1), ngenes)
            a, b = int(self.indptr[g]), int(self.indptr[end])
            rows = where[np.asarray(self.group["indices"][a:b])]
            keep = rows >= 0
            genes = np.repeat(np.arange(g, end), np.diff(self.indptr[g:end + 1]))
            parts_d.append(np.asarray(self.group["data"][a:b])[keep].astype(self.dtype))
            parts_r.append(rows[keep])
            parts_g.append(genes[keep])
            g = end
        coo = sp.coo_array((np.concatenate(parts_d), (np.concatenate(parts_r),
                                                     np.concatenate(parts_g))),
                           shape=(cells.size, ngenes))
        return coo.tocsr()


@dataclass
class OnDiskView:
    genes: Any
    rows: Any
    group_sums: Callable[[Any], corvane.GroupStats]
    lognorm: bool
    notes: list[str] = field(default_factory=list)
    close: Callable[[], None] = lambda: None


def _sample_is_counts(data: Any) -> bool:
    """Counts or not, from up to 64 evenly spaced blocks of the stored values."""
    n = int(data.shape[0])
    if n == 0:
        return True
    block = 4096
    starts = np.unique(np.linspace(0, max(n - block, 0), 64).astype(np.int64))
    for s in starts:
        v = np.asarray(data[int(s):int(s) + block])
        if v.dtype.kind in "iub":
            if v.size and v.min() < 0:
                return False
            continue
        if v.size and (v.min() < 0 or not np.all(np.floor(v) == v)):
            return False
    return True


def open_on_disk(disk: Any, lognorm: bool | None, say: Callable[[str], None]) -> OnDiskView:
    """The viewer's access to a :class:`~corvane.report.readers.OnDisk` matrix."""
    group = disk.matrix.group
    fmt = str(disk.matrix.format)
    shape = (int(disk.shape[0]), int(disk.shape[1]))
    dtype = np.dtype(np.float32 if disk.stored_dtype.kind in "iub" or
                     disk.stored_dtype == np.float32 else np.float64)
    use_log = _sample_is_counts(group["data"]) if lognorm is None else bool(lognorm)
    indptr = np.asarray(group["indptr"][:], dtype=np.int64)
    notes = [f"X stays on disk ({disk.why})"]
    genes: Any
    rows: Any
    if fmt == "csc":
        genes = _FileGenes(group, indptr)
        rows = _ColumnScanRows(group, indptr, shape, dtype, disk.chunk_bytes)
        notes.append("X is stored by gene, so every ranking reads the whole matrix once")
    else:
        rows = _FileRows(group, indptr, shape, dtype)
        source = pathlib.Path(disk.file.filename)
        path = cache_dir() / _cache_name(source, group.name)
        if not path.exists():
            say(f"writing the gene-major cache {path} (once for this file)")
            write_gene_cache(group, shape, dtype, path, disk.chunk_bytes, say)
        genes = GeneCache.open(path)
        notes.append(f"gene colours come from the cache file {path}")
    matrix = disk.matrix

    def sums(groups: Any) -> corvane.GroupStats:
        return corvane.group_stats(matrix, groups, lognorm=use_log,
                                   memory_budget=disk.chunk_bytes)

    return OnDiskView(genes, rows, sums, use_log, notes, disk.close)
