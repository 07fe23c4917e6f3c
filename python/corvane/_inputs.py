"""Argument handling shared by the public functions.

Everything here runs before a kernel does: it resolves an AnnData into its matrix, checks a
sparse matrix's structure and dtype, turns group labels into int32 codes and cell selections
into masks, and raises TypeError/ValueError naming the offending argument. Arrays that already
have the form a kernel reads are passed on as they are, never copied.
"""

from __future__ import annotations

import functools
import importlib
import os
import sys
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, NamedTuple, TypeAlias, TypeGuard, cast

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp

import _accel

from . import _kernels
from .typing import F64, I32, I64

if TYPE_CHECKING:
    from anndata import AnnData

# What the public functions take as an expression matrix (cells x genes).
MatrixLike: TypeAlias = "sp.sparray | sp.spmatrix | npt.NDArray[Any] | AnnData"
# Group labels per cell: int codes, a pandas Categorical/Series, any labels, or an obs column.
GroupsLike: TypeAlias = "npt.ArrayLike | pd.Series[Any] | pd.Categorical | str"

_INT32_MAX = np.iinfo(np.int32).max

# The most OpenMP threads a call may ask for; the kernels refuse more with the same bound. Far
# above the hardware threads of any machine, below where starting a team fails in the runtime.
MAX_THREADS = 1024


class Compressed(NamedTuple):
    """The arrays of a compressed sparse matrix, as the kernels take them.

    In gene-major (CSC) form the slots of ``indptr`` are genes and ``indices`` are cells; in
    cell-major (CSR) form the other way round. ``nrows``/``ncols`` are cells/genes either way.
    """

    data: npt.NDArray[Any]
    indices: npt.NDArray[Any]
    indptr: npt.NDArray[Any]
    nrows: int
    ncols: int


class Resolved(NamedTuple):
    """The matrix behind ``X`` plus what an AnnData adds (gene names, the object itself)."""

    matrix: Any
    gene_names: pd.Index[Any] | None
    adata: AnnData | H5adFile | None


class Codes(NamedTuple):
    """Group code per cell (int32, -1 = no group), the label of each code, cells per code."""

    codes: I32
    labels: pd.Index[Any]
    n_cells: I64


def one_nan(*arrays: npt.NDArray[Any]) -> None:
    """Sets every NaN of the given float arrays (fresh results) to the one quiet NaN, np.nan.

    Which NaN a sum keeps when both operands are NaN depends on the operand order, which
    differs between the kernels of the two layouts, and a NaN made by inf - inf has a sign of
    its own. Neither sign nor payload means anything, so every NaN a result holds is the same
    one: the same bits on every path. One pass over the results (not over the matrix).
    """
    for a in arrays:
        if isinstance(a, np.ndarray) and a.dtype.kind == "f":
            nan = np.isnan(a)
            if nan.any():
                a[nan] = np.nan


def is_anndata(obj: object) -> bool:
    """True for an anndata.AnnData; anndata is only looked at when it is already imported."""
    ad = sys.modules.get("anndata")
    return ad is not None and isinstance(obj, ad.AnnData)


def is_dask(M: object) -> bool:
    """True for a dask array (the X of a dask-backed AnnData); dask is only looked at when it
    is already imported."""
    da = sys.modules.get("dask.array")
    return da is not None and isinstance(M, da.Array)


def is_on_disk(M: object) -> bool:
    """True for a matrix that a backed AnnData leaves on disk."""
    h5py = sys.modules.get("h5py")
    return (h5py is not None and isinstance(M, h5py.Dataset)) or hasattr(M, "group") and hasattr(
        M, "format") and not sp.issparse(M)


def open_h5ad(path: str | os.PathLike[str]) -> Any:
    """A backed (read-only) AnnData of an ``.h5ad`` file: X stays on disk."""
    try:
        # anndata is optional: imported when a file is opened
        import anndata
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(
            "reading .h5ad files needs anndata: pip install 'corvane[anndata]'") from e
    return anndata.read_h5ad(os.fspath(path), backed="r")


class _FileColumns:
    """The columns of a file's obs (or var) group, each read when asked for: ``key in
    columns``, ``columns[key]`` (a pandas Series over the cells' positions), ``.columns``."""

    def __init__(self, group: Any):
        self.group = group
        order = group.attrs.get("column-order", [])
        self.columns = pd.Index([str(k) for k in np.atleast_1d(order)])

    def __getitem__(self, key: str) -> pd.Series[Any]:
        if key not in self.columns:
            raise KeyError(key)
        import anndata

        return pd.Series(anndata.io.read_elem(self.group[key]), name=key)


class _FileRaw(NamedTuple):
    X: Any
    var_names: pd.Index[Any]


class H5adFile:
    """An ``.h5ad`` file opened read-only for the matrices in it, as a path is read: its
    matrices stay on disk (as in a backed AnnData, but layers and ``raw`` too), and of obs and
    var only what a call asks for is read (the cells' names alone took 0.6 s of a 1.5 s
    streamed call at 400,000 cells; a backed AnnData reads them, and every obsm, whole)."""

    def __init__(self, path: str | os.PathLike[str]):
        h5py: Any = importlib.import_module("h5py")
        self.file = h5py.File(os.fspath(path), "r")
        self.obs = _FileColumns(self.file["obs"])
        self.n_obs = _index_length(self.file["obs"])
        self.n_vars = _index_length(self.file["var"])
        self._var_names: pd.Index[Any] | None = None

    @staticmethod
    def readable(path: str | os.PathLike[str]) -> bool:
        """True for a file in the current layout (obs and var as groups of columns), which
        this reads; older layouts are left to anndata."""
        h5py: Any = importlib.import_module("h5py")
        try:
            f = h5py.File(os.fspath(path), "r")
        except OSError:  # not HDF5, or not there: anndata says so as it always has
            return False
        with f:
            try:
                return all(h5ad_encoding(f[k]) == "dataframe" and _index_length(f[k]) >= 0
                           for k in ("obs", "var"))
            except (KeyError, TypeError, AttributeError):
                return False

    @property
    def X(self) -> Any:
        return _on_disk(self.file["X"]) if "X" in self.file else None

    @property
    def var_names(self) -> pd.Index[Any]:
        if self._var_names is None:
            self._var_names = _index_of(self.file["var"])
        return self._var_names

    @property
    def layers(self) -> dict[str, Any]:
        group = self.file.get("layers")
        return {} if group is None else {k: _on_disk(group[k]) for k in group.keys()}

    @property
    def raw(self) -> _FileRaw | None:
        group = self.file.get("raw")
        if group is None or "X" not in group:
            return None
        return _FileRaw(_on_disk(group["X"]), _index_of(group["var"]))


def _index_length(group: Any) -> int:
    """The length of a dataframe group's index: a dataset, or a group of nullable strings
    (values and a mask). Raises KeyError, TypeError or AttributeError for anything else."""
    index = group[str(group.attrs["_index"])]
    if h5ad_encoding(index).startswith("nullable-"):
        index = index["values"]
    return int(index.shape[0])


def _index_of(group: Any) -> pd.Index[Any]:
    import anndata

    names: Any = anndata.io.read_elem(group[str(group.attrs["_index"])])
    return cast("pd.Index[Any]", pd.Index(names))


def _on_disk(element: Any) -> Any:
    """A matrix element of a file as a backed AnnData gives it: a dense one as its dataset,
    a sparse one as anndata's dataset over the group (nothing read)."""
    import anndata

    if h5ad_encoding(element) in ("csr_matrix", "csc_matrix"):
        return anndata.io.sparse_dataset(element)
    return element


def is_path(X: object) -> TypeGuard[str | os.PathLike[str]]:
    return isinstance(X, (str, os.PathLike))


def is_backed(X: object) -> bool:
    return is_anndata(X) and bool(getattr(X, "isbacked", False))


def h5ad_encoding(element: Any) -> str:
    """The ``encoding-type`` an ``.h5ad`` file gives an element (``"csr_matrix"``,
    ``"csc_matrix"``, ``"array"``, ...), as text; ``""`` when it gives none (a plain dataset,
    or a file written by hand)."""
    attrs: Any = getattr(element, "attrs", {})
    encoding = attrs.get("encoding-type", "")
    return encoding.decode() if isinstance(encoding, bytes) else str(encoding)


def in_memory(M: object) -> Any:
    """M, or a dask array computed once into memory (its chunks joined), for the functions
    that need the values themselves rather than per-gene or per-group sums."""
    return cast(Any, M).compute() if is_dask(M) else M


def resolve(X: object, layer: str | None, use_raw: bool) -> Resolved:
    """The matrix to work on: ``X`` itself, or the chosen matrix of an AnnData.

    A path names an ``.h5ad`` file, opened backed: its X stays on disk and is streamed.
    """
    if is_path(X):
        X = H5adFile(X) if H5adFile.readable(X) else open_h5ad(X)
    if not is_anndata(X) and not isinstance(X, H5adFile):
        if layer is not None or use_raw:
            raise TypeError(
                f"layer= and use_raw= need an AnnData X, got {type(X).__name__}")
        return Resolved(X, None, None)
    adata: Any = X
    if layer is not None and use_raw:
        raise ValueError("give either layer= or use_raw=True, not both")
    if use_raw:
        if adata.raw is None:
            raise ValueError("use_raw=True, but adata.raw is None")
        return Resolved(adata.raw.X, adata.raw.var_names, adata)
    if layer is not None:
        if layer not in adata.layers:
            raise ValueError(f"layer {layer!r} is not in adata.layers ({_listing(adata.layers)})")
        return Resolved(adata.layers[layer], adata.var_names, adata)
    if adata.X is None:
        raise ValueError("adata.X is None; pass layer= (or use_raw=True where the function "
                         "takes it)")
    return Resolved(adata.X, adata.var_names, adata)


def _listing(keys: Any) -> str:
    # An AnnData without layers lists one key, None.
    names = [str(k) for k in keys if k is not None]
    return f"it has {', '.join(map(repr, sorted(names)))}" if names else "it has none"


def is_int(value: object) -> TypeGuard[int | np.integer[Any]]:
    """True for a Python or NumPy integer, but not for a bool (which Python counts as one)."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def check_threads(n_threads: int | None) -> int:
    """The kernels' n_threads: 0 keeps the current OpenMP setting. A function that passes a
    positive one on to the kernels is wrapped in :func:`keeps_thread_setting`."""
    if n_threads is None:
        return 0
    if not is_int(n_threads):
        raise TypeError(f"n_threads must be None or a positive int, got {n_threads!r}")
    if not 1 <= n_threads <= MAX_THREADS:
        raise ValueError(f"n_threads must be None or a positive int up to {MAX_THREADS}, "
                         f"got {n_threads}")
    return int(n_threads)


# Zero-size arrays for a call that only sets the OpenMP thread count (one empty column range).
_NO_VALUES, _NO_OFFSETS = np.zeros(0), np.zeros(1, np.int64)


def keeps_thread_setting[**P, R](function: Callable[P, R]) -> Callable[P, R]:
    """``function``, leaving the calling thread's OpenMP setting as it found it.

    A kernel given a positive ``n_threads`` makes it the setting of the calling thread for
    good (that is how ``_accel`` works); a public function takes ``n_threads`` for its own
    call only, so it puts the setting back afterwards, also when it raises. Two cheap reads of
    the setting per call; the setting is written back only when it changed.
    """
    @functools.wraps(function)
    def call(*args: P.args, **kwargs: P.kwargs) -> R:
        before = _accel.max_threads()
        try:
            return function(*args, **kwargs)
        finally:
            if _accel.max_threads() != before and 1 <= before <= MAX_THREADS:
                # with n_threads > 0 the kernel sets the count; on no data it computes nothing
                _accel.col_mean_var(_NO_VALUES, _NO_OFFSETS, 0, n_threads=before)

    return call


def check_positive(value: object, name: str, *, optional: bool = False) -> int:
    """``value`` as an int of at least 1 (None too when ``optional``)."""
    what = "None or a positive int" if optional else "a positive int"
    if not is_int(value):
        raise TypeError(f"{name} must be {what}, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be {what}, got {value}")
    return int(value)


def check_flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def _sparse_of(M: object, name: str) -> Any:
    """A CSC/CSR matrix or array, in canonical form; a dense 2-D array becomes CSC."""
    if sp.issparse(M):
        S: Any = M
        if S.format not in ("csc", "csr"):
            raise TypeError(f"{name} must be a CSC or CSR sparse matrix, got {type(M).__name__} "
                            f"(format {S.format!r}); convert it with .tocsc()")
        if S.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional, got shape {S.shape}")
    elif isinstance(M, np.ndarray):
        if M.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional (cells x genes), got shape {M.shape}")
        _check_values(M.dtype, name)
        # A dense matrix has no arrays to pass through: one conversion to CSC.
        return sp.csc_array(np.asarray(M))
    else:
        raise TypeError(f"{name} must be a scipy.sparse CSC/CSR matrix or array, a 2-D NumPy "
                        f"array or an AnnData, got {type(M).__name__}{_not_in_memory(M)}")
    _check_values(S.data.dtype, name)
    _check_structure(S, name)
    if not S.has_canonical_format:
        # Duplicate entries would count twice in the stored-entry counts and the squares;
        # summing them needs a sorted copy (the caller's matrix is left as it is). An index
        # outside the shape is named here, at its position in the caller's matrix.
        csc = S.format == "csc"
        check_minor_indices(S.indices[: int(S.indptr[-1])], S.shape[0 if csc else 1], name,
                            "nrows" if csc else "ngenes")
        S = S.copy()
        S.sum_duplicates()
    return S


def _not_in_memory(M: object) -> str:
    """How to get a matrix that is not in memory (on disk, or lazy) into a usable form."""
    kind = type(M)
    if kind.__module__.startswith("anndata") and "Dataset" in kind.__name__:
        return (": the matrix of an AnnData opened with backed= stays on disk; load it with "
                "adata.to_memory() (or a slice, adata[rows].to_memory())")
    if kind.__module__.startswith("dask"):
        return (": a dask array (an AnnData from anndata's lazy reader holds one); use "
                "corvane.dask.gene_stats / group_stats on it, or load it with .to_memory() "
                "on the AnnData")
    return ""


def _check_values(dtype: np.dtype[Any], name: str) -> None:
    if dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers (float, integer or bool), "
                        f"got dtype {dtype}")


def _check_structure(S: Any, name: str) -> None:
    """Offsets must cover the stored arrays exactly; index values are checked by the kernels."""
    major = S.shape[1] if S.format == "csc" else S.shape[0]
    indptr, nstored = S.indptr, S.indices.shape[0]
    if indptr.ndim != 1 or indptr.shape[0] != major + 1:
        raise ValueError(f"{name}.indptr must have {major + 1} entries for shape {S.shape}, "
                         f"got {indptr.shape[0]}")
    if S.data.shape[0] != nstored:
        raise ValueError(f"{name}.data and {name}.indices differ in length "
                         f"({S.data.shape[0]} vs {nstored})")
    if indptr[0] != 0 or indptr[-1] > nstored or (major > 0 and np.any(indptr[1:] < indptr[:-1])):
        raise ValueError(f"{name}.indptr must start at 0, never decrease and end within the "
                         f"{nstored} stored entries")


def check_minor_indices(indices: npt.NDArray[Any], bound: int, name: str, dim: str,
                        start: int = 0) -> None:
    """Every index in [0, bound), or a ValueError naming the first one outside.

    One vectorised pass (the maximum of the indices read as unsigned, so that a negative index
    is the largest of all); the fault is located only when there is one. ``start`` is the
    position of ``indices[0]`` in the whole matrix, for the message.
    """
    ix = np.asarray(indices)
    if ix.size == 0:
        return
    if ix.dtype.kind == "i" and ix.dtype.itemsize in (4, 8) and ix.flags.c_contiguous:
        top = int(ix.view(np.uint32 if ix.dtype.itemsize == 4 else np.uint64).max())
        if top < bound:
            return
    elif ix.min() >= 0 and ix.max() < bound:
        return
    at = int(np.flatnonzero((ix < 0) | (ix >= bound))[0])
    raise ValueError(f"{name}.indices[{start + at}] = {ix[at]} is outside [0, {dim} = {bound})")


def check_csc_rows(indices: npt.NDArray[Any], indptr: npt.NDArray[Any], nrows: int, name: str,
                   start: int = 0) -> None:
    """The row indices of CSC columns, as the cell-major kernels check column indices: inside
    [0, nrows), ascending strictly within each column (sorted, no duplicates), and as many as
    ``indptr`` (rebased to 0) says. ``start`` is the position of ``indices[0]`` in the whole
    matrix. One pass over the indices (``_kernels.first_noncanonical``)."""
    ix = np.asarray(indices)
    stored = int(indptr[-1]) if len(indptr) else 0
    if ix.shape[0] != stored:
        raise ValueError(f"{name}: columns hold {ix.shape[0]} row indices from position "
                         f"{start} on where indptr says {stored} (a truncated or damaged file?)")
    p = _kernels.first_noncanonical(ix, indptr, nrows)
    if p < 0:
        return
    if not 0 <= ix[p] < nrows:
        raise ValueError(f"{name}.indices[{start + p}] = {ix[p]} is outside [0, nrows = {nrows})")
    raise ValueError(
        f"{name}.indices must ascend strictly within each column (canonical CSC: sorted, no "
        f"duplicates), but indices[{start + p - 1}] = {ix[p - 1]} >= indices[{start + p}] = "
        f"{ix[p]}")


def _oriented(M: object, name: str, fmt: str) -> Compressed:
    """The `fmt` ("csc" or "csr") arrays of M: passed through when M has that format already,
    otherwise converted once by csc_to_csr (int64 indices, values in their own type)."""
    S = _sparse_of(M, name)
    nrows, ncols = (int(n) for n in S.shape)
    if S.format == fmt:
        return Compressed(S.data, S.indices, S.indptr, nrows, ncols)
    # The CSR arrays of X are the CSC arrays of X.T, so one conversion serves both directions.
    nminor, nmajor = (ncols, nrows) if fmt == "csc" else (nrows, ncols)
    try:
        d, i, p = _accel.csc_to_csr(S.data, S.indices, S.indptr, nminor, nmajor)
    except ValueError:
        # The kernel names its own arguments; name the matrix's dimension instead (for CSR
        # input the indices are columns, bounded by the number of genes).
        outside = np.flatnonzero((S.indices < 0) | (S.indices >= nminor))
        if outside.size == 0:
            raise
        at = int(outside[0])
        dim = "ncols" if fmt == "csc" else "nrows"
        raise ValueError(f"{name}.indices[{at}] = {S.indices[at]} is outside "
                         f"[0, {dim} = {nminor})") from None
    return Compressed(d, i, p, nrows, ncols)


def sparse_input(M: object, name: str = "X") -> tuple[Compressed, str]:
    """The arrays of M as stored, with their orientation ("csc" or "csr"): neither is
    converted (a dense array becomes CSC once)."""
    S = _sparse_of(M, name)
    nrows, ncols = (int(n) for n in S.shape)
    return Compressed(S.data, S.indices, S.indptr, nrows, ncols), str(S.format)


def gene_major(M: object, name: str = "X") -> Compressed:
    """CSC arrays of M: CSC input passes through, CSR input is converted once."""
    return _oriented(M, name, "csc")


def cell_major(M: object, name: str = "X") -> Compressed:
    """CSR arrays of M: CSR input passes through, CSC input is converted once."""
    return _oriented(M, name, "csr")


def canonical(M: object, name: str = "X") -> Any:
    """M as a CSC/CSR matrix that every function reads without another copy.

    Canonical (sorted indices, no duplicates), float32 or float64 values, and every index
    checked to lie inside the shape, so that a damaged matrix is refused here once.
    """
    S = _sparse_of(M, name)
    minor = S.shape[0] if S.format == "csc" else S.shape[1]
    ix = S.indices[: S.indptr[-1]]
    if ix.size and (ix.min() < 0 or ix.max() >= minor):
        axis = "row" if S.format == "csc" else "column"
        raise ValueError(f"{name}.indices must lie in [0, {minor}) ({axis}s of shape {S.shape}), "
                         f"got {ix.min()} .. {ix.max()}")
    if S.data.dtype.kind != "f" or S.data.dtype.itemsize > 8:
        S = S.astype(np.float64)
    elif S.data.dtype.itemsize < 4:
        S = S.astype(np.float32)
    return S


def obs_column(adata: AnnData | H5adFile | None, key: str, name: str) -> Any:
    if adata is None:
        raise TypeError(f"{name}={key!r} names an obs column, which needs an AnnData X")
    if key not in adata.obs.columns:
        raise ValueError(f"{name}: {key!r} is not a column of adata.obs "
                         f"(it has {list(adata.obs.columns)})")
    return adata.obs[key]


def group_codes(groups: object, ncells: int | None, adata: AnnData | H5adFile | None,
                name: str = "groups") -> Codes:
    """int32 codes per cell and their labels.

    Integer arrays are codes already (negative = no group, labels 0 .. max); a pandas
    Categorical (or categorical Series) gives its codes and categories; anything else is
    factorised into sorted labels, with missing values (None, NaN) in no group.
    """
    if isinstance(groups, str):
        groups = obs_column(adata, groups, name)
    if type(groups).__module__.startswith("xarray"):
        # An obs column of an AnnData read lazily: its values (a Categorical, or an array)
        groups = groups.data  # type: ignore[attr-defined]
    if isinstance(groups, pd.Series):
        groups = groups.array
    if isinstance(groups, (pd.Categorical, pd.arrays.Categorical)) or isinstance(
            getattr(groups, "dtype", None), pd.CategoricalDtype):
        cat = pd.Categorical(cast(Any, groups))
        _check_length(cat.shape[0], ncells, name)
        codes = np.asarray(cat.codes, dtype=np.int32)
        labels: pd.Index[Any] = pd.Index(cat.categories)
    else:
        arr = np.asarray(groups)
        if arr.dtype.kind in "US" and not isinstance(groups, np.ndarray):
            # NumPy would turn mixed labels (["x", 1]) into strings; keep them as they are
            arr = np.asarray(groups, dtype=object)
        if arr.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional (one label per cell), "
                             f"got shape {arr.shape}")
        _check_length(arr.shape[0], ncells, name)
        if arr.dtype.kind in "iu":
            if arr.size and (arr.max() >= _INT32_MAX or arr.min() < np.iinfo(np.int32).min):
                raise ValueError(f"{name}: integer codes must lie within int32, got "
                                 f"{arr.min()} .. {arr.max()}")
            codes = np.ascontiguousarray(arr, dtype=np.int32)
            top = int(codes.max()) + 1 if codes.size else 0
            if top > codes.shape[0]:
                # Every code up to the largest is a group, and each costs a row of every
                # per-group result: refuse codes that are mostly unused rather than allocate.
                raise ValueError(
                    f"{name}: integer codes number the groups 0 .. max, and the largest code "
                    f"({top - 1}) is not below the number of cells ({codes.shape[0]}); pass "
                    f"pandas.Categorical({name}) to have only the codes that occur as groups")
            labels = pd.RangeIndex(max(top, 0))
        else:
            codes, labels = _factorize(arr)
    counted = codes[codes >= 0]
    n_cells = np.bincount(counted, minlength=len(labels)).astype(np.int64)
    return Codes(codes, labels, n_cells)


def _factorize(arr: npt.NDArray[Any]) -> tuple[I32, pd.Index[Any]]:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            raw_codes, uniques = pd.factorize(arr, sort=True)
    except TypeError:  # labels of mixed types do not sort: keep first-seen order
        raw_codes, uniques = pd.factorize(arr, sort=False)
    return np.asarray(raw_codes, dtype=np.int32), pd.Index(uniques)


def _check_length(n: int, ncells: int | None, name: str) -> None:
    if ncells is not None and n != ncells:
        raise ValueError(f"{name} has {entries(n)}, but X has {ncells} cells (rows)")


def entries(n: int) -> str:
    """'1 entry', '2 entries'."""
    return f"{n} entry" if n == 1 else f"{n} entries"


def cell_mask(selection: object, ncells: int, adata: AnnData | H5adFile | None,
              name: str) -> npt.NDArray[np.bool_]:
    """A boolean mask over cells from a mask, an array of cell indices or a bool obs column."""
    if isinstance(selection, str):
        selection = obs_column(adata, selection, name)
    arr = np.asarray(selection)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be a 1-D boolean mask or array of cell indices, "
                         f"got shape {arr.shape}")
    if arr.dtype.kind == "b":
        _check_length(arr.shape[0], ncells, name)
        return arr.astype(bool, copy=False)
    if arr.size == 0:
        return np.zeros(ncells, dtype=bool)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"{name} must be a boolean mask or an array of cell indices, "
                        f"got dtype {arr.dtype}")
    if arr.min() < 0 or arr.max() >= ncells:
        raise ValueError(f"{name}: cell indices must lie in [0, {ncells}), "
                         f"got {arr.min()} .. {arr.max()}")
    mask = np.zeros(ncells, dtype=bool)
    mask[arr] = True
    return mask


def float_vector(values: object, name: str) -> F64:
    arr = np.asarray(values)
    if arr.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    return np.ascontiguousarray(arr, dtype=np.float64)


def pair_membership(in_a: object, in_b: object, ncells: int, adata: AnnData | H5adFile | None,
                    subsample: object = None, seed: object = None) -> I32:
    """Two groups of cells to compare, as membership codes per cell (0, 1, -1 = neither).

    With ``subsample``, at most that many cells of each group are drawn without replacement,
    group a first, from ``numpy.random.default_rng(seed)``: the one draw every comparison
    makes, in memory or streamed, so that the same seed picks the same cells.
    """
    a = cell_mask(in_a, ncells, adata, "in_a")
    b = cell_mask(in_b, ncells, adata, "in_b")
    overlap = int(np.count_nonzero(a & b))
    if overlap:
        raise ValueError(f"in_a and in_b share {overlap} cells; a cell can be in one group only")
    ia, ib = np.flatnonzero(a), np.flatnonzero(b)
    if subsample is not None:
        n = check_positive(subsample, "subsample", optional=True)
        rng = np.random.default_rng(cast(Any, seed))
        ia = np.sort(rng.choice(ia, size=min(n, ia.size), replace=False))
        ib = np.sort(rng.choice(ib, size=min(n, ib.size), replace=False))
    elif seed is not None:
        raise TypeError("seed is only used with subsample")
    membership = np.full(ncells, -1, dtype=np.int32)
    membership[ia] = 0
    membership[ib] = 1
    return membership


def gene_names_index(gene_names: object, fallback: pd.Index[Any] | None,
                     ngenes: int) -> pd.Index[Any]:
    """The names of the genes: ``gene_names`` checked against ``ngenes``, else
    ``fallback`` (an AnnData's ``var_names``), else the positions 0 .. n-1."""
    if gene_names is None:
        return fallback if fallback is not None else pd.RangeIndex(ngenes)
    names: pd.Index[Any] = pd.Index(np.asarray(gene_names))
    if names.ndim != 1 or len(names) != ngenes:
        raise ValueError(f"gene_names has {entries(len(names))}, but X has {ngenes} genes")
    return names
