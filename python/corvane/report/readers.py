"""Reading expression matrices for the report: .h5ad, 10x Matrix Market folders and HDF5
files, .npz.

Every reader returns a :class:`Dataset`: a cells x genes sparse matrix in canonical form
(:func:`corvane.as_sparse`: sorted indices, no duplicates, every index inside the shape)
with the names and per-cell annotations that came with it. Integer counts become float32
once, here, when float32 holds them exactly (up to 2**24), with int32 indices where they
fit: half the memory of float64 and int64, and the same results. A damaged file is refused
while reading. Problems a user can fix raise the errors of :mod:`.errors`.
"""

from __future__ import annotations

import gzip
import importlib
import inspect
import os
import pathlib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.io
import scipy.sparse as sp

import corvane
import corvane.stream

from .errors import (
    EmptyMatrixError,
    InputError,
    MissingDependencyError,
    UnknownKeyError,
    UsageError,
)

__all__ = [
    "Dataset",
    "OnDisk",
    "loaded_dtype",
    "read",
    "read_h5ad",
    "read_mtx",
    "read_npz",
    "read_10x_h5",
    "read_gene_names",
    "from_matrix",
]


@dataclass
class Dataset:
    """A cells x genes matrix with what came with it.

    Attributes
    ----------
    X : scipy.sparse CSR or CSC matrix/array, or OnDisk
        Cells x genes, canonical form, float32 or float64 values; or a matrix left in its
        ``.h5ad`` file for the report to stream.
    gene_names, cell_names : pandas.Index
        One name per gene (column) and per cell (row).
    obs : pandas.DataFrame
        Per-cell annotations (possibly without columns), indexed like ``cell_names``.
    obsm : mapping of str to ndarray
        Per-cell multi-dimensional annotations such as 2-D embeddings.
    source : str
        What the data is, for the report's header.
    default_groups, default_embedding : str or None
        The obs column and obsm key used when the user names none.
    layers : list of str
        Other matrices the source holds (for messages about ``--layer``).
    alternatives : list of str
        When X was read: the options that pick a matrix of counts beside it (``--raw``,
        ``--layer counts``), for a note when X does not look like counts.
    gene_ids : pandas.Index or None
        Stable gene identifiers (such as Ensembl IDs) beside the names, when the input has them.
    notes : list of str
        What the reader did that the user should know (features left out, ...).
    truth : dict of str to list of int
        For a synthetic dataset, the positions of each cluster's planted marker genes.
    graph : scipy.sparse matrix or None
        The cells' neighbour graph (an .h5ad file's ``obsp['connectivities']``), if any.
    """

    X: Any
    gene_names: pd.Index[Any]
    cell_names: pd.Index[Any]
    obs: pd.DataFrame
    obsm: Mapping[str, npt.NDArray[Any]] = field(default_factory=dict)
    source: str = ""
    default_groups: str | None = None
    default_embedding: str | None = None
    layers: list[str] = field(default_factory=list)
    alternatives: list[str] = field(default_factory=list)
    gene_ids: pd.Index[Any] | None = None
    notes: list[str] = field(default_factory=list)
    truth: dict[str, list[int]] = field(default_factory=dict)
    graph: Any = None

    @property
    def shape(self) -> tuple[int, int]:
        return (int(self.X.shape[0]), int(self.X.shape[1]))


# obs columns and obsm keys tried, in this order, when the user names none
GROUP_COLUMNS = ("leiden", "louvain", "cluster", "clusters", "cell_type", "celltype",
                 "bulk_labels")
EMBEDDING_KEYS = ("X_umap", "X_tsne", "X_draw_graph_fr", "X_embedding", "X_pca")


# float32 holds every integer up to this exactly
_FLOAT32_EXACT = 2**24


def _compact(matrix: Any) -> Any:
    """Integer counts as float32 and int64 indices as int32, where both are exact."""
    if not sp.issparse(matrix):
        return matrix
    M: Any = matrix
    if M.format not in ("csr", "csc"):
        M = M.tocsr()
    if M.dtype.kind in "iub" and (M.nnz == 0 or max(abs(int(M.data.min())),
                                                      abs(int(M.data.max()))) <= _FLOAT32_EXACT):
        # the values alone: astype would copy the indices too, beside the caller's
        M = type(M)((M.data.astype(np.float32), M.indices, M.indptr), shape=M.shape)
    big = max(M.shape[0], M.shape[1], M.nnz)
    if M.indices.dtype != np.int32 and big <= np.iinfo(np.int32).max:
        M = type(M)((M.data, M.indices.astype(np.int32), M.indptr.astype(np.int32)),
                    shape=M.shape)
    return M


def _canonical(matrix: Any, what: str, *, layer: str | None = None,
               use_raw: bool = False) -> Any:
    """CSR/CSC, canonical, float values: the form every kernel reads without another copy."""
    M: Any = matrix
    if sp.issparse(matrix) and M.format not in ("csr", "csc"):
        if M.ndim != 2:
            raise InputError(f"{what}: not a usable matrix (it must be two-dimensional, got "
                             f"shape {M.shape})")
        matrix = M.tocsr()  # COO, DOK, ... as saved: converted once, here
    m: Any = matrix if hasattr(matrix, "obs") else _compact(matrix)
    try:
        return corvane.as_sparse(m, layer=layer, use_raw=use_raw)
    except (TypeError, ValueError) as e:
        raise InputError(f"{what}: not a usable matrix ({e})") from None


def from_matrix(X: Any, *, gene_names: Sequence[Any] | pd.Index[Any] | None = None,
                cell_names: Sequence[Any] | pd.Index[Any] | None = None,
                obs: pd.DataFrame | None = None,
                obsm: Mapping[str, npt.NDArray[Any]] | None = None, source: str = "matrix",
                default_groups: str | None = None,
                default_embedding: str | None = None) -> Dataset:
    """A :class:`Dataset` from a matrix and optional names and annotations."""
    M = _canonical(X, source)
    ncells, ngenes = (int(n) for n in M.shape)
    genes: pd.Index[Any] = (pd.Index([str(j) for j in range(ngenes)]) if gene_names is None
                            else pd.Index(gene_names))
    cells: pd.Index[Any] = (pd.Index([str(i) for i in range(ncells)]) if cell_names is None
                            else pd.Index(cell_names))
    frame = pd.DataFrame(index=cells) if obs is None else obs
    return Dataset(M, genes, cells, frame, dict(obsm or {}), source, default_groups,
                   default_embedding)


def read(path: str | os.PathLike[str], *, layer: str | None = None, use_raw: bool = False,
         all_features: bool = False,
         gene_names: str | os.PathLike[str] | None = None, stream: bool | None = None,
         memory_limit: int | None = None) -> Dataset:
    """Read ``path`` by its kind: an ``.h5ad`` file, a 10x Matrix Market folder (or its
    ``matrix.mtx[.gz]``), a 10x HDF5 file (``.h5``), or an ``.npz`` file written by
    ``scipy.sparse.save_npz``.

    10x inputs keep only their "Gene Expression" features unless ``all_features``;
    ``gene_names`` names the genes of an ``.npz`` matrix (a text file, see
    :func:`read_gene_names`); ``stream`` and ``memory_limit`` are for ``.h5ad`` files (see
    :func:`read_h5ad`)."""
    p = pathlib.Path(path)
    if not p.exists():
        raise InputError(f"{p}: no such file or directory")
    name = p.name.lower()
    if p.is_dir() or name.endswith((".mtx", ".mtx.gz")):
        reader = "read_mtx"
    elif name.endswith(".h5ad"):
        reader = "read_h5ad"
    elif name.endswith(".h5"):
        reader = "read_10x_h5"
    elif name.endswith(".npz"):
        reader = "read_npz"
    else:
        raise InputError(f"{p}: unknown kind of input; expected an .h5ad file, a Matrix Market "
                         f"folder (matrix.mtx[.gz] with features.tsv[.gz] or genes.tsv and "
                         f"barcodes.tsv[.gz]), a 10x HDF5 file (.h5) or a scipy.sparse .npz "
                         f"file")
    if reader != "read_h5ad" and (layer is not None or use_raw):
        raise UnknownKeyError(f"{p} has a single matrix; layers and .raw exist only in .h5ad "
                              f"files", option="layer" if layer is not None else "raw")
    if (stream or memory_limit is not None) and reader != "read_h5ad":
        raise UsageError("--stream and --memory-limit read an .h5ad file from disk in "
                         "chunks; other inputs are loaded whole")
    if gene_names is not None and reader != "read_npz":
        raise UnknownKeyError(f"{p} names its genes itself; a file of gene names is for .npz "
                              f"input", option="gene-names")
    if reader == "read_h5ad":
        return read_h5ad(p, layer=layer, use_raw=use_raw, stream=stream,
                         memory_limit=memory_limit)
    if reader == "read_mtx":
        return read_mtx(p, all_features=all_features)
    if reader == "read_10x_h5":
        return read_10x_h5(p, all_features=all_features)
    return read_npz(p, gene_names=gene_names)


def read_h5ad(path: str | os.PathLike[str], *, layer: str | None = None,
              use_raw: bool = False, stream: bool | None = None,
              memory_limit: int | None = None) -> Dataset:
    """An AnnData file: ``X`` (or a layer, or ``.raw``), obs columns, obsm embeddings.

    A CSR or CSC matrix too large to hold comfortably in memory (see :mod:`.memory`; or any,
    with ``stream=True``) stays in the file: the Dataset's X is then an :class:`OnDisk` the
    report streams. ``memory_limit`` (bytes) stands in for the memory probe."""
    try:
        import anndata
    except ImportError:
        raise MissingDependencyError(
            "reading .h5ad files needs the anndata package: "
            "pip install 'corvane[anndata]'") from None
    p = pathlib.Path(path)
    if layer is not None and use_raw:
        raise UnknownKeyError("give a layer or the .raw matrix, not both", option="layer")
    streamed = _read_h5ad_streamed(p, layer, use_raw, stream, memory_limit)
    if streamed is not None:
        return streamed
    try:
        adata = anndata.read_h5ad(p)
    except Exception as e:  # h5py/anndata raise many kinds for a damaged file
        raise InputError(f"{p}: cannot read as .h5ad ({type(e).__name__}: {e})") from None
    # (newer anndata lists X itself among the layers, under the key None)
    layers = sorted(str(k) for k in adata.layers.keys() if k is not None)
    what = _check_choice(p, layer, use_raw, layers, adata.raw is not None, adata.X is not None)
    genes: pd.Index[Any] = pd.Index(adata.raw.var_names if use_raw else adata.var_names)
    # the API's resolver picks the matrix, as for corvane.gene_stats(adata, layer=...); integer
    # counts are made compact first
    chosen: Any = (adata.raw.X if use_raw else adata.layers[layer] if layer is not None
                   else adata.X)
    integers = str(getattr(chosen, "dtype", "f"))[0] in "iub"
    M = (_canonical(chosen, what) if sp.issparse(chosen) and integers
         else _canonical(adata, what, layer=layer, use_raw=use_raw))
    obs: Any = adata.obs
    data = _h5ad_dataset(M, genes, pd.Index(adata.obs_names), obs, adata.obsm.items(),
                         what, layers, adata.raw is not None, layer is None and not use_raw)
    graph = adata.obsp["connectivities"] if "connectivities" in adata.obsp else None
    data.graph = sp.csr_matrix(graph) if graph is not None and sp.issparse(graph) else None
    return data


def _check_choice(p: pathlib.Path, layer: str | None, use_raw: bool, layers: list[str],
                  has_raw: bool, has_x: bool) -> str:
    """Refuses a matrix the file does not have; returns what the chosen one is called."""
    if use_raw:
        if not has_raw:
            raise UnknownKeyError(f"{p} has no .raw matrix", option="raw")
        return f"{p} (.raw)"
    if layer is not None:
        if layer not in layers:
            raise UnknownKeyError(f"{layer!r} is not a layer of {p} "
                                  f"(layers: {', '.join(layers) or 'none'})", option="layer")
        return f"{p} (layer {layer})"
    if not has_x:
        raise EmptyMatrixError(f"{p} has no matrix in X; choose a layer or the .raw matrix")
    return str(p)


def _h5ad_dataset(M: Any, genes: pd.Index[Any], cells: pd.Index[Any], obs: pd.DataFrame,
                  obsm_items: Any, what: str, layers: list[str], has_raw: bool,
                  chose_x: bool) -> Dataset:
    """The Dataset of an .h5ad file's chosen matrix M with the file's annotations."""
    obsm = {str(k): np.asarray(v) for k, v in obsm_items
            if isinstance(v, np.ndarray) or hasattr(v, "__array__")}
    groups = next((c for c in GROUP_COLUMNS if c in obs.columns), None)
    emb = next((k for k in EMBEDDING_KEYS if k in obsm and obsm[k].ndim == 2
                and obsm[k].shape[1] >= 2), None)
    if isinstance(M, OnDisk):
        data = Dataset(M, genes, cells, obs, obsm, what, groups, emb)
    else:
        data = from_matrix(M, gene_names=genes, cell_names=cells, obs=obs, obsm=obsm,
                           source=what, default_groups=groups, default_embedding=emb)
    data.layers = layers
    if chose_x:
        data.alternatives = (["--raw"] if has_raw else []) + [
            f"--layer {name}" for name in layers if "count" in name.lower()]
    return data


@dataclass
class OnDisk:
    """A sparse matrix left in its .h5ad file, for the report to stream (two passes in row
    chunks, or one in gene chunks when stored by gene).

    ``dtype`` is the type the in-memory reader would give the values (integer counts become
    float32 when float32 holds them); for integers it depends on their range, which the
    first pass finds, and is then set by :func:`loaded_dtype`."""

    matrix: Any  # the backed sparse dataset (corvane.stream_stats reads it)
    file: Any  # the open h5py.File
    shape: tuple[int, int]
    nnz: int
    dtype: np.dtype[Any]
    stored_dtype: np.dtype[Any]
    nbytes: int  # bytes of data, indices and indptr in the file
    why: str  # why it is streamed, for the report's note
    chunk_bytes: int  # bytes of stored arrays per chunk

    def close(self) -> None:
        self.file.close()


def _native(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """The type values of ``dtype`` are computed in: the machine's byte order, and float32 for
    half floats."""
    if dtype.kind == "f" and dtype.itemsize < 4:
        return np.dtype(np.float32)
    return dtype.newbyteorder("=") if dtype.byteorder not in ("=", "|") else dtype


def loaded_dtype(stored: np.dtype[Any], low: float | None, high: float | None) -> np.dtype[Any]:
    """The value type the in-memory reader gives a matrix stored as ``stored`` whose values
    lie in [low, high] (see :func:`_compact`)."""
    if stored.kind in "iub":
        exact = low is None or high is None or max(abs(low), abs(high)) <= _FLOAT32_EXACT
        return np.dtype(np.float32 if exact else np.float64)
    native = _native(stored)
    return np.dtype(native if native in (np.float32, np.float64) else np.float64)


def _anndata_io() -> Any:
    """anndata's element reader and backed sparse dataset (anndata.io from 0.11, before that
    anndata.experimental)."""
    import anndata
    return getattr(anndata, "io", None) if hasattr(getattr(anndata, "io", None),
                                                      "sparse_dataset") else anndata.experimental


def _read_h5ad_streamed(p: pathlib.Path, layer: str | None, use_raw: bool,
                        stream: bool | None, memory_limit: int | None) -> Dataset | None:
    """The Dataset of an .h5ad file whose matrix stays on disk, or None when it is to be
    loaded (``stream`` False, small enough, or stored dense) and ``stream`` is not True.

    A sparse matrix's layout is checked here either way, before anything is read or
    computed (see :func:`corvane.stream.check_layout`); the loaded path then reads it with
    anndata, which would drop values past the last offset without a word."""
    from corvane.stream import DEFAULT_MEMORY_BUDGET

    from . import memory

    try:
        h5py: Any = importlib.import_module("h5py")
    except ImportError:  # anndata needs h5py: only a partial installation gets here
        if stream:
            raise MissingDependencyError("--stream reads the file with h5py: pip install "
                                         "'corvane[report]'") from None
        return None
    try:
        f = h5py.File(p, "r")
    except Exception as e:
        raise InputError(f"{p}: cannot read as .h5ad ({type(e).__name__}: {e})") from None
    keep = False
    try:
        layers = sorted(f["layers"].keys()) if "layers" in f else []
        what = _check_choice(p, layer, use_raw, layers, "raw" in f, "X" in f)
        key = "raw/X" if use_raw else f"layers/{layer}" if layer is not None else "X"
        element = f[key]
        encoding = corvane.stream.h5ad_encoding(element)
        if encoding not in ("csr_matrix", "csc_matrix"):
            if stream:
                raise InputError(f"{what}: the matrix is stored dense ({encoding or 'array'}); "
                                 f"--stream reads CSR or CSC matrices")
            return None
        shape = _check_layout(element, encoding[:3], what)
        stored = np.dtype(element["data"].dtype)
        # SciPy holds neither half floats nor the other byte order: such a matrix is read
        # here, converted, and not by anndata
        convert = _native(stored) != stored
        if stream is False and not convert:
            return None
        nbytes = sum(int(element[k].size) * element[k].dtype.itemsize
                     for k in ("data", "indices", "indptr"))
        room = (memory.available() if memory_limit is None else
                memory.Available(memory_limit, "--memory-limit"))
        by_gene = encoding == "csc_matrix"
        load = stream is False or (stream is None
                                   and not memory.should_stream(nbytes, room, by_gene))
        if load and not convert:
            return None
        why = ("as --stream asks" if stream else
               f"as holding it would need about "
               f"{memory.size_text(memory.in_memory_need(nbytes, by_gene))}, more than "
               f"{memory.COMFORT:.0%} of the {memory.size_text(room.nbytes)} of {room.what}")
        chunk = (DEFAULT_MEMORY_BUDGET if memory_limit is None and stream else
                 memory.chunk_budget(room, DEFAULT_MEMORY_BUDGET))
        io = _anndata_io()
        matrix = io.sparse_dataset(element)
        obs = io.read_elem(f["obs"])
        var = io.read_elem(f["raw/var"] if use_raw else f["var"])
        obsm = io.read_elem(f["obsm"]) if "obsm" in f else {}
        for axis, (frame, name) in enumerate(((obs, "obs"), (var, "var"))):
            if len(frame) != shape[axis]:
                raise InputError(f"{what}: the matrix's shape {shape} has {shape[axis]} "
                                 f"{('rows', 'columns')[axis]}, but {name} has {len(frame)} "
                                 f"entries")
        chose_x = layer is None and not use_raw
        if load:
            kind = sp.csr_array if encoding == "csr_matrix" else sp.csc_array
            M = kind((element["data"][:].astype(_native(stored)), element["indices"][:],
                      element["indptr"][:]), shape=shape)
            return _h5ad_dataset(M, pd.Index(var.index), pd.Index(obs.index), obs,
                                 obsm.items(), what, layers, "raw" in f, chose_x)
        disk = OnDisk(matrix, f, shape, int(element["data"].size),
                      loaded_dtype(stored, None, None), stored, nbytes, why, chunk)
        keep = True
        return _h5ad_dataset(disk, pd.Index(var.index), pd.Index(obs.index), obs, obsm.items(),
                             what, layers, "raw" in f, layer is None and not use_raw)
    except (KeyError, OSError, ValueError, TypeError) as e:
        raise InputError(f"{p}: cannot read as .h5ad ({type(e).__name__}: {e})") from None
    finally:
        if not keep:
            f.close()


def _check_layout(element: Any, fmt: str, what: str) -> tuple[int, int]:
    """The shape of a CSR/CSC matrix stored in an HDF5 group, after its layout is checked."""
    try:
        shape = element.attrs["shape"]
        corvane.stream.check_layout(element["indptr"], element["data"].shape,
                                    element["indices"].shape, shape, fmt)
    except ValueError as e:
        raise InputError(f"{what}: damaged matrix ({e})") from None
    return (int(shape[0]), int(shape[1]))


def _open_text(path: pathlib.Path) -> IO[str]:
    if path.name.endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8")
    return open(path, encoding="utf-8")


def _first(folder: pathlib.Path, names: Sequence[str]) -> pathlib.Path | None:
    return next((folder / n for n in names if (folder / n).is_file()), None)


def _read_table(path: pathlib.Path) -> list[list[str]]:
    with _open_text(path) as f:
        return [line.rstrip("\r\n").split("\t") for line in f if line.strip()]


def _unique(names: list[str]) -> list[str]:
    """Repeated names get -1, -2, ... appended, so that every gene can be told apart."""
    seen: dict[str, int] = {}
    out = []
    taken = set(names)
    for n in names:
        if n in seen:
            k = seen[n]
            while f"{n}-{k}" in taken:
                k += 1
            seen[n] = k + 1
            out.append(f"{n}-{k}")
            taken.add(f"{n}-{k}")
        else:
            seen[n] = 1
            out.append(n)
    return out


def _mmread(path: pathlib.Path) -> Any:
    """scipy.io.mmread, asking for a sparse array where SciPy has that choice."""
    reader: Any = scipy.io.mmread
    if "spmatrix" in inspect.signature(reader).parameters:
        return reader(str(path), spmatrix=False)
    return reader(str(path))


GENE_EXPRESSION = "Gene Expression"


def _features(ids: list[str], names: list[str], types: list[str] | None, all_features: bool,
              source: object) -> tuple[npt.NDArray[np.intp] | None, str | None]:
    """Which features to keep: the "Gene Expression" ones unless ``all_features`` (or
    unless there are none, or no types); returns (positions or None for all, a note)."""
    if types is None or all_features:
        return None, None
    kinds = np.asarray(types, dtype=object)
    keep = np.flatnonzero(kinds == GENE_EXPRESSION)
    if keep.size == 0 or keep.size == kinds.size:
        return None, None
    left, counts = np.unique(kinds[kinds != GENE_EXPRESSION], return_counts=True)
    what = ", ".join(f"{n} {k}" for k, n in zip(left, counts))
    return keep, (f"{source}: kept the {keep.size} {GENE_EXPRESSION} features and left out "
                  f"{kinds.size - keep.size} others ({what}); --all-features keeps them")


def _dataset_10x(X: Any, ids: list[str] | None, names: list[str] | None,
                 types: list[str] | None, cells: list[str] | None, all_features: bool,
                 source: str) -> Dataset:
    """The Dataset of a 10x matrix (cells x genes) with its feature table."""
    keep, note = _features(ids or [], names or [], types, all_features, source)
    if keep is not None:
        X = X[:, keep]
        ids = [ids[j] for j in keep] if ids is not None else None
        names = [names[j] for j in keep] if names is not None else None
    data = from_matrix(X, gene_names=_unique(names) if names is not None else None,
                       cell_names=cells, source=source)
    if ids is not None:
        data.gene_ids = pd.Index(ids)
    if note:
        data.notes.append(note)
    return data


def _refuse_absurd_header(mtx: pathlib.Path) -> None:
    """Refuse a Matrix Market file whose header announces more than memory can hold, before
    any of it is read: the reader would allocate for the header's sizes first."""
    from .memory import BASE_BYTES, available, size_text
    try:
        with (gzip.open(mtx, "rt", encoding="utf-8", errors="replace")
              if mtx.name.endswith(".gz") else open(mtx, encoding="utf-8", errors="replace")) as f:
            banner = f.readline().lower().split()
            line = f.readline()
            while line.startswith("%") or (line and not line.strip()):
                line = f.readline()
    except (OSError, EOFError, ValueError) as e:
        raise InputError(f"{mtx}: cannot read as Matrix Market ({type(e).__name__}: {e})") \
            from None
    try:
        sizes = [int(t) for t in line.split()]
    except ValueError:
        return  # the reader's own message says what is wrong
    if len(sizes) < 2 or min(sizes) < 0:
        return
    rows, cols = sizes[0], sizes[1]
    dense = "array" in banner
    entries = rows * cols if dense else (sizes[2] if len(sizes) > 2 else 0)
    # as read (coordinates and values, 8 bytes each) and once converted (by cell, 12 bytes a
    # value and 8 an offset), or a dense array and its sparse form
    need = (entries * 8 * 3 + entries * 12 + (rows + cols + 1) * 8 + BASE_BYTES
            if not dense else entries * 8 * 2 + BASE_BYTES)
    room = available()
    if need > room.nbytes:
        raise InputError(f"{mtx}: its header announces {rows} x {cols} with {entries} entries; "
                         f"reading it would need about {size_text(need)}, more than the "
                         f"{size_text(room.nbytes)} of {room.what}")


def read_mtx(path: str | os.PathLike[str], *, all_features: bool = False) -> Dataset:
    """A 10x-style folder: ``matrix.mtx[.gz]`` (genes x cells), ``features.tsv[.gz]`` or
    ``genes.tsv[.gz]`` (id, symbol, feature type; the symbol names the gene, the id is kept
    beside it) and ``barcodes.tsv[.gz]`` (one cell per line). Missing name files give
    positions as names. Only "Gene Expression" features are kept unless ``all_features``."""
    p = pathlib.Path(path)
    folder = p if p.is_dir() else p.parent
    mtx = p if not p.is_dir() else _first(folder, ("matrix.mtx.gz", "matrix.mtx"))
    if mtx is None:
        raise InputError(f"{folder}: no matrix.mtx or matrix.mtx.gz in this folder")
    _refuse_absurd_header(mtx)
    try:
        M: Any = _mmread(mtx)
    except Exception as e:
        raise InputError(f"{mtx}: cannot read as Matrix Market ({type(e).__name__}: {e})") \
            from None
    if not sp.issparse(M):
        M = sp.coo_array(np.asarray(M))
    X = sp.csc_array(M).T  # files hold genes x cells: their CSC is our CSR
    ncells, ngenes = X.shape
    ids = names = types = cells = None
    feat = _first(folder, ("features.tsv.gz", "features.tsv", "genes.tsv.gz", "genes.tsv"))
    bars = _first(folder, ("barcodes.tsv.gz", "barcodes.tsv"))
    try:
        if feat is not None:
            rows = _read_table(feat)
            if len(rows) != ngenes:
                raise InputError(f"{feat}: {len(rows)} genes, but {mtx} has {ngenes} rows "
                                 f"(genes)")
            ids = [r[0] for r in rows]
            names = [r[1] if len(r) > 1 else r[0] for r in rows]
            types = [r[2] for r in rows] if all(len(r) > 2 for r in rows) else None
        if bars is not None:
            cells = [r[0] for r in _read_table(bars)]
            if len(cells) != ncells:
                raise InputError(f"{bars}: {len(cells)} barcodes, but {mtx} has {ncells} "
                                 f"columns (cells)")
    except (OSError, UnicodeDecodeError, EOFError) as e:
        raise InputError(f"{folder}: cannot read the gene or barcode names "
                         f"({type(e).__name__}: {e})") from None
    return _dataset_10x(X, ids, names, types, cells, all_features, str(folder))


def _text(values: Any) -> list[str]:
    return [v.decode("utf-8") if isinstance(v, bytes) else str(v) for v in values]


def read_10x_h5(path: str | os.PathLike[str], *, all_features: bool = False) -> Dataset:
    """A 10x HDF5 matrix (``filtered_feature_bc_matrix.h5``): the group ``matrix`` with
    ``data``, ``indices``, ``indptr``, ``shape`` (genes x cells, stored by cell),
    ``barcodes`` and ``features/{id,name,feature_type}``; also the older layout with one
    group per genome holding ``genes`` and ``gene_names``. Only "Gene Expression" features
    are kept unless ``all_features``."""
    try:
        import h5py  # type: ignore[import-untyped]
    except ImportError:
        raise MissingDependencyError("reading 10x .h5 files needs the h5py package: "
                                     "pip install 'corvane[report]'") from None
    p = pathlib.Path(path)
    try:
        with h5py.File(p, "r") as f:
            if "matrix" in f:
                g = f["matrix"]
                feat = g["features"]
                ids, names = _text(feat["id"][:]), _text(feat["name"][:])
                types = _text(feat["feature_type"][:]) if "feature_type" in feat else None
            else:
                (genome,) = list(f.keys())
                g = f[genome]
                ids, names, types = _text(g["genes"][:]), _text(g["gene_names"][:]), None
            ngenes, ncells = (int(n) for n in g["shape"][:])
            # stored by cell: the arrays of a genes x cells CSC are those of our cells x genes
            # CSR. Checked before anything is built: SciPy would drop values past the last
            # offset, and keeping the Gene Expression features reads every index
            indptr = g["indptr"][:]
            corvane.stream.check_layout(indptr, g["data"].shape, g["indices"].shape,
                                        (ncells, ngenes), "csr")
            stored = g["indices"]
            if stored.dtype.kind not in "iu":
                raise ValueError(f"indices must hold integers, got dtype {stored.dtype}")
            # 10x stores int64 indices; HDF5 turns them into the int32 the kernels take as it
            # reads, so the int64 array is never held beside its int32 copy (a third of the
            # matrix's bytes). A value beyond int32 saturates and fails the range check below.
            fits = max(ngenes, ncells, int(indptr[-1])) <= np.iinfo(np.int32).max
            indices = stored.astype(np.int32)[:] if fits else stored[:]
            if fits:  # SciPy would widen int32 indices to int64 offsets' type, a copy
                indptr = indptr.astype(np.int32)
            if indices.size and (indices.min() < 0 or indices.max() >= ngenes):
                at = int(np.flatnonzero((indices < 0) | (indices >= ngenes))[0])
                raise ValueError(f"indices[{at}] = {stored[at]} is outside [0, {ngenes}) "
                                 f"(the features of shape {ngenes} x {ncells})")
            X = sp.csr_array((g["data"][:], indices, indptr), shape=(ncells, ngenes))
            cells = _text(g["barcodes"][:])
    except (OSError, KeyError, ValueError, TypeError) as e:
        raise InputError(f"{p}: cannot read as a 10x HDF5 matrix ({type(e).__name__}: {e})") \
            from None
    if len(ids) != ngenes or len(cells) != ncells:
        raise InputError(f"{p}: {len(ids)} features and {len(cells)} barcodes for a matrix of "
                         f"{ngenes} features x {ncells} cells")
    return _dataset_10x(X, ids, names, types, cells, all_features, str(p))


def read_gene_names(path: str | os.PathLike[str],
                    ngenes: int) -> tuple[list[str], list[str] | None]:
    """Gene names from a text file: one name per line, or a 10x-style table (id, name, ...
    separated by tabs), whose ids are kept. Returns (names, ids or None)."""
    p = pathlib.Path(path)
    try:
        rows = _read_table(p)
    except (OSError, UnicodeDecodeError, EOFError) as e:
        raise InputError(f"cannot read {p} ({type(e).__name__}: {e})",
                         option="gene-names") from None
    if len(rows) != ngenes:
        raise InputError(f"{p} has {len(rows)} names, but the matrix has {ngenes} genes",
                         option="gene-names")
    if rows and all(len(r) > 1 for r in rows):
        return _unique([r[1] for r in rows]), [r[0] for r in rows]
    return _unique([r[0] for r in rows]), None


def read_npz(path: str | os.PathLike[str], *,
             gene_names: str | os.PathLike[str] | None = None) -> Dataset:
    """A cells x genes matrix saved by ``scipy.sparse.save_npz``; cells are named by
    position, genes by ``gene_names`` (see :func:`read_gene_names`) or by position."""
    p = pathlib.Path(path)
    try:
        # our own handle: load_npz leaves the file open when it fails
        with open(p, "rb") as f:
            M = sp.load_npz(f)
    except Exception as e:
        raise InputError(f"{p}: cannot read as a scipy.sparse .npz file "
                         f"({type(e).__name__}: {e})") from None
    names = ids = None
    if gene_names is not None:
        names, ids = read_gene_names(gene_names, int(M.shape[1]))
    data = from_matrix(M, gene_names=names, source=str(p))
    if ids is not None:
        data.gene_ids = pd.Index(ids)
    return data
