"""The public functions: scipy.sparse / AnnData in, named results out."""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp

import _accel

from . import _kernels, stream
from ._compute import gene_stats_in_memory, group_stats_in_memory
from ._inputs import (
    MAX_THREADS,
    GroupsLike,
    MatrixLike,
    Resolved,
    canonical,
    cell_major,
    check_flag,
    check_positive,
    check_threads,
    float_vector,
    gene_major,
    gene_names_index,
    group_codes,
    is_anndata,
    is_dask,
    is_int,
    is_on_disk,
    keeps_thread_setting,
    obs_column,
    one_nan,
    pair_membership,
    resolve,
)
from ._levels import instead_of_scaled, lognorm_for_levels
from ._results import GeneStats, GroupComparison, GroupStats, HighlyVariable, Markers
from .typing import F64, I64

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = [
    "MAX_THREADS",
    "GeneStats",
    "GroupStats",
    "Markers",
    "GroupComparison",
    "HighlyVariable",
    "gene_stats",
    "as_sparse",
    "to_csc",
    "to_csr",
    "group_stats",
    "markers",
    "top_markers",
    "compare_groups",
    "overdispersion_scores",
    "highly_variable",
    "cell_order",
    "negative_binomial_counts",
]



def max_threads() -> int:
    """The number of OpenMP threads the next call from this thread uses when ``n_threads`` is
    None: the current OpenMP setting, which corvane's functions leave as they found it."""
    return int(_accel.max_threads())


@keeps_thread_setting
def gene_stats(X: MatrixLike, *, lognorm: bool = False, n_threads: int | None = None,
               layer: str | None = None, use_raw: bool = False, chunk_size: int | None = None,
               memory_budget: int | None = None) -> GeneStats:
    """Per-gene mean, sample variance and stored-entry count.

    Parameters
    ----------
    X : sparse matrix or array (CSC or CSR), 2-D ndarray, AnnData, or ``.h5ad`` path
        Cells x genes. CSC and CSR input are read in place (float32 and float64 data, int32
        and int64 indices, without any copy), with bit-identical results; a dense array is
        converted once to sparse. Integer data is read as float64. A matrix that is not in
        canonical form (unsorted indices or duplicate entries) is copied once and its
        duplicates summed. The X of a backed AnnData (``anndata.read_h5ad(path,
        backed="r")``) or of an ``.h5ad`` path stays on disk and is streamed in chunks
        (:func:`corvane.stream.stream_stats`), with the same results.
    lognorm : bool, default False
        Replace every stored value ``v`` by ``log1p(v)`` first.
    n_threads : int, optional
        Number of OpenMP threads, 1 .. ``MAX_THREADS``, for this call only (the calling
        thread's OpenMP setting is the same afterwards). None uses the current OpenMP setting.
        Results are identical for any value.
    layer : str, optional
        With an AnnData, use ``X.layers[layer]`` instead of ``X.X``.
    use_raw : bool, default False
        With an AnnData, use ``X.raw.X``.
    chunk_size, memory_budget : int, optional
        For a matrix on disk: rows (columns when stored CSC) per chunk, or the bytes the
        call may add to the process (default 256 MiB; see :func:`corvane.stream.stream_stats`).
        Ignored for matrices in memory.

    Returns
    -------
    GeneStats
        ``(mean, var, nnz)``; unstored entries count as zeros in the mean and variance.
    """
    lognorm = check_flag(lognorm, "lognorm")
    threads = check_threads(n_threads)
    matrix = resolve(X, layer, use_raw).matrix
    if is_dask(matrix):
        # a dask-backed AnnData (or array): its chunks run through corvane.dask, imported
        # here as it needs dask, an optional dependency
        from . import dask as _dask

        return _dask.gene_stats(matrix, lognorm=lognorm, n_threads=n_threads).compute()
    if is_on_disk(matrix):
        return stream.stream_stats(matrix, lognorm=lognorm, chunk_size=chunk_size,
                                   memory_budget=memory_budget, n_threads=n_threads).genes
    return gene_stats_in_memory(matrix, lognorm, threads)


def as_sparse(X: MatrixLike, *, layer: str | None = None,
              use_raw: bool = False) -> sp.csr_array | sp.csc_array:
    """The matrix in the form every function here reads without another copy.

    Parameters
    ----------
    X : sparse matrix or array (CSC or CSR), 2-D ndarray, or AnnData
        Cells x genes. CSC and CSR keep their layout (a dense array becomes CSC).
    layer, use_raw
        With an AnnData, which matrix to use (see :func:`gene_stats`).

    Returns
    -------
    scipy.sparse.csr_array or csc_array
        Canonical (sorted indices, no duplicates) with float32 or float64 values (other
        types become float64); an input that has that form already is returned as it is.
        Raises ValueError when the index arrays do not describe a matrix of X's shape.
    """
    S: Any = canonical(resolve(X, layer, use_raw).matrix)
    if not isinstance(S, sp.sparray):  # a *_matrix: the same arrays as an *_array
        S = sp.csr_array(S) if S.format == "csr" else sp.csc_array(S)
    out: sp.csr_array | sp.csc_array = S
    return out


def to_csc(X: MatrixLike, *, layer: str | None = None, use_raw: bool = False) -> sp.csc_array:
    """The gene-major (CSC) form of a matrix: the counterpart of :func:`to_csr`.

    CSR input is transposed by one counting-sort pass; CSC input is wrapped as a
    ``csc_array`` sharing its arrays (no copy). Values and index types as in :func:`to_csr`.
    """
    M = gene_major(resolve(X, layer, use_raw).matrix)
    return sp.csc_array((M.data, M.indices, M.indptr), shape=(M.nrows, M.ncols), copy=False)


def to_csr(X: MatrixLike, *, layer: str | None = None, use_raw: bool = False) -> sp.csr_array:
    """The cell-major (CSR) form of a matrix.

    Parameters
    ----------
    X : sparse matrix or array (CSC or CSR), 2-D ndarray, or AnnData
        Cells x genes. CSC input is transposed by one counting-sort pass; CSR input is wrapped
        as a ``csr_array`` sharing its arrays (no copy).
    layer, use_raw
        With an AnnData, which matrix to use (see :func:`gene_stats`).

    Returns
    -------
    scipy.sparse.csr_array
        Same shape and values; float32 values stay float32, other types become float64, and
        the index arrays of a converted matrix are int64. Column indices ascend within rows.
    """
    M = cell_major(resolve(X, layer, use_raw).matrix)
    return sp.csr_array((M.data, M.indices, M.indptr), shape=(M.nrows, M.ncols), copy=False)


@keeps_thread_setting
def group_stats(X: MatrixLike, groups: GroupsLike, *, lognorm: bool = False,
                n_threads: int | None = None, layer: str | None = None,
                use_raw: bool = False, chunk_size: int | None = None,
                memory_budget: int | None = None) -> GroupStats:
    """Per-group, per-gene sums, sums of squares and stored-entry counts.

    Parameters
    ----------
    X : sparse matrix or array (CSC or CSR), 2-D ndarray, or AnnData
        Cells x genes. CSC and CSR are read in place, a matrix on disk is streamed, as in
        :func:`gene_stats`.
    groups : array-like, pandas Categorical or Series, or str
        The group of every cell. Integer arrays are group codes: code ``g`` is group ``g``
        (groups ``0 .. max``) and a negative code puts the cell in no group. A pandas
        Categorical (or categorical Series) gives its codes and categories (missing = no
        group). Any other labels are factorised into sorted unique labels, with None/NaN in no
        group. With an AnnData, a string names an ``obs`` column.
    lognorm : bool, default False
        Replace every stored value ``v`` by ``log1p(v)`` first (the square is of the
        transformed value).
    n_threads, layer, use_raw, chunk_size, memory_budget
        As in :func:`gene_stats`.

    Returns
    -------
    GroupStats
        ``(sum, sumsq, count, n_cells, labels)``, each matrix (n_groups, n_genes); the
        ``mean`` and ``var`` properties give per-group means and variances over all cells of
        each group.
    """
    r = resolve(X, layer, use_raw)
    return _group_stats(r, groups, lognorm, n_threads,
                        (chunk_size, memory_budget))


def _group_stats(r: Resolved, groups: GroupsLike, lognorm: bool, n_threads: int | None,
                 chunking: tuple[int | None, int | None]) -> GroupStats:
    lognorm = check_flag(lognorm, "lognorm")
    threads = check_threads(n_threads)
    if is_dask(r.matrix):
        from . import dask as _dask  # needs dask, an optional dependency

        labels = groups if not isinstance(groups, str) else obs_column(r.adata, groups, "groups")
        return _dask.group_stats(r.matrix, labels, lognorm=lognorm,
                                 n_threads=n_threads).compute()
    if is_on_disk(r.matrix):
        gs = stream.stream_stats(r.matrix, groups if not isinstance(groups, str) else
                                 obs_column(r.adata, groups, "groups"), lognorm=lognorm,
                                 n_threads=n_threads, chunk_size=chunking[0],
                                 memory_budget=chunking[1]).groups
        assert gs is not None
        return gs
    codes = group_codes(groups, _nrows_of(r.matrix), r.adata)
    return group_stats_in_memory(r.matrix, codes, lognorm, threads)


def _nrows_of(M: object) -> int | None:
    """Rows of a matrix-like object, for length checks made before any conversion."""
    shape = getattr(M, "shape", None)
    if isinstance(shape, tuple) and len(shape) == 2:
        return int(shape[0])
    return None  # gene_major raises the type error


@keeps_thread_setting
def markers(X: MatrixLike, groups: GroupsLike, *, lognorm: bool | None = None,
            gene_names: npt.ArrayLike | None = None, n_threads: int | None = None,
            layer: str | None = None, use_raw: bool = False, chunk_size: int | None = None,
            memory_budget: int | None = None) -> Markers:
    """One-vs-rest marker statistics of every gene in every group.

    The rest of a group is every cell of the other groups; cells in no group take part in
    neither.

    Parameters
    ----------
    X, groups
        As in :func:`group_stats`.
    lognorm : bool, optional
        Compare means of ``log1p`` of the stored values. None (default) decides from the
        values: counts (non-negative integers) are log1p-transformed, other non-negative
        values are taken as log-normalised and used as they are, and negative (scaled) values
        raise ValueError, since they carry no expression level.
    gene_names : array-like, optional
        Names of the genes (default: an AnnData's ``var_names``, else positions).
    n_threads, layer, use_raw, chunk_size, memory_budget
        As in :func:`gene_stats`.

    Returns
    -------
    Markers
        ``(diff, score, labels, gene_names)`` with ``diff``/``score`` of shape
        (n_genes, n_groups); ``Markers.top(n)`` lists the best markers per group.
    """
    r = resolve(X, layer, use_raw)
    ngenes = _ngenes_of(r.matrix)
    names = gene_names_index(gene_names, r.gene_names, ngenes) if ngenes is not None else None
    lognorm = lognorm_for_levels(lognorm, r.matrix, "markers", instead_of_scaled(r))
    stats = _group_stats(r, groups, lognorm, n_threads, (chunk_size, memory_budget))
    return Markers.from_group_stats(stats, gene_names=names)


def _ngenes_of(M: object) -> int | None:
    shape = getattr(M, "shape", None)
    if isinstance(shape, tuple) and len(shape) == 2:
        return int(shape[1])
    return None


def top_markers(X: MatrixLike, groups: GroupsLike, n: int = 10, *, lognorm: bool | None = None,
                gene_names: npt.ArrayLike | None = None, n_threads: int | None = None,
                layer: str | None = None, use_raw: bool = False, chunk_size: int | None = None,
                memory_budget: int | None = None) -> pd.DataFrame:
    """The ``n`` best one-vs-rest markers of each group as a DataFrame.

    Shorthand for ``markers(X, groups, ...).top(n)``; see :meth:`Markers.top` for the
    ranking and the columns.
    """
    check_positive(n, "n")
    return markers(X, groups, lognorm=lognorm, gene_names=gene_names, n_threads=n_threads,
                   layer=layer, use_raw=use_raw, chunk_size=chunk_size,
                   memory_budget=memory_budget).top(n)


def compare_groups(X: MatrixLike, in_a: npt.ArrayLike | str, in_b: npt.ArrayLike | str, *,
                   subsample: int | None = None, seed: int | np.random.Generator | None = None,
                   lognorm: bool | None = None, layer: str | None = None,
                   use_raw: bool = False) -> GroupComparison:
    """Per-gene means of two groups of cells and their difference.

    Parameters
    ----------
    X : sparse matrix or array (CSC or CSR), 2-D ndarray, or AnnData
        Cells x genes. CSR input is read in place (only the rows of the chosen cells are
        read); CSC (or dense) input is converted once to CSR.
    in_a, in_b : array-like or str
        The cells of each group: a boolean mask over cells or an array of cell indices (with
        an AnnData, a string names a boolean ``obs`` column). The groups must not overlap.
    subsample : int, optional
        Use at most this many cells of each group, drawn without replacement.
    seed : int or numpy.random.Generator, optional
        Seed of the draw; the same seed draws the same cells.
    lognorm : bool, optional
        Average ``log1p`` of the stored values; None decides from the values as in
        :func:`markers`.
    layer, use_raw
        As in :func:`gene_stats`.

    Returns
    -------
    GroupComparison
        ``(mean_a, mean_b, diff, n_a, n_b)``; means are over all drawn cells of a group.
    """
    r = resolve(X, layer, use_raw)
    lognorm = lognorm_for_levels(lognorm, r.matrix, "compare_groups", instead_of_scaled(r))
    nrows = _nrows_of(r.matrix)
    if nrows is None:
        gene_major(r.matrix)  # raises the TypeError for X
        raise AssertionError("unreachable")
    membership = pair_membership(in_a, in_b, nrows, r.adata, subsample, seed)
    M = cell_major(r.matrix)
    mean_a, mean_b, diff, n_a, n_b = _accel.subsample_de_rank(
        M.data, M.indptr, M.indices, M.nrows, M.ncols, membership, lognorm=lognorm)
    one_nan(mean_a, mean_b, diff)
    return GroupComparison(mean_a, mean_b, diff, int(n_a), int(n_b))


@keeps_thread_setting
def overdispersion_scores(X: MatrixLike | None = None, *, mean: npt.ArrayLike | None = None,
                          var: npt.ArrayLike | None = None, nobs: npt.ArrayLike | None = None,
                          lognorm: bool | None = None, n_threads: int | None = None,
                          layer: str | None = None, use_raw: bool = False,
                          chunk_size: int | None = None,
                          memory_budget: int | None = None) -> F64:
    """Per-gene overdispersion: how far a gene's variance lies above the trend of its peers.

    A mean-variance trend is fitted over the usable genes (``nobs >= 3``, positive mean and
    variance; at least 11 of them) on the log-log scale; a gene's score is minus the log of
    the upper tail of an F(nobs, nobs) variance ratio of its variance over the trend. A gene
    on the trend scores about ln 2; unusable genes score 0.

    Parameters
    ----------
    X : sparse matrix or array, 2-D ndarray, or AnnData, optional
        Cells x genes: mean and variance come from :func:`gene_stats`, and ``nobs`` is the
        number of cells.
    mean, var, nobs : array-like, optional
        Instead of ``X``: per-gene mean, variance and number of observations (``nobs`` may
        also be one int for every gene).
    lognorm : bool, optional
        With ``X``: variances of ``log1p`` of the values; None decides from the values as in
        :func:`markers` (counts are log1p-transformed, scaled data refused).
    n_threads, layer, use_raw, chunk_size, memory_budget
        With ``X``, as in :func:`gene_stats`.

    Returns
    -------
    ndarray of float64, shape (n_genes,)
    """
    given = [k for k, v in (("mean", mean), ("var", var), ("nobs", nobs)) if v is not None]
    if X is not None:
        if given:
            raise TypeError(f"give either X or mean, var and nobs, not both (got X and "
                            f"{', '.join(given)})")
        r = resolve(X, layer, use_raw)
        m, v, _, k = _levels_of_genes(r, lognorm, n_threads, "overdispersion_scores",
                                      chunk_size, memory_budget)
    else:
        if len(given) != 3:
            missing = sorted({"mean", "var", "nobs"} - set(given))
            raise TypeError(f"without X, mean, var and nobs are all needed (missing "
                            f"{', '.join(missing)})")
        if layer is not None or use_raw:
            raise TypeError("layer= and use_raw= need an AnnData X")
        m = float_vector(mean, "mean")
        v = float_vector(var, "var")
        if v.shape != m.shape:
            raise ValueError(f"var has {v.shape[0]} entries, mean has {m.shape[0]}")
        k = _nobs_vector(nobs, m.shape[0])
    return np.asarray(_accel.overdispersion(m, v, k), dtype=np.float64)


def _levels_of_genes(r: Resolved, lognorm: object, n_threads: int | None, function: str,
                     chunk_size: int | None = None,
                     memory_budget: int | None = None) -> tuple[F64, F64, I64, I64]:
    """Mean, variance, stored entries and nobs (the cell count) of every gene, on the log
    scale the lognorm rule picks."""
    lognorm = lognorm_for_levels(lognorm, r.matrix, function, instead_of_scaled(r))
    stats = gene_stats(r.matrix, lognorm=lognorm, n_threads=n_threads, chunk_size=chunk_size,
                       memory_budget=memory_budget)
    nrows = _nrows_of(r.matrix)
    assert nrows is not None
    return stats.mean, stats.var, stats.nnz, np.full(stats.mean.shape[0], nrows, np.int64)


def _nobs_vector(nobs: object, ngenes: int) -> I64:
    arr = np.asarray(nobs)
    if arr.dtype.kind not in "iu":
        raise TypeError(f"nobs must be an int or an array of ints, got dtype {arr.dtype}")
    if arr.ndim == 0:
        return np.full(ngenes, int(arr), dtype=np.int64)
    if arr.ndim != 1 or arr.shape[0] != ngenes:
        raise ValueError(f"nobs has shape {arr.shape}, mean has {ngenes} entries")
    return np.ascontiguousarray(arr, dtype=np.int64)


@keeps_thread_setting
def highly_variable(X: MatrixLike, n_top: int = 2000, *, min_cells: int | None = None,
                    lognorm: bool | None = None, n_threads: int | None = None,
                    layer: str | None = None, use_raw: bool = False,
                    chunk_size: int | None = None,
                    memory_budget: int | None = None) -> HighlyVariable:
    """The ``n_top`` genes with the highest overdispersion scores.

    The score favours genes whose variance lies far above that of genes of similar mean, and
    weighs the evidence by the number of cells: with many cells, a gene seen in only a handful
    of them has a huge variance for its tiny mean and would rank first. Such genes are left
    out first, as ``scanpy.pp.filter_genes(min_cells=...)`` would do, and take no part in the
    trend either.

    Parameters
    ----------
    X : sparse matrix or array, 2-D ndarray, or AnnData
        Cells x genes (see :func:`overdispersion_scores`).
    n_top : int, default 2000
        Number of genes to select (all kept genes when there are fewer).
    min_cells : int, optional
        Leave out genes stored in fewer cells than this. None (default) is
        ``max(3, ceil(n_cells / 1000))``: 3 up to 3000 cells, 0.1% of the cells beyond. 0
        keeps every gene.
    lognorm : bool, optional
        As in :func:`overdispersion_scores`: None log1p-transforms counts, uses other
        non-negative values as they are and refuses scaled data.
    n_threads, layer, use_raw, chunk_size, memory_budget
        As in :func:`gene_stats`.

    Returns
    -------
    HighlyVariable
        ``(mask, genes, scores, names)``; ``genes`` is ordered by descending score, ties by
        position; genes left out by ``min_cells`` score NaN and are never selected.
    """
    return highly_variable_and_levels(resolve(X, layer, use_raw), n_top, min_cells, lognorm,
                                      n_threads, "highly_variable", chunk_size,
                                      memory_budget)[0]


def highly_variable_and_levels(r: Resolved, n_top: object, min_cells: object, lognorm: object,
                               n_threads: int | None, function: str,
                               chunk_size: int | None = None, memory_budget: int | None = None
                               ) -> tuple[HighlyVariable, F64, F64]:
    """highly_variable, plus the per-gene means and variances the scores came from."""
    n_top = check_positive(n_top, "n_top")
    mean, var, nnz, nobs = _levels_of_genes(r, lognorm, n_threads, function, chunk_size,
                                            memory_budget)
    kept = nnz >= _min_cells(min_cells, int(nobs[0]) if nobs.size else 0)
    scores = np.full(mean.shape[0], np.nan)
    scores[kept] = _accel.overdispersion(mean[kept], var[kept], nobs[kept])
    candidates = np.flatnonzero(kept)
    order = candidates[np.lexsort((candidates, -scores[candidates]))][:n_top].astype(np.int64)
    mask = np.zeros(scores.shape[0], dtype=bool)
    mask[order] = True
    names = gene_names_index(None, r.gene_names, mean.shape[0])
    return HighlyVariable(mask, order, scores, pd.Index(np.asarray(names)[order])), mean, var


def _min_cells(min_cells: object, ncells: int) -> int:
    if min_cells is None:
        return max(3, -(-ncells // 1000))
    if not is_int(min_cells):
        raise TypeError(f"min_cells must be None or an int, got {min_cells!r}")
    if min_cells < 0:
        raise ValueError(f"min_cells must not be negative, got {min_cells}")
    return int(min_cells)


def cell_order(groups: GroupsLike | None = None, embedding: npt.ArrayLike | str | None = None,
               grid: int = 1024, *, adata: AnnData | None = None,
               codes: GroupsLike | None = None) -> I64:
    """Display order of cells: by group, then along a Hilbert curve over the embedding.

    Parameters
    ----------
    groups : array-like, pandas Categorical or Series, or str
        The group of every cell, read as in :func:`group_stats`; groups come in code order
        (label order for factorised labels), cells in no group (negative codes, missing
        labels) first. With ``adata``, a string names an ``obs`` column.
    embedding : array-like of shape (n_cells, >= 2), or str, optional
        Cell coordinates; the first two columns are used. With ``adata``, a string names an
        ``obsm`` key (for example ``"X_umap"``). Without it, cells of a group keep their order.
    grid : int, default 1024
        Lattice cells per axis of the Hilbert curve (1 .. 2**31).
    adata : AnnData, optional
        Where string ``groups`` and ``embedding`` are looked up.
    codes
        Former name of ``groups``; deprecated.

    Returns
    -------
    ndarray of int64, shape (n_cells,)
        The position of each cell in display order (``np.argsort`` of it lists the cells in
        that order).
    """
    if adata is not None and not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    if not is_int(grid):
        raise TypeError(f"grid must be an int, got {grid!r}")
    if not 1 <= grid <= 2**31:
        raise ValueError(f"grid must lie in 1 .. 2**31, got {grid}")
    if codes is not None:
        if groups is not None:
            raise TypeError("give groups only (codes is its former name)")
        warnings.warn("cell_order(codes=...) is deprecated; pass groups=", DeprecationWarning,
                      stacklevel=2)
        groups = codes
    if groups is None:
        raise TypeError("cell_order() needs groups")
    ncells = adata.n_obs if adata is not None else None
    c = group_codes(groups, ncells, adata, name="groups")
    ncells = c.codes.shape[0]
    if embedding is None:
        return np.asarray(_accel.viewer_cell_order(c.codes, None, int(grid)), dtype=np.int64)
    if isinstance(embedding, str):
        if adata is None:
            raise TypeError(f"embedding={embedding!r} names an obsm key, which needs adata=")
        if embedding not in adata.obsm:
            raise ValueError(f"embedding: {embedding!r} is not a key of adata.obsm "
                             f"(it has {sorted(adata.obsm.keys())})")
    emb = np.asarray(adata.obsm[embedding] if isinstance(embedding, str) and adata is not None
                     else embedding)
    if emb.dtype.kind not in "fiub":
        raise TypeError(f"embedding must hold real numbers, got dtype {emb.dtype}")
    if emb.ndim != 2 or emb.shape[1] < 2:
        raise ValueError(f"embedding must have shape (n_cells, >= 2), got {emb.shape}")
    if emb.shape[0] != ncells:
        raise ValueError(f"embedding has {emb.shape[0]} rows, but there are {ncells} cells")
    return np.asarray(_accel.viewer_cell_order(c.codes, emb, int(grid)), dtype=np.int64)


@keeps_thread_setting
def negative_binomial_counts(mean: npt.ArrayLike, theta: npt.ArrayLike,
                             kind_of_cell: npt.ArrayLike | None = None, *, seed: int = 0,
                             n_threads: int | None = None) -> sp.csr_array:
    """Negative-binomial counts drawn straight into a sparse cells x genes matrix.

    Cells of one kind share every gene's distribution: cell ``i`` of kind
    ``k = kind_of_cell[i]`` has for gene ``j`` mean ``mean[k, j]`` and variance
    ``mean + mean**2 / theta[j]`` (``scipy.stats.nbinom(theta, theta / (mean + theta))``).

    Parameters
    ----------
    mean : array_like of float, shape (n_kinds, n_genes)
        Mean count of each gene in each kind of cell; finite and >= 0.
    theta : array_like of float, shape (n_genes,), or a scalar
        Inverse dispersion of each gene; finite and > 0.
    kind_of_cell : array_like of int, shape (n_cells,), optional
        Kind (row of ``mean``) of each cell, in ``0 .. n_kinds - 1``. None: one cell per row of
        ``mean``.
    seed : int, default 0
        Seed of the draw, ``0 .. 2**64 - 1``.
    n_threads : int, optional
        Number of OpenMP threads, 1 .. ``MAX_THREADS``. None uses the current OpenMP setting.
        Results are identical for any value.

    Returns
    -------
    scipy.sparse.csr_array
        float32 counts of shape (n_cells, n_genes) in canonical form (ascending gene indices,
        zeros not stored), int32 indices unless the stored count needs int64.

    Notes
    -----
    Every entry is decided by one uniform number from a counter-based generator keyed by the
    seed and the entry's position, so the matrix does not depend on the thread count, and a
    cell's row depends only on the seed, its position, its kind and the number of genes. The
    entry is 0 when the uniform lies below P(0), otherwise its count is the inverse of the
    distribution function at that number. Work grows with the number of cell x gene entries
    plus the sum of the counts; counts stop at 2**24, the range float32 holds exactly.
    """
    threads = check_threads(n_threads)
    if not is_int(seed) or not 0 <= seed < 2**64:
        raise ValueError(f"seed must be an int in 0 .. 2**64 - 1, got {seed!r}")
    mu = np.asarray(mean, dtype=np.float64)
    if mu.ndim != 2:
        raise ValueError(f"mean must be 2-D (kinds x genes), got shape {mu.shape}")
    nkinds, ngenes = mu.shape
    th = np.asarray(theta, dtype=np.float64)
    if th.ndim > 1 or (th.ndim == 1 and th.shape[0] != ngenes):
        raise ValueError(f"theta must be a scalar or hold one value per gene ({ngenes}), "
                         f"got shape {th.shape}")
    th = np.broadcast_to(th, (ngenes,))
    for name, values, bad in (("mean", mu, ~(np.isfinite(mu) & (mu >= 0))),
                              ("theta", th, ~(np.isfinite(th) & (th > 0)))):
        if bad.any():
            at = np.unravel_index(np.flatnonzero(bad)[0], values.shape)
            where = ", ".join(str(int(i)) for i in at)
            rule = "finite and >= 0" if name == "mean" else "finite and > 0"
            raise ValueError(f"{name}[{where}] = {values[at]} must be {rule}")
    if kind_of_cell is None:
        kinds = np.arange(nkinds, dtype=np.int32)
    else:
        given = np.asarray(kind_of_cell)
        if given.ndim != 1 or (given.dtype.kind not in "iu" and given.size):
            raise ValueError(f"kind_of_cell must be a 1-D integer array, got dtype "
                             f"{given.dtype} and shape {given.shape}")
        outside = np.flatnonzero((given < 0) | (given >= nkinds))
        if outside.size:
            i = int(outside[0])
            raise ValueError(f"kind_of_cell[{i}] = {given[i]} is outside 0 .. {nkinds - 1} "
                             f"(the rows of mean)")
        kinds = given.astype(np.int32)
    q = mu / (mu + th)
    with np.errstate(divide="ignore"):  # q == 1: P(0) is 0, refused below
        p0 = np.exp(th * np.log1p(-q))  # P(0) = (theta / (mean + theta))**theta
    if not (p0 > 0).all():
        k, j = np.unravel_index(np.flatnonzero(~(p0 > 0))[0], p0.shape)
        raise ValueError(f"mean[{k}, {j}] = {mu[k, j]} is too large for theta[{j}] = {th[j]}: "
                         f"P(0) = (theta / (mean + theta))**theta underflows to 0")
    data, indices, indptr = _kernels.negative_binomial_counts(p0, q, th, kinds, seed=int(seed),
                                                              n_threads=threads)
    # one index dtype for both arrays, as scipy keeps them; indptr is the short one to cast
    return sp.csr_array((data, indices, indptr.astype(indices.dtype, copy=False)),
                        shape=(kinds.shape[0], ngenes))
