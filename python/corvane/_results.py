"""The named results of the public functions, and what derives from them alone.

Every result type lives here, below the modules that compute them (``_api``, ``stream``,
``dask``), so that each of those builds them without importing another.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import pandas as pd

import _accel

from ._inputs import check_positive, float_vector, gene_names_index
from .typing import F64, I64

__all__ = ["GeneStats", "GroupComparison", "GroupStats", "HighlyVariable", "Markers",
           "mean_var_from_sums"]


def mean_var_from_sums(sum: npt.ArrayLike, sumsq: npt.ArrayLike, n: npt.ArrayLike,
                       dof: int = 1) -> tuple[F64, F64]:
    """Mean and variance of values from their sum, sum of squares and number, elementwise
    (the arrays broadcast: per-group rows of sums against a column of cell counts).

    ``mean = sum / n`` and ``var = max(sumsq - sum * mean, 0) / (n - dof)``; the variance is
    NaN where ``n <= dof`` (too few values for ``dof`` degrees of freedom, as
    ``numpy.var(ddof=dof)`` and scanpy's ``aggregate`` give), the mean NaN where ``n`` is 0.
    The one form every per-group variance here takes (``GroupStats.var``,
    ``corvane.get.aggregate``, ``corvane.tl.rank_genes_groups``), so the same sums give the
    same bits everywhere. A variance tiny against the squared mean loses relative precision.
    """
    count = np.asarray(n, dtype=np.float64)
    total, total_sq = np.asarray(sum, dtype=np.float64), np.asarray(sumsq, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = total / count
        var = np.maximum(total_sq - total * mean, 0.0) / (count - dof)
    return (np.asarray(mean, dtype=np.float64),
            np.asarray(np.where(count > dof, var, np.nan), dtype=np.float64))


class GeneStats(NamedTuple):
    """Per-gene statistics over all cells.

    Attributes
    ----------
    mean : ndarray of float64, shape (n_genes,)
        Mean over all cells; unstored entries count as zeros.
    var : ndarray of float64, shape (n_genes,)
        Sample variance over all cells (denominator ``n_cells - 1``; 0 for a single cell).
    nnz : ndarray of int64, shape (n_genes,)
        Number of stored entries of each gene (explicitly stored zeros included).
    """

    mean: F64
    var: F64
    nnz: I64


@dataclass(frozen=True)
class GroupStats:
    """Per-group, per-gene sums.

    A dataclass rather than a tuple: its ``count`` field would hide ``tuple.count``.

    Attributes
    ----------
    sum : ndarray of float64, shape (n_groups, n_genes)
        Sum of the (transformed) stored values of each gene over the group's cells.
    sumsq : ndarray of float64, shape (n_groups, n_genes)
        Sum of their squares.
    count : ndarray of float64, shape (n_groups, n_genes)
        Number of stored entries that contributed.
    n_cells : ndarray of int64, shape (n_groups,)
        Number of cells in each group.
    labels : pandas.Index
        The label of each group (row), in code order.
    """

    sum: F64
    sumsq: F64
    count: F64
    n_cells: I64
    labels: pd.Index[Any]

    @property
    def mean(self) -> F64:
        """Mean of each gene over all cells of each group (0 for an empty group)."""
        n = np.maximum(self.n_cells, 1).astype(np.float64)[:, None]
        return np.asarray(self.sum / n, dtype=np.float64)

    @property
    def var(self) -> F64:
        """Sample variance per group and gene over all cells of each group, from the sums
        (:func:`mean_var_from_sums` with ``dof=1``; NaN for groups of fewer than 2 cells).

        The sums lose relative precision when a gene's variance is tiny against its squared
        mean; ``gene_stats`` on a group's cells is the exact two-pass form.
        """
        return mean_var_from_sums(self.sum, self.sumsq, self.n_cells[:, None], 1)[1]


class Markers(NamedTuple):
    """One-vs-rest marker statistics.

    Attributes
    ----------
    diff : ndarray of float64, shape (n_genes, n_groups)
        Mean of the gene in the group minus its mean over the cells of all other groups.
    score : ndarray of float64, shape (n_genes, n_groups)
        ``exp(-|sqrt(count + 1) * diff|)`` held to [1e-12, 1], where ``count`` is the group's
        number of stored entries of the gene: 1 where the means agree, small for a strong,
        well-supported difference.
    labels : pandas.Index
        Label of each group (column).
    gene_names : pandas.Index
        Name of each gene (row): an AnnData's ``var_names``, the given names, or 0 .. n-1.
    """

    diff: F64
    score: F64
    labels: pd.Index[Any]
    gene_names: pd.Index[Any]

    @classmethod
    def from_group_stats(cls, stats: GroupStats, *,
                         gene_names: npt.ArrayLike | None = None) -> Markers:
        """One-vs-rest markers from per-group sums, without another pass over the matrix.

        ``markers(X, groups)`` is ``Markers.from_group_stats(group_stats(X, groups))``; this
        form serves sums computed elsewhere (``corvane.dask.group_stats``, a report that needs
        the sums too). ``stats.count`` weights the scores and the rest of a group is every
        cell counted in the other groups.
        """
        ngenes = stats.sum.shape[1]
        names = gene_names_index(gene_names, None, ngenes)
        diff, score = _accel.markers_one_vs_rest(stats.sum, stats.count, stats.n_cells,
                                                 int(stats.n_cells.sum()))
        return cls(diff, score, stats.labels, names)

    def top(self, n: int = 10) -> pd.DataFrame:
        """The ``n`` best markers of each group, as a long table.

        A gene is a marker of a group when it is higher there than in the rest
        (``diff > 0``); markers are ranked by ascending score, ties by descending ``diff``,
        then by gene position.

        Returns
        -------
        pandas.DataFrame
            Columns ``group`` (categorical, in label order), ``rank`` (0 = best), ``gene``,
            ``gene_index``, ``diff`` and ``score``; at most ``n`` rows per group.
        """
        n = check_positive(n, "n")
        ngenes = self.diff.shape[0]
        genes = np.arange(ngenes)
        parts: list[pd.DataFrame] = []
        for g in range(self.diff.shape[1]):
            d, s = self.diff[:, g], self.score[:, g]
            up = genes[d > 0]
            order = up[np.lexsort((up, -d[up], s[up]))][:n]
            parts.append(pd.DataFrame({
                "group": np.full(order.size, g),
                "rank": np.arange(order.size),
                "gene": np.asarray(self.gene_names)[order],
                "gene_index": order.astype(np.int64),
                "diff": d[order],
                "score": s[order],
            }))
        table = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame(
            {c: [] for c in ("group", "rank", "gene", "gene_index", "diff", "score")})
        table["group"] = pd.Categorical.from_codes(
            np.asarray(table["group"], dtype=np.int64), categories=self.labels)
        return table


class GroupComparison(NamedTuple):
    """Per-gene means of two groups of cells.

    Attributes
    ----------
    mean_a, mean_b : ndarray of float64, shape (n_genes,)
        Mean over all (sampled) cells of each group; 0 for an empty group.
    diff : ndarray of float64, shape (n_genes,)
        ``mean_a - mean_b``.
    n_a, n_b : int
        Number of cells that entered each mean.
    """

    mean_a: F64
    mean_b: F64
    diff: F64
    n_a: int
    n_b: int


class HighlyVariable(NamedTuple):
    """The most overdispersed genes.

    Attributes
    ----------
    mask : ndarray of bool, shape (n_genes,)
        True for the selected genes.
    genes : ndarray of int64, shape (n_selected,)
        Positions of the selected genes, highest score first (ties by position).
    scores : ndarray of float64, shape (n_genes,)
        Overdispersion score of every gene (see :func:`overdispersion_scores`); NaN for genes
        left out for being seen in too few cells.
    names : pandas.Index
        Names of the selected genes in the order of ``genes``: an AnnData's ``var_names``, or
        the positions when the input has no names.
    """

    mask: npt.NDArray[np.bool_]
    genes: I64
    scores: F64
    names: pd.Index[Any]

    @classmethod
    def from_scores(cls, scores: npt.ArrayLike, n_top: int | None = None) -> HighlyVariable:
        """The ``n_top`` genes of the highest ``scores`` (all genes when None or fewer).

        ``highly_variable(X, n)`` is ``HighlyVariable.from_scores(overdispersion_scores(X),
        n)``; this form ranks scores computed elsewhere (from ``mean``/``var``/``nobs``).
        """
        s = float_vector(scores, "scores")
        k = s.shape[0] if n_top is None else check_positive(n_top, "n_top")
        order = np.lexsort((np.arange(s.shape[0]), -s))[:k].astype(np.int64)
        mask = np.zeros(s.shape[0], dtype=bool)
        mask[order] = True
        return cls(mask, order, s, pd.Index(order))
