"""From counts to clusters and a map: the implementations behind ``pp.normalize_total``,
``pp.log1p``, ``pp.pca``, ``pp.neighbors``, ``tl.leiden`` and ``tl.umap``.

Each function writes the fields scanpy writes, with scanpy's defaults, and leans on the field's
libraries for the heavy lifting: a PCA through the genes' covariance matrix over row blocks
(scikit-learn's PCA with implicit centring beyond 4000 genes),
pynndescent (or scikit-learn's exact search for small inputs), umap-learn's fuzzy simplicial
set and layout, python-igraph's Leiden. Those live in the ``map`` extra
(``pip install "corvane[map]"``); :func:`missing` names what is not installed.

What is copied: ``normalize_total`` and ``log1p`` change the stored values of a float matrix in
place, as scanpy's ``inplace=True`` does, in row blocks so that the per-value scale factors
never take more than a few MB; an integer matrix is turned into float32 once (a scaled copy
is unavoidable there: the result is not an integer). ``pca`` takes the selected genes' columns
of the matrix (a sparse subset, the only copy; scikit-learn needs a matrix of them) and never a
dense copy of the matrix: scikit-learn centres implicitly.
"""

from __future__ import annotations

import contextlib
import importlib.util
import random
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp

from . import _kernels
from ._inputs import check_flag, check_positive, is_anndata
from .typing import F64

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["MAP_PACKAGES", "MAP_INSTALL", "missing", "normalize_total", "log1p", "pca",
           "neighbors", "leiden", "umap", "scale_rows", "cell_totals", "log1p_values",
           "covariance_pca", "dense_rows"]

# import name -> distribution name, for the messages
MAP_PACKAGES = {"sklearn": "scikit-learn", "pynndescent": "pynndescent", "umap": "umap-learn",
                "igraph": "igraph"}
MAP_INSTALL = 'pip install "corvane[map]"'
# below this many cells the neighbours are found exactly (scanpy's switch is the same)
EXACT_BELOW = 4096
# values scaled per block of rows: bounds the temporary of per-value factors
_BLOCK_VALUES = 1 << 20


def _sparse(M: Any) -> bool:
    """scipy's issparse without its type narrowing (the arrays stay Any to the checker)."""
    return bool(sp.issparse(M))


def missing(*modules: str) -> list[str]:
    """The distributions of the ``map`` extra (or of ``modules``) that are not installed."""
    names = modules or tuple(MAP_PACKAGES)
    return [MAP_PACKAGES.get(m, m) for m in names if importlib.util.find_spec(m) is None]


def _require(*modules: str) -> None:
    gone = missing(*modules)
    if gone:
        raise ImportError(f"this step needs {', '.join(gone)}: {MAP_INSTALL}")


def _umap() -> Any:
    """umap-learn's umap_ module, imported without its note that TensorFlow (for the
    parametric variant, unused here) is missing."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ImportWarning)
        import umap.umap_
    return umap.umap_


def _adata(adata: object) -> AnnData:
    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    return adata  # type: ignore[return-value]


def _matrix(adata: AnnData, layer: str | None) -> Any:
    if layer is None:
        return adata.X
    if layer not in adata.layers:
        raise KeyError(f"layer {layer!r} not found (layers: "
                       f"{', '.join(map(str, adata.layers.keys())) or 'none'})")
    return adata.layers[layer]


def _set_matrix(adata: AnnData, layer: str | None, M: Any) -> None:
    if layer is None:
        adata.X = M
    else:
        adata.layers[layer] = M


def _float(M: Any) -> Any:
    """M itself when its values are floating point; otherwise a float32 copy (counts)."""
    dtype = M.dtype
    if np.issubdtype(dtype, np.floating):
        return M
    return M.astype(np.float32)


def cell_totals(M: Any) -> F64:
    """Each cell's (row's) sum of its stored values, in float64."""
    if _sparse(M):
        if M.format == "csr":
            data = np.asarray(M.data, dtype=np.float64)
            cuts = np.asarray(M.indptr, dtype=np.int64)
            sums = np.add.reduceat(data, cuts[:-1]) if data.size else np.zeros(M.shape[0])
            # reduceat gives the next row's value for an empty row
            return np.where(cuts[1:] > cuts[:-1], sums[:M.shape[0]], 0.0)
        if M.format == "csc":
            return np.bincount(np.asarray(M.indices), weights=M.data,
                               minlength=M.shape[0]).astype(np.float64)
        return cell_totals(M.tocsr())
    return np.asarray(M, dtype=np.float64).sum(axis=1)


def scale_rows(M: Any, factor: F64) -> None:
    """Multiply every stored value of row i by ``factor[i]``, in place, in M's own dtype."""
    f = np.asarray(factor, dtype=M.dtype)
    if not _sparse(M):
        M *= f[:, None]
        return
    if M.format == "csc":
        data, rows = M.data, M.indices
        for a in range(0, data.size, _BLOCK_VALUES):
            b = min(a + _BLOCK_VALUES, data.size)
            data[a:b] *= f[rows[a:b]]
        return
    if M.format != "csr":
        raise TypeError(f"expected a CSR or CSC matrix, got {M.format}")
    indptr = np.asarray(M.indptr, dtype=np.int64)
    counts = np.diff(indptr)
    # row blocks of about _BLOCK_VALUES stored values each
    edges = np.searchsorted(indptr, np.arange(0, indptr[-1] + _BLOCK_VALUES, _BLOCK_VALUES))
    edges = np.unique(np.clip(np.r_[0, edges, M.shape[0]], 0, M.shape[0]))
    for r0, r1 in zip(edges[:-1], edges[1:]):
        a, b = indptr[r0], indptr[r1]
        M.data[a:b] *= np.repeat(f[r0:r1], counts[r0:r1])


def log1p_values(values: npt.NDArray[Any], out: npt.NDArray[Any] | None = None) -> Any:
    """``log1p`` of every value with the C library's bits, as the kernels' ``lognorm`` takes it
    (in double precision, rounded once to ``out``'s type): NumPy's own ``log1p`` follows the
    CPU's vector units in its last bits, so a report would differ from one machine to the
    next. ``out`` may be ``values`` itself; without it the result is float64."""
    values = np.asarray(values)
    if out is None:
        return _kernels.log1p(values, out=np.empty(values.shape))
    if not out.flags.c_contiguous or out.dtype not in (np.float32, np.float64):
        out[...] = log1p_values(values)
        return out
    return _kernels.log1p(values, out=out)


def dense_rows(data: npt.NDArray[Any], indices: npt.NDArray[Any], indptr: npt.NDArray[Any],
               position: npt.NDArray[np.int64], ncols: int, lognorm: bool,
               out: F64 | None = None) -> F64:
    """Rows of a CSR block as a dense float64 block (C order) of the columns ``position`` maps
    to (``position[gene]`` its column, -1 for a gene left out), ``log1p`` first when
    ``lognorm``; written into ``out`` (rows x ``ncols``, float64, C order) when given, so a
    caller can reuse one block."""
    nrows = np.shape(indptr)[0] - 1
    if out is None:
        out = np.empty((nrows, ncols))
    return _kernels.csr_dense_rows(data, indices, indptr, position, out, lognorm=lognorm)


# genes up to which the PCA goes through their covariance matrix (genes x genes in memory;
# a Gram matrix of 2000 genes adds 4 million products per cell, BLAS's fastest work)
COVARIANCE_UP_TO = 4000
_BLOCK_ROWS = 4096  # rows per dense block of the PCA: 4096 x 2000 genes x 8 bytes = 64 MB


def _row_blocks(X: Any) -> Any:
    """Dense float64 row blocks of sparse or dense ``X``, for :func:`covariance_pca`."""
    n, nvars = X.shape
    if _sparse(X):
        C = sp.csr_matrix(X)  # a CSR matrix as is
        position = np.arange(nvars, dtype=np.int64)
        indptr = np.asarray(C.indptr, dtype=np.int64)

        def sparse_blocks() -> Any:
            # one block, refilled: the consumer is done with a block before asking for the next
            block = np.empty((min(_BLOCK_ROWS, n), nvars))
            for r0 in range(0, n, _BLOCK_ROWS):
                r1 = min(r0 + _BLOCK_ROWS, n)
                p0, p1 = int(indptr[r0]), int(indptr[r1])
                yield dense_rows(C.data[p0:p1], C.indices[p0:p1], indptr[r0:r1 + 1] - p0,
                                 position, nvars, False, out=block[:r1 - r0])
        return sparse_blocks
    A = np.asarray(X)
    return lambda: (np.asarray(A[r0:r0 + _BLOCK_ROWS], dtype=np.float64)
                    for r0 in range(0, n, _BLOCK_ROWS))


def _one_blas_thread() -> Any:
    """A context in which BLAS runs on one thread (threadpoolctl, a dependency of
    scikit-learn), or a plain context without it."""
    try:
        from threadpoolctl import threadpool_limits  # type: ignore[import-untyped]
    except ImportError:  # pragma: no cover - installed with scikit-learn
        return contextlib.nullcontext()
    return threadpool_limits(1, user_api="blas")


def covariance_pca(blocks: Any, nobs: int, nvars: int,
                   n_comps: int) -> tuple[F64, F64, F64, F64]:
    """PCA through the covariance matrix of the variables, over row blocks.

    ``blocks()`` gives the rows in order as dense float64 blocks (rows x ``nvars``), and is
    called twice: once to add up the centred Gram matrix, once for the scores. Never more than
    one block and the ``nvars x nvars`` matrix are in memory, so the same code runs on a
    matrix in memory and on one streamed from disk, with the same results: the reason it is
    written here rather than taken from scikit-learn, whose "covariance_eigh" solver needs the
    whole matrix at once. Centring: a first block's mean is the shift, and the sum of the
    shifted values corrects the Gram matrix exactly (no cancellation of large squares).
    Signs: each component's largest loading (by magnitude, first of equals) is positive.

    Returns scores (``nobs x n_comps``), components (``n_comps x nvars``), explained variance
    and its ratio of the total, as scikit-learn's PCA.
    """
    from scipy.linalg import eigh
    from scipy.linalg.blas import dsyrk

    gram = np.zeros((nvars, nvars), order="F")
    total = np.zeros(nvars)
    shift: F64 | None = None
    work = np.empty((0, nvars))
    seen = 0
    for block in blocks():
        rows = block.shape[0]
        if rows == 0:
            continue
        if shift is None:
            shift = block.mean(axis=0)
        if work.shape[0] < rows:
            work = np.empty((rows, nvars))
        centred = work[:rows]
        np.subtract(block, shift, out=centred)
        total += centred.sum(axis=0)
        # upper triangle of centred.T @ centred, added in place; centred.T is Fortran-ordered,
        # so BLAS reads the block where it lies (passing centred with trans=1 copies it)
        gram = dsyrk(1.0, centred.T, beta=1.0, c=gram, trans=0, overwrite_c=True)
        seen += rows
    del work
    if seen != nobs or shift is None:
        raise ValueError(f"the blocks held {seen} rows, expected {nobs}")
    mean = shift + total / nobs
    cov = np.triu(gram) + np.triu(gram, 1).T
    cov -= np.outer(total, total) / nobs
    cov /= max(nobs - 1, 1)
    # one BLAS thread: the reduction to tridiagonal form is matrix-vector work, which OpenBLAS's
    # threads slow down (2000 genes: 3 s alone, 30 s threaded on a busy 2-core machine); the
    # components then also no longer depend on the BLAS thread count
    with _one_blas_thread():
        values, vectors = eigh(cov, subset_by_index=[nvars - n_comps, nvars - 1])
    order = np.argsort(values)[::-1]
    values, comps = np.maximum(values[order], 0.0), vectors[:, order].T
    biggest = np.argmax(np.abs(comps), axis=1)
    comps *= np.sign(comps[np.arange(n_comps), biggest])[:, None]
    offset = mean @ comps.T
    scores = np.empty((nobs, n_comps))
    at = 0
    for block in blocks():
        scores[at:at + block.shape[0]] = block @ comps.T - offset
        at += block.shape[0]
    trace = float(np.trace(cov))
    ratio = values / trace if trace > 0 else np.zeros_like(values)
    return scores, np.ascontiguousarray(comps), values, ratio


def normalize_total(adata: AnnData, *, target_sum: float | None = None,
                    exclude_highly_expressed: bool = False, max_fraction: float = 0.05,
                    key_added: str | None = None, layer: str | None = None,
                    inplace: bool = True, copy: bool = False) -> AnnData | dict[str, Any] | None:
    """Scale every cell to the same total, like ``scanpy.pp.normalize_total``.

    Each cell's values are multiplied by ``target_sum / total``, ``target_sum`` defaulting to
    the median total of the cells with a non-zero total; cells with a total of 0 stay as they
    are. A float matrix is scaled in place (no copy, as scanpy's ``inplace=True``); integer
    counts become float32 first.

    Parameters
    ----------
    adata : AnnData
    target_sum : float, optional
        Total of every cell after scaling (default: the median total).
    exclude_highly_expressed : bool, default False
        Leave out of each cell's total the genes that make up more than ``max_fraction`` of
        the total of at least one cell.
    max_fraction : float, default 0.05
    key_added : str, optional
        Also write each cell's normalisation factor (its total before scaling over
        ``target_sum``, as scanpy) into ``adata.obs[key_added]``.
    layer : str, optional
        Scale this layer instead of ``X``.
    inplace : bool, default True
        Scale the matrix; otherwise leave it and return ``{"X": scaled copy, "norm_factor":
        each cell's total over target_sum}``.
    copy : bool, default False
        Work on a copy of ``adata`` and return it.
    """
    adata = _adata(adata)
    inplace, copy = check_flag(inplace, "inplace"), check_flag(copy, "copy")
    if copy:
        adata = adata.copy()
    if target_sum is not None and not (np.isfinite(target_sum) and target_sum > 0):
        raise ValueError(f"target_sum must be a positive number, got {target_sum!r}")
    if not 0 < max_fraction <= 1:
        raise ValueError(f"max_fraction must be in (0, 1], got {max_fraction!r}")
    M = _matrix(adata, layer)
    if _sparse(M) and M.format not in ("csr", "csc"):
        M = M.tocsr()
    if _sparse(M) and M.nnz and float(M.data.min()) < 0:
        raise ValueError("normalize_total needs counts: the matrix has negative values "
                         "(scaled data); use the counts (layer= or .raw)")
    totals = cell_totals(M)
    if exclude_highly_expressed:
        high = _highly_expressed(M, totals, max_fraction)
        totals = totals - cell_totals(M[:, high]) if high.any() else totals
    target = (float(np.median(totals[totals > 0])) if np.any(totals > 0) else 1.0) \
        if target_sum is None else float(target_sum)
    with np.errstate(divide="ignore"):
        factor = np.where(totals > 0, target / totals, 1.0)
    if not inplace:
        scaled = _float(M)
        scaled = scaled.copy() if scaled is M else scaled
        scale_rows(scaled, factor)
        return {"X": scaled, "norm_factor": totals / target}
    out = _float(M)
    scale_rows(out, factor)
    _set_matrix(adata, layer, out)
    if key_added is not None:
        adata.obs[key_added] = totals / target
    return adata if copy else None


def _highly_expressed(M: Any, totals: F64, max_fraction: float) -> npt.NDArray[np.bool_]:
    """Genes above ``max_fraction`` of the total of at least one cell."""
    R = sp.csr_array(M) if _sparse(M) else sp.csr_array(np.asarray(M))
    rows = np.repeat(np.arange(R.shape[0]), np.diff(R.indptr))
    over = R.data > max_fraction * totals[rows]
    high = np.zeros(R.shape[1], dtype=bool)
    high[R.indices[over]] = True
    return high


def log1p(adata: AnnData, *, base: float | None = None, layer: str | None = None,
          copy: bool = False) -> AnnData | None:
    """``log(1 + x)`` of every value, in place, like ``scanpy.pp.log1p``; writes
    ``adata.uns["log1p"] = {"base": base}`` (None: natural log)."""
    adata = _adata(adata)
    if check_flag(copy, "copy"):
        adata = adata.copy()
    if base is not None and not (np.isfinite(base) and base > 0 and base != 1):
        raise ValueError(f"base must be a positive number other than 1, got {base!r}")
    if "log1p" in adata.uns:
        import warnings
        warnings.warn("adata.X seems to be already log-transformed (uns['log1p'] is set)",
                      UserWarning, stacklevel=2)
    M = _float(_matrix(adata, layer))
    values = M.data if _sparse(M) else M
    if values.size and float(values.min()) < -1:
        raise ValueError("log1p of values below -1 is undefined: the matrix holds scaled data")
    log1p_values(values, out=values)  # the C library's bits, whatever the CPU
    if base is not None:
        values /= values.dtype.type(np.log(base))
    _set_matrix(adata, layer, M)
    adata.uns["log1p"] = {"base": base}
    return adata if copy else None


def _pca_scores(X: Any, n_comps: int, svd_solver: str | None,
                random_state: int) -> tuple[F64, F64, F64, F64]:
    """Scores, components, explained variance and its ratio of sparse or dense ``X``."""
    nvars = X.shape[1]
    if svd_solver is None and nvars <= COVARIANCE_UP_TO:
        return covariance_pca(_row_blocks(X), X.shape[0], nvars, n_comps)
    # imported here: scikit-learn's decomposition package takes seconds to import
    from sklearn.decomposition import PCA  # type: ignore[import-untyped]

    if svd_solver is None:
        # sparse: Lanczos on the implicitly centred matrix, a few hundred products with it
        # (the covariance route's sparse X.T @ X costs ~ cells x genes-per-cell^2 and was
        # minutes at 20k cells); dense: the covariance route while genes x genes is small
        svd_solver = "arpack" if _sparse(X) or nvars > 8000 else "covariance_eigh"
    if _sparse(X):
        X = sp.csr_matrix(X) if X.format != "csr" else X
    model = PCA(n_components=n_comps, svd_solver=svd_solver, random_state=random_state)
    scores = model.fit_transform(X)
    return (np.asarray(scores), np.asarray(model.components_),
            np.asarray(model.explained_variance_), np.asarray(model.explained_variance_ratio_))


def pca(adata: AnnData, n_comps: int | None = None, *, mask_var: Any = "auto",
        svd_solver: str | None = None, random_state: int = 0, layer: str | None = None,
        dtype: str = "float32", key_added: str | None = None,
        copy: bool = False) -> AnnData | None:
    """Principal components of the (log-normalised) matrix, like ``scanpy.pp.pca``.

    Up to 4000 genes (a usual selection of variable genes), through the genes' covariance
    matrix, added up over dense blocks of 4096 cells and centred exactly, and its top
    eigenvectors (what scikit-learn's ``"covariance_eigh"`` solver computes, here without the
    whole matrix at once); each component's largest loading is positive. Beyond that, or with
    ``svd_solver``, scikit-learn's PCA on the sparse matrix with implicit centring
    (``"arpack"``, seeded by ``random_state``). No dense copy of the matrix is made. By default
    only genes marked ``adata.var["highly_variable"]`` are used when that column exists.

    Writes ``obsm["X_pca"]`` (cells x ``n_comps``), ``varm["PCs"]`` (genes x ``n_comps``,
    zero for genes left out) and ``uns["pca"]`` (``params``, ``variance``,
    ``variance_ratio``), as scanpy; ``key_added`` renames all three.

    Parameters
    ----------
    n_comps : int, optional
        Default 50, or one less than the smaller side of the matrix.
    mask_var : "auto", None, str or bool array
        Genes to use: "auto" (``var["highly_variable"]`` when present), None (all), the name of
        a boolean ``var`` column, or a mask.
    svd_solver : str, optional
        scikit-learn's solver (on sparse input "arpack" or "covariance_eigh") instead of the
        covariance route.
    random_state : int, default 0
    """
    _require("sklearn")
    adata = _adata(adata)
    if check_flag(copy, "copy"):
        adata = adata.copy()
    M = _matrix(adata, layer)
    mask, mask_name = _mask_var(adata, mask_var)
    X = M if mask is None else (M[:, mask] if _sparse(M) else np.asarray(M)[:, mask])
    nmax = min(X.shape) - 1
    if nmax < 1:
        raise ValueError(f"PCA needs at least 2 cells and 2 genes, got {X.shape}")
    n = min(50, nmax) if n_comps is None else check_positive(n_comps, "n_comps")
    if n > nmax:
        raise ValueError(f"n_comps must be at most {nmax} for a {X.shape[0]} x {X.shape[1]} "
                         f"matrix, got {n}")
    scores, comps, variance, ratio = _pca_scores(X, n, svd_solver, random_state)
    write_pca(adata, scores.astype(dtype), comps, variance, ratio, mask, mask_name,
              key_added)
    return adata if copy else None


def write_pca(adata: AnnData, scores: Any, comps: F64, variance: F64, ratio: F64,
              mask: npt.NDArray[np.bool_] | None, mask_name: str | None,
              key_added: str | None = None) -> None:
    """Store a PCA in scanpy's fields."""
    loadings = np.zeros((adata.n_vars, comps.shape[0]), dtype=scores.dtype)
    loadings[mask if mask is not None else slice(None)] = comps.T
    adata.obsm[key_added or "X_pca"] = scores
    adata.varm[key_added or "PCs"] = loadings
    adata.uns[key_added or "pca"] = {
        "params": {"zero_center": True, "use_highly_variable": mask_name == "highly_variable",
                   "mask_var": mask_name},
        "variance": variance, "variance_ratio": ratio}


def _mask_var(adata: AnnData, mask_var: Any) -> tuple[npt.NDArray[np.bool_] | None, str | None]:
    if isinstance(mask_var, str) and mask_var == "auto":
        mask_var = "highly_variable" if "highly_variable" in adata.var else None
    if mask_var is None:
        return None, None
    if isinstance(mask_var, str):
        if mask_var not in adata.var:
            raise KeyError(f"mask_var: {mask_var!r} is not a var column")
        mask = np.asarray(adata.var[mask_var], dtype=bool)
        name: str | None = mask_var
    else:
        mask = np.asarray(mask_var, dtype=bool)
        name = None
    if mask.shape != (adata.n_vars,):
        raise ValueError(f"mask_var must have one entry per gene ({adata.n_vars}), got "
                         f"{mask.shape}")
    if mask.sum() < 2:
        raise ValueError("mask_var selects fewer than 2 genes")
    return mask, name


def knn(X: npt.NDArray[Any], n_neighbors: int, metric: str, random_state: int) -> tuple[Any, F64]:
    """Each row's ``n_neighbors`` nearest rows (itself first) and their distances: exact for
    fewer than ``EXACT_BELOW`` rows, pynndescent beyond."""
    n = X.shape[0]
    if n < EXACT_BELOW:
        from sklearn.neighbors import NearestNeighbors  # type: ignore[import-untyped]
        nn = NearestNeighbors(n_neighbors=n_neighbors, metric=metric).fit(X)
        dist, idx = nn.kneighbors(X)
    else:
        _require("pynndescent")
        from pynndescent import NNDescent  # type: ignore[import-untyped]
        index = NNDescent(X, n_neighbors=n_neighbors, metric=metric, random_state=random_state,
                          low_memory=True, n_jobs=1, compressed=True, verbose=False)
        idx, dist = index.neighbor_graph
    # self first: an exact tie with a duplicate cell may have put that one first
    idx, dist = np.asarray(idx, dtype=np.int64), np.asarray(dist, dtype=np.float64)
    first_self = idx[:, 0] == np.arange(n)
    if not first_self.all():
        for i in np.flatnonzero(~first_self):
            row = [j for j in idx[i] if j != i][: n_neighbors - 1]
            d = [dist[i][list(idx[i]).index(j)] for j in row]
            idx[i] = [i] + row
            dist[i] = [0.0] + d
    # a cell is at distance 0 from itself; rounding leaves ~1e-7, which umap-learn would take
    # for the nearest neighbour's distance
    dist[:, 0] = 0.0
    return idx, dist


def graphs(idx: Any, dist: F64, n_neighbors: int) -> tuple[sp.csr_matrix, sp.csr_matrix]:
    """scanpy's ``distances`` (self left out) and umap-learn's fuzzy simplicial set."""
    fuzzy_simplicial_set = _umap().fuzzy_simplicial_set
    n = idx.shape[0]
    rows = np.repeat(np.arange(n), n_neighbors - 1)
    distances = sp.csr_matrix((dist[:, 1:].ravel(), (rows, idx[:, 1:].ravel())), shape=(n, n))
    conn, _, _ = fuzzy_simplicial_set(sp.coo_matrix((n, 1)), n_neighbors, None, None,
                                      knn_indices=idx, knn_dists=dist,
                                      set_op_mix_ratio=1.0, local_connectivity=1.0)
    return distances, sp.csr_matrix(conn)


def neighbors(adata: AnnData, n_neighbors: int = 15, n_pcs: int | None = None, *,
              use_rep: str | None = None, metric: str = "euclidean", random_state: int = 0,
              key_added: str | None = None, copy: bool = False) -> AnnData | None:
    """The k-nearest-neighbour graph of the cells, like ``scanpy.pp.neighbors`` (method
    "umap").

    Neighbours on ``obsm[use_rep]`` (default ``X_pca``, computed first when missing; its
    first ``n_pcs`` columns): exact (scikit-learn) below 4096 cells, pynndescent beyond.
    Writes ``obsp["distances"]`` (each cell's ``n_neighbors - 1`` nearest other cells),
    ``obsp["connectivities"]`` (umap-learn's fuzzy simplicial set) and ``uns["neighbors"]``.
    """
    _require("sklearn", "umap")
    adata = _adata(adata)
    if check_flag(copy, "copy"):
        adata = adata.copy()
    k = check_positive(n_neighbors, "n_neighbors")
    if k < 2 or k > adata.n_obs:
        raise ValueError(f"n_neighbors must be in 2..{adata.n_obs} (the cells), got {k}")
    rep = use_rep or "X_pca"
    if rep not in adata.obsm:
        if use_rep is not None:
            raise KeyError(f"use_rep: {rep!r} is not an obsm key")
        pca(adata)
    X = np.asarray(adata.obsm[rep], dtype=np.float32)
    if n_pcs is not None:
        X = X[:, :check_positive(n_pcs, "n_pcs")]
    idx, dist = knn(X, k, metric, random_state)
    distances, conn = graphs(idx, dist, k)
    key = key_added or "neighbors"
    dkey, ckey = ("distances", "connectivities") if key_added is None else \
        (f"{key_added}_distances", f"{key_added}_connectivities")
    adata.obsp[dkey] = distances
    adata.obsp[ckey] = conn
    params: dict[str, Any] = {"n_neighbors": k, "method": "umap", "random_state": random_state,
                              "metric": metric, "use_rep": rep}
    if n_pcs is not None:
        params["n_pcs"] = n_pcs
    adata.uns[key] = {"connectivities_key": ckey, "distances_key": dkey, "params": params}
    return adata if copy else None


def leiden_labels(conn: Any, resolution: float, random_state: int,
                  n_iterations: int) -> pd.Categorical:
    """Leiden communities (python-igraph, modularity) of a weighted undirected graph, as a
    categorical of "0", "1", ... (largest first)."""
    _require("igraph")
    import igraph  # type: ignore[import-untyped]

    upper = sp.triu(sp.csr_matrix(conn), k=1).tocoo()
    g = igraph.Graph(n=conn.shape[0], edges=np.column_stack([upper.row, upper.col]).tolist(),
                     directed=False)
    g.es["weight"] = upper.data.astype(np.float64).tolist()
    igraph.set_random_number_generator(random.Random(random_state))
    try:
        part = g.community_leiden(objective_function="modularity", weights="weight",
                                  resolution=resolution, beta=0.01, n_iterations=n_iterations)
    finally:
        igraph.set_random_number_generator(random)
    member = np.asarray(part.membership)
    # relabel by size, largest first, ties by first cell: the same labels for the same split
    sizes = np.bincount(member)
    first = np.full(sizes.size, member.size)
    np.minimum.at(first, member, np.arange(member.size))
    order = np.lexsort((first, -sizes))
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    labels: Any = rank[member]
    categories: Any = [str(i) for i in range(order.size)]
    result: pd.Categorical = pd.Categorical.from_codes(labels, categories=categories)
    return result


def leiden(adata: AnnData, resolution: float = 1.0, *, random_state: int = 0,
           key_added: str = "leiden", n_iterations: int = 2, neighbors_key: str | None = None,
           obsp: str | None = None, copy: bool = False) -> AnnData | None:
    """Leiden clusters of the neighbour graph, like ``scanpy.tl.leiden(flavor="igraph")``.

    python-igraph's ``community_leiden`` (modularity, weighted by the connectivities) with
    a fixed seed: the same graph gives the same clusters. Writes ``obs[key_added]``
    (categorical "0", "1", ..., largest cluster first) and ``uns[key_added]["params"]``.
    """
    adata = _adata(adata)
    if check_flag(copy, "copy"):
        adata = adata.copy()
    if not (np.isfinite(resolution) and resolution > 0):
        raise ValueError(f"resolution must be a positive number, got {resolution!r}")
    key = obsp or adata.uns.get(neighbors_key or "neighbors", {}).get("connectivities_key")
    if key is None or key not in adata.obsp:
        raise KeyError("no neighbour graph: run corvane.pp.neighbors first")
    adata.obs[key_added] = leiden_labels(adata.obsp[key], resolution, random_state,
                                         n_iterations)
    adata.uns[key_added] = {"params": {"resolution": resolution, "random_state": random_state,
                                       "n_iterations": n_iterations}}
    return adata if copy else None


def umap_layout(data: npt.NDArray[Any], conn: Any, min_dist: float, spread: float,
                random_state: int, n_epochs: int | None = None) -> tuple[F64, float, float]:
    """umap-learn's layout of a fuzzy graph: the 2-D coordinates and the curve's a, b."""
    _require("umap")
    u = _umap()
    find_ab_params, simplicial_set_embedding = u.find_ab_params, u.simplicial_set_embedding
    a, b = find_ab_params(spread, min_dist)
    emb, _ = simplicial_set_embedding(
        data=data, graph=sp.coo_matrix(conn), n_components=2, initial_alpha=1.0, a=a, b=b,
        gamma=1.0, negative_sample_rate=5, n_epochs=n_epochs,
        init="spectral", random_state=np.random.RandomState(random_state),
        metric="euclidean", metric_kwds={}, densmap=False, densmap_kwds={},
        output_dens=False, parallel=False, verbose=False)
    return np.asarray(emb), float(a), float(b)


def umap(adata: AnnData, *, min_dist: float = 0.5, spread: float = 1.0,
         random_state: int = 0, n_epochs: int | None = None, neighbors_key: str | None = None,
         copy: bool = False) -> AnnData | None:
    """A 2-D UMAP of the neighbour graph, like ``scanpy.tl.umap``: umap-learn's layout of
    ``obsp["connectivities"]``, spectral start, fixed seed, single-threaded (the same
    coordinates every run). Writes ``obsm["X_umap"]`` and ``uns["umap"]["params"]``."""
    adata = _adata(adata)
    if check_flag(copy, "copy"):
        adata = adata.copy()
    info = adata.uns.get(neighbors_key or "neighbors")
    if info is None or info.get("connectivities_key") not in adata.obsp:
        raise KeyError("no neighbour graph: run corvane.pp.neighbors first")
    rep = info.get("params", {}).get("use_rep", "X_pca")
    data = np.asarray(adata.obsm[rep], dtype=np.float32)
    emb, a, b = umap_layout(data, adata.obsp[info["connectivities_key"]], min_dist, spread,
                            random_state, n_epochs)
    adata.obsm["X_umap"] = emb
    adata.uns["umap"] = {"params": {"a": a, "b": b}}
    return adata if copy else None


def steps_missing(steps: Sequence[str]) -> dict[str, list[str]]:
    """For each step name, the packages it needs that are missing."""
    need = {"pca": ["sklearn"], "neighbors": ["sklearn", "pynndescent", "umap"],
            "leiden": ["igraph"], "umap": ["umap"]}
    return {s: missing(*need[s]) for s in steps if missing(*need[s])}
