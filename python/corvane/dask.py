"""gene_stats and group_stats on dask arrays of scipy.sparse chunks.

Each chunk is a cells x genes block (CSC, CSR or dense). How the matrix is cut decides how the
results are put together:

* column-chunked (one chunk along the cells): every chunk holds whole genes, so each chunk's
  result is final; the chunks run through ``map_blocks`` and the results are exactly those of
  the in-memory functions on the whole matrix.
* row-chunked (several chunks along the cells, optionally also along the genes): each chunk
  gives partial results over its cells, which are combined in a reduction. Sums, sums of
  squares and counts add up; means and variances combine the chunks' two-pass means and
  squared deviations (Chan et al.'s pairwise update). Counts are exact; sums, means and
  variances differ from the in-memory results only by rounding, within a relative tolerance
  of about 1e-12 (a few ulps per chunk) of each value's magnitude.

CSR and CSC chunks are both read in place (CSR by the cell-major kernels of
``corvane._kernels``), with no transposing copy inside a task. The functions run on any dask
scheduler: threads, processes, or a ``dask.distributed`` cluster.
Both functions return lazy dask arrays; ``.compute()`` on the result evaluates them together.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, NamedTuple

try:
    import dask.array as da
    import dask.base
except ImportError as e:  # pragma: no cover - depends on the environment
    raise ImportError("corvane.dask needs dask: pip install 'corvane[dask]'") from e
import numpy as np
import pandas as pd

from . import _results
from ._compute import gene_stats_in_memory, group_stats_in_memory
from ._inputs import (
    GroupsLike,
    check_flag,
    check_threads,
    group_codes,
    keeps_thread_setting,
    one_nan,
)

__all__ = ["DaskGeneStats", "DaskGroupStats", "gene_stats", "group_stats"]

# dask's array functions are only partly annotated: call them through untyped handles.
_da: Any = da
_compute: Any = dask.base.compute


class DaskGeneStats(NamedTuple):
    """Lazy per-gene statistics; ``compute()`` gives a :class:`corvane.GeneStats`.

    Attributes
    ----------
    mean, var : dask.array.Array of float64, shape (n_genes,)
    nnz : dask.array.Array of int64, shape (n_genes,)
    """

    mean: da.Array
    var: da.Array
    nnz: da.Array

    def compute(self, **kwargs: Any) -> _results.GeneStats:
        """Evaluate the three arrays in one pass; keyword arguments go to ``dask.compute``."""
        mean, var, nnz = _compute(self.mean, self.var, self.nnz, **kwargs)
        one_nan(mean, var)
        return _results.GeneStats(mean, var, nnz)


@dataclass(frozen=True)
class DaskGroupStats:
    """Lazy per-group sums; ``compute()`` gives a :class:`corvane.GroupStats`.

    Attributes
    ----------
    sum, sumsq, count : dask.array.Array of float64, shape (n_groups, n_genes)
    n_cells : ndarray of int64, shape (n_groups,)
    labels : pandas.Index
    """

    sum: da.Array
    sumsq: da.Array
    count: da.Array
    n_cells: np.ndarray[Any, np.dtype[np.int64]]
    labels: pd.Index[Any]

    def compute(self, **kwargs: Any) -> _results.GroupStats:
        """Evaluate the three arrays in one pass; keyword arguments go to ``dask.compute``."""
        total, sumsq, count = _compute(self.sum, self.sumsq, self.count, **kwargs)
        one_nan(total, sumsq)
        return _results.GroupStats(total, sumsq, count, self.n_cells, self.labels)


def _check_array(x: object) -> da.Array:
    if not isinstance(x, da.Array):
        raise TypeError(f"x must be a dask.array.Array, got {type(x).__name__}")
    if x.ndim != 2:
        raise ValueError(f"x must be two-dimensional (cells x genes), got shape {x.shape}")
    if any(np.isnan(c) for axis in x.chunks for c in axis):
        raise ValueError("x has unknown chunk sizes; call x.compute_chunk_sizes() first")
    return x


@keeps_thread_setting
def _gene_block(block: Any, lognorm: bool, n_threads: int | None) -> np.ndarray[Any, Any]:
    """A whole-gene chunk: its final (mean, var, nnz) as a (3, k) float64 array."""
    s = gene_stats_in_memory(block, lognorm, check_threads(n_threads))
    return np.stack([s.mean, s.var, s.nnz.astype(np.float64)])


@keeps_thread_setting
def _gene_partial(block: Any, lognorm: bool, n_threads: int | None) -> np.ndarray[Any, Any]:
    """A chunk of cells: (cells, mean, squared deviations, nnz) over its cells, (1, 4, k)."""
    n, k = block.shape
    out = np.zeros((1, 4, k))
    if n == 0:
        return out
    s = gene_stats_in_memory(block, lognorm, check_threads(n_threads))
    out[0, 0] = n
    out[0, 1] = s.mean
    out[0, 2] = s.var * (n - 1)
    out[0, 3] = s.nnz
    return out


def gene_stats(x: da.Array, *, lognorm: bool = False,
               n_threads: int | None = None) -> DaskGeneStats:
    """Per-gene mean, sample variance and stored-entry count of a dask array.

    Parameters
    ----------
    x : dask.array.Array, shape (n_cells, n_genes)
        Chunks of scipy.sparse matrices (CSC and CSR read in place) or dense arrays, with
        known chunk sizes.
    lognorm : bool, default False
        Replace every stored value ``v`` by ``log1p(v)`` first.
    n_threads : int, optional
        OpenMP threads per chunk (None: the current setting of the worker thread). With
        dask's threaded scheduler, 1 avoids running a team of threads in every dask thread.

    Returns
    -------
    DaskGeneStats
        Lazy ``(mean, var, nnz)``. With one chunk along the cells the values equal
        :func:`corvane.gene_stats` exactly; with several they agree to about 1e-12 relative
        (counts exactly).
    """
    x = _check_array(x)
    lognorm = check_flag(lognorm, "lognorm")
    check_threads(n_threads)
    if x.numblocks[0] == 1:
        parts = _da.map_blocks(_gene_block, x, lognorm, n_threads, chunks=((3,), x.chunks[1]),
                             dtype=np.float64, meta=np.empty((0, 0)))
        return DaskGeneStats(parts[0], parts[1], parts[2].astype(np.int64))
    p = _da.map_blocks(_gene_partial, x, lognorm, n_threads, new_axis=1,
                     chunks=((1,) * x.numblocks[0], (4,), x.chunks[1]), dtype=np.float64,
                     meta=np.empty((0, 0, 0)))
    n_i, mean_i, m2_i, nnz_i = p[:, 0], p[:, 1], p[:, 2], p[:, 3]
    ncells = int(x.shape[0])
    mean = (n_i * mean_i).sum(axis=0) / ncells
    m2 = m2_i.sum(axis=0) + (n_i * (mean_i - mean) ** 2).sum(axis=0)
    var = m2 / (ncells - 1) if ncells > 1 else _da.zeros_like(mean)
    return DaskGeneStats(mean, var, nnz_i.sum(axis=0).astype(np.int64))


@keeps_thread_setting
def _group_partial(block: Any, codes: np.ndarray[Any, Any], ngroups: int, lognorm: bool,
                   n_threads: int | None) -> np.ndarray[Any, Any]:
    """(sum, sumsq, count) of one chunk over its cells, as a (1, 3, ngroups, k) array."""
    # The chunk's codes are the whole array's int32 codes below ngroups. As integer codes they
    # would have to stay below the chunk's number of cells; as a Categorical of all the groups
    # they need not.
    cat = pd.Categorical.from_codes(np.maximum(codes, -1), categories=pd.RangeIndex(ngroups))
    s = group_stats_in_memory(block, group_codes(cat, block.shape[0], None), lognorm,
                              check_threads(n_threads))
    out = np.zeros((1, 3, ngroups, block.shape[1]))
    top = s.sum.shape[0]  # the chunk's codes may not reach the last groups
    out[0, 0, :top], out[0, 1, :top], out[0, 2, :top] = s.sum, s.sumsq, s.count
    return out


def group_stats(x: da.Array, groups: GroupsLike, *, lognorm: bool = False,
                n_threads: int | None = None) -> DaskGroupStats:
    """Per-group, per-gene sums, sums of squares and stored-entry counts of a dask array.

    Parameters
    ----------
    x : dask.array.Array, shape (n_cells, n_genes)
        As in :func:`gene_stats`.
    groups : array-like, pandas Categorical or Series
        The group of every cell, in memory, read as in :func:`corvane.group_stats`.
    lognorm, n_threads
        As in :func:`gene_stats`.

    Returns
    -------
    DaskGroupStats
        Lazy ``(sum, sumsq, count)`` of shape (n_groups, n_genes) plus ``n_cells`` and
        ``labels``. With one chunk along the cells the values equal
        :func:`corvane.group_stats` exactly; with several, sums agree to about 1e-12
        relative and counts exactly.
    """
    x = _check_array(x)
    lognorm = check_flag(lognorm, "lognorm")
    check_threads(n_threads)
    codes = group_codes(groups, int(x.shape[0]), None)
    ngroups = len(codes.labels)
    dcodes = _da.from_array(codes.codes, chunks=(x.chunks[0],))
    p = _da.blockwise(_group_partial, "isgj", x, "ij", dcodes, "i",
                     new_axes={"s": 3, "g": ngroups}, adjust_chunks={"i": 1},
                     dtype=np.float64, meta=np.empty((0, 0, 0, 0)), ngroups=ngroups,
                     lognorm=lognorm, n_threads=n_threads)
    # One chunk of cells: its result is final. Several: the partial sums add up.
    r = p[0] if x.numblocks[0] == 1 else p.sum(axis=0)
    return DaskGroupStats(r[0], r[1], r[2], codes.n_cells, codes.labels)
