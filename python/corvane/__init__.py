"""corvane: fast, deterministic kernels for single-cell expression matrices.

The functions here take scipy.sparse matrices (CSC or CSR, ``*_matrix`` or ``*_array``),
dense arrays or AnnData objects and return named results; they check their arguments and
hand the arrays to the compiled kernels of ``_accel`` without copying what the kernels can
read in place. ``corvane.dask`` runs ``gene_stats`` and ``group_stats`` on dask arrays.
``corvane.pp``, ``corvane.tl`` and ``corvane.get`` offer scanpy-shaped calls that write their
results into an AnnData.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # The scanpy-shaped namespaces load on first use (below); named here, mypy sees them as
    # the modules they are without an explicit import.
    from . import get as get
    from . import pp as pp
    from . import tl as tl
    from ._api import (
        MAX_THREADS,
        GeneStats,
        GroupComparison,
        GroupStats,
        HighlyVariable,
        Markers,
        as_sparse,
        cell_order,
        compare_groups,
        gene_stats,
        group_stats,
        highly_variable,
        markers,
        max_threads,
        negative_binomial_counts,
        overdispersion_scores,
        to_csc,
        to_csr,
        top_markers,
    )

__version__ = "0.1.0"

__all__ = [
    "MAX_THREADS",
    "GeneStats",
    "GroupComparison",
    "GroupStats",
    "HighlyVariable",
    "Markers",
    "as_sparse",
    "cell_order",
    "compare_groups",
    "gene_stats",
    "group_stats",
    "highly_variable",
    "markers",
    "max_threads",
    "negative_binomial_counts",
    "overdispersion_scores",
    "to_csc",
    "to_csr",
    "top_markers",
]


# scanpy-shaped namespaces, loaded on first use like the API
_SUBMODULES = ("get", "pp", "tl")


def __getattr__(name: str) -> Any:
    # The API (NumPy, SciPy, pandas, the extension) loads on first use, so that
    # `corvane --version` and `corvane --help` start at once.
    if name in _SUBMODULES:
        return importlib.import_module(f".{name}", __name__)
    if name in __all__:
        value = getattr(importlib.import_module("._api", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__) | set(_SUBMODULES))
