"""Reading expression matrices for the report: .h5ad, 10x Matrix Market folders, .npz.

Every reader returns a :class:`Dataset`: a cells x genes sparse matrix in canonical form
(sorted indices, no duplicates; integer values become float64 once, here, rather than on every
call) with the names and per-cell annotations that came with it. Problems a user can fix
raise a :class:`ReportError` subclass whose ``exit_code`` the command line returns:

====  ===========================================================================
code  meaning
====  ===========================================================================
3     the input is missing, of an unknown kind, or cannot be read
4     an unknown obs column, obsm key, layer or group label was asked for
5     the matrix has no cells or no genes
6     an optional package needed for the request is not installed
7     the output directory cannot be written
====  ===========================================================================
"""

from __future__ import annotations

import gzip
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

__all__ = [
    "Dataset",
    "ReportError",
    "InputError",
    "UnknownKeyError",
    "EmptyMatrixError",
    "MissingDependencyError",
    "OutputError",
    "read",
    "read_h5ad",
    "read_mtx",
    "read_npz",
    "from_matrix",
]


class ReportError(Exception):
    """A problem with the user's request; ``exit_code`` is what the command returns."""

    exit_code = 1


class InputError(ReportError):
    exit_code = 3


class UnknownKeyError(ReportError):
    exit_code = 4


class EmptyMatrixError(ReportError):
    exit_code = 5


class MissingDependencyError(ReportError):
    exit_code = 6


class OutputError(ReportError):
    exit_code = 7


@dataclass
class Dataset:
    """A cells x genes matrix with what came with it.

    Attributes
    ----------
    X : scipy.sparse CSR or CSC matrix/array
        Cells x genes, canonical form, float32 or float64 values.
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
    truth : dict of str to list of int
        For a synthetic dataset, the positions of each cluster's planted marker genes.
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
    truth: dict[str, list[int]] = field(default_factory=dict)

    @property
    def shape(self) -> tuple[int, int]:
        return (int(self.X.shape[0]), int(self.X.shape[1]))


# obs columns and obsm keys tried, in this order, when the user names none
GROUP_COLUMNS = ("leiden", "louvain", "cluster", "clusters", "cell_type", "celltype",
                 "bulk_labels")
EMBEDDING_KEYS = ("X_umap", "X_tsne", "X_draw_graph_fr", "X_embedding", "X_pca")


def _canonical(matrix: object, what: str) -> Any:
    """CSR/CSC, canonical, float values: the form every kernel reads without another copy."""
    M: Any = matrix
    if not sp.issparse(matrix):
        if not (isinstance(M, np.ndarray) or hasattr(M, "__array__")):
            raise InputError(f"{what}: expected a matrix, got {type(M).__name__}")
        arr = np.asarray(M)
        if arr.ndim != 2:
            raise InputError(f"{what}: expected a 2-D matrix, got shape {arr.shape}")
        M = sp.csr_array(arr)
    if M.format not in ("csr", "csc"):
        M = M.tocsr()
    if M.dtype.kind not in "fiub":
        raise InputError(f"{what}: values must be numbers, got dtype {M.dtype}")
    if M.dtype.kind != "f" or M.dtype.itemsize > 8:
        M = M.astype(np.float64)
    elif M.dtype.itemsize < 4:
        M = M.astype(np.float32)
    if not M.has_canonical_format:
        M = M.copy()
        M.sum_duplicates()
    return M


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


def read(path: str | os.PathLike[str], *, layer: str | None = None,
         use_raw: bool = False) -> Dataset:
    """Read ``path`` by its kind: an ``.h5ad`` file, a 10x Matrix Market folder (or its
    ``matrix.mtx[.gz]``), or an ``.npz`` file written by ``scipy.sparse.save_npz``."""
    p = pathlib.Path(path)
    if not p.exists():
        raise InputError(f"{p}: no such file or directory")
    name = p.name.lower()
    if p.is_dir() or name.endswith((".mtx", ".mtx.gz")):
        reader = "read_mtx"
    elif name.endswith(".h5ad"):
        reader = "read_h5ad"
    elif name.endswith(".npz"):
        reader = "read_npz"
    else:
        raise InputError(f"{p}: unknown kind of input; expected an .h5ad file, a Matrix Market "
                         f"folder (matrix.mtx[.gz] with features.tsv[.gz] or genes.tsv and "
                         f"barcodes.tsv[.gz]) or a scipy.sparse .npz file")
    if reader != "read_h5ad" and (layer is not None or use_raw):
        flag = "--layer" if layer is not None else "--raw"
        raise UnknownKeyError(f"{flag}: {p} has a single matrix; layers and .raw exist only "
                              f"in .h5ad files")
    if reader == "read_h5ad":
        return read_h5ad(p, layer=layer, use_raw=use_raw)
    return read_mtx(p) if reader == "read_mtx" else read_npz(p)


def read_h5ad(path: str | os.PathLike[str], *, layer: str | None = None,
              use_raw: bool = False) -> Dataset:
    """An AnnData file: ``X`` (or a layer, or ``.raw``), obs columns, obsm embeddings."""
    try:
        import anndata
    except ImportError:
        raise MissingDependencyError(
            "reading .h5ad files needs the anndata package: "
            "pip install 'corvane[anndata]'") from None
    p = pathlib.Path(path)
    try:
        adata = anndata.read_h5ad(p)
    except Exception as e:  # h5py/anndata raise many kinds for a damaged file
        raise InputError(f"{p}: cannot read as .h5ad ({type(e).__name__}: {e})") from None
    # (newer anndata lists X itself among the layers, under the key None)
    layers = sorted(str(k) for k in adata.layers.keys() if k is not None)
    if layer is not None and use_raw:
        raise UnknownKeyError("--layer and --raw: give one of them, not both")
    genes: pd.Index[Any] = pd.Index(adata.var_names)
    M: Any
    if use_raw:
        if adata.raw is None:
            raise UnknownKeyError(f"--raw: {p} has no .raw matrix")
        M, genes = adata.raw.X, pd.Index(adata.raw.var_names)
        what = f"{p} (.raw)"
    elif layer is not None:
        if layer not in layers:
            raise UnknownKeyError(f"--layer: {layer!r} is not a layer of {p} "
                                  f"(layers: {', '.join(layers) or 'none'})")
        M, what = adata.layers[layer], f"{p} (layer {layer})"
    else:
        if adata.X is None:
            raise EmptyMatrixError(f"{p} has no matrix in X; choose one with --layer or --raw")
        M, what = adata.X, str(p)
    obsm = {str(k): np.asarray(v) for k, v in adata.obsm.items()
            if isinstance(v, np.ndarray) or hasattr(v, "__array__")}
    groups = next((c for c in GROUP_COLUMNS if c in adata.obs.columns), None)
    emb = next((k for k in EMBEDDING_KEYS if k in obsm and obsm[k].ndim == 2
                and obsm[k].shape[1] >= 2), None)
    obs: Any = adata.obs
    data = from_matrix(M, gene_names=genes, cell_names=pd.Index(adata.obs_names),
                       obs=obs, obsm=obsm, source=what, default_groups=groups,
                       default_embedding=emb)
    data.layers = layers
    return data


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


def read_mtx(path: str | os.PathLike[str]) -> Dataset:
    """A 10x-style folder: ``matrix.mtx[.gz]`` (genes x cells), ``features.tsv[.gz]`` or
    ``genes.tsv[.gz]`` (id, symbol, ...; the symbol names the gene) and
    ``barcodes.tsv[.gz]`` (one cell per line). Missing name files give positions as names."""
    p = pathlib.Path(path)
    folder = p if p.is_dir() else p.parent
    mtx = p if not p.is_dir() else _first(folder, ("matrix.mtx.gz", "matrix.mtx"))
    if mtx is None:
        raise InputError(f"{folder}: no matrix.mtx or matrix.mtx.gz in this folder")
    try:
        M: Any = _mmread(mtx)
    except Exception as e:
        raise InputError(f"{mtx}: cannot read as Matrix Market ({type(e).__name__}: {e})") \
            from None
    if not sp.issparse(M):
        M = sp.coo_array(np.asarray(M))
    X = sp.csr_array(M).T.tocsr()  # files hold genes x cells
    ncells, ngenes = X.shape
    genes: list[str] | None = None
    cells: list[str] | None = None
    feat = _first(folder, ("features.tsv.gz", "features.tsv", "genes.tsv.gz", "genes.tsv"))
    bars = _first(folder, ("barcodes.tsv.gz", "barcodes.tsv"))
    try:
        if feat is not None:
            rows = _read_table(feat)
            genes = _unique([r[1] if len(r) > 1 else r[0] for r in rows])
            if len(genes) != ngenes:
                raise InputError(f"{feat}: {len(genes)} genes, but {mtx} has {ngenes} rows "
                                 f"(genes)")
        if bars is not None:
            cells = [r[0] for r in _read_table(bars)]
            if len(cells) != ncells:
                raise InputError(f"{bars}: {len(cells)} barcodes, but {mtx} has {ncells} "
                                 f"columns (cells)")
    except (OSError, UnicodeDecodeError, EOFError) as e:
        raise InputError(f"{folder}: cannot read the gene or barcode names "
                         f"({type(e).__name__}: {e})") from None
    return from_matrix(X, gene_names=genes, cell_names=cells, source=str(folder))


def read_npz(path: str | os.PathLike[str]) -> Dataset:
    """A cells x genes matrix saved by ``scipy.sparse.save_npz``; genes and cells are
    named by position."""
    p = pathlib.Path(path)
    try:
        # our own handle: load_npz leaves the file open when it fails
        with open(p, "rb") as f:
            M = sp.load_npz(f)
    except Exception as e:
        raise InputError(f"{p}: cannot read as a scipy.sparse .npz file "
                         f"({type(e).__name__}: {e})") from None
    return from_matrix(M, source=str(p))
