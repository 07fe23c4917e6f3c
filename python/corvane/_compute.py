"""Gene and group statistics of a matrix in memory: the kernel calls behind
:func:`corvane.gene_stats` and :func:`corvane.group_stats`.

Below both the public functions and ``corvane.dask`` (which runs them on every chunk), so
neither imports the other for them.
"""

from __future__ import annotations

import _accel

from . import _kernels
from ._inputs import Codes, check_minor_indices, one_nan, sparse_input
from ._results import GeneStats, GroupStats

__all__ = ["gene_stats_in_memory", "group_stats_in_memory"]


def gene_stats_in_memory(matrix: object, lognorm: bool, threads: int) -> GeneStats:
    """gene_stats of a sparse or dense matrix in memory (CSC and CSR read in place)."""
    M, fmt = sparse_input(matrix)
    if fmt == "csr":
        mean, var, nnz = _kernels.csr_mean_var(M.data, M.indices, M.indptr, M.ncols,
                                               lognorm=lognorm, n_threads=threads)
    else:
        # col_mean_var reads no row index; the rule of the cell-major kernels holds all the same
        check_minor_indices(M.indices[: int(M.indptr[-1])], M.nrows, "X", "nrows")
        mean, var, nnz = _accel.col_mean_var(M.data, M.indptr, M.nrows, n_threads=threads,
                                             lognorm=lognorm)
    one_nan(mean, var)
    return GeneStats(mean, var, nnz)


def group_stats_in_memory(matrix: object, codes: Codes, lognorm: bool,
                          threads: int) -> GroupStats:
    """group_stats of a sparse or dense matrix in memory, for groups already coded."""
    M, fmt = sparse_input(matrix)
    if fmt == "csr":
        total, sumsq, count = _kernels.csr_sum_by_group(
            M.data, M.indices, M.indptr, M.ncols, codes.codes, len(codes.labels),
            lognorm=lognorm, n_threads=threads)
    else:
        total, sumsq, count = _accel.col_sum_by_group(
            M.data, M.indptr, M.indices, M.nrows, M.ncols, codes.codes, len(codes.labels),
            lognorm=lognorm, n_threads=threads)
    one_nan(total, sumsq)
    return GroupStats(total, sumsq, count, codes.n_cells, codes.labels)
