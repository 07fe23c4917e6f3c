"""corvane: fast, deterministic kernels for single-cell expression matrices.

The functions here take scipy.sparse matrices (CSC or CSR, ``*_matrix`` or ``*_array``),
dense arrays or AnnData objects and return named results; they check their arguments and
hand the arrays to the compiled kernels of ``_accel`` without copying what the kernels can
read in place. ``corvane.dask`` runs ``gene_stats`` and ``group_stats`` on dask arrays.
``corvane.pp``, ``corvane.tl`` and ``corvane.get`` offer scanpy-shaped calls that write their
results into an AnnData.
"""

from __future__ import annotations

from ._api import (
    MAX_THREADS,
    GeneStats,
    GroupComparison,
    GroupStats,
    HighlyVariable,
    Markers,
    cell_order,
    compare_groups,
    gene_stats,
    group_stats,
    highly_variable,
    markers,
    max_threads,
    overdispersion_scores,
    to_csr,
    top_markers,
)
from . import get, pp, tl

__version__ = "0.1.0"

__all__ = [
    "MAX_THREADS",
    "GeneStats",
    "GroupComparison",
    "GroupStats",
    "HighlyVariable",
    "Markers",
    "cell_order",
    "compare_groups",
    "gene_stats",
    "group_stats",
    "highly_variable",
    "markers",
    "max_threads",
    "overdispersion_scores",
    "to_csr",
    "top_markers",
]
