"""Tools in scanpy's shape: marker genes ranked from one pass of per-group sums.

``rank_genes_groups`` writes ``adata.uns["rank_genes_groups"]`` in the layout of
``scanpy.tl.rank_genes_groups``, so ``scanpy.get.rank_genes_groups_df`` and
``scanpy.pl.rank_genes_groups`` read it. All statistics come from the per-group sums, sums of
squares and stored-entry counts of :func:`corvane.group_stats`: one pass over the matrix, and
none at all for sums computed elsewhere (:func:`rank_genes_groups_from_stats`, for example on
the result of ``corvane.dask.group_stats``).
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt
import pandas as pd

import _accel

from ._api import GroupStats, _names, group_stats
from ._inputs import F64, check_flag, check_positive, group_codes, is_anndata, obs_column, resolve
from ._levels import instead_of_scaled, lognorm_for_levels

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["leiden", "rank_genes_groups", "rank_genes_groups_from_stats", "umap"]

Method = Literal["t-test", "t-test_overestim_var", "markers"]
CorrMethod = Literal["benjamini-hochberg", "bonferroni"]
_METHODS = ("t-test", "t-test_overestim_var", "markers")
_CORRECTIONS = ("benjamini-hochberg", "bonferroni")
# The stored types of scanpy's layout.
_DTYPES = {"names": "O", "scores": "float32", "logfoldchanges": "float32",
           "pvals": "float64", "pvals_adj": "float64"}


def rank_genes_groups(adata: AnnData, groupby: str, *,
                      groups: Literal["all"] | Iterable[Any] = "all",
                      reference: str = "rest", n_genes: int | None = None,
                      method: Method = "t-test", corr_method: CorrMethod = "benjamini-hochberg",
                      pts: bool = False, use_raw: bool | None = None, layer: str | None = None,
                      lognorm: bool | None = None, key_added: str | None = None,
                      copy: bool = False, n_threads: int | None = None) -> AnnData | None:
    """Rank genes that tell groups apart, like ``scanpy.tl.rank_genes_groups``.

    Every statistic comes from one pass of per-group sums over the matrix
    (:func:`corvane.group_stats`):

    * ``method="t-test"`` (default): Welch's t-test of each group against the rest (or the
      ``reference`` group), from the groups' means and sample variances; ``scores`` are the
      t-statistics, as scanpy's ``"t-test"``.
    * ``"t-test_overestim_var"``: the same with the rest's variance divided by the group's size
      instead of the rest's, as scanpy's method of that name.
    * ``"markers"``: ranked by corvane's one-vs-rest marker score (see :class:`corvane.Markers`),
      stored as the signed ``sqrt(count + 1) * diff`` of the group's mean over the rest's,
      capped at about ±27.6; ``pvals`` are still those of the Welch test. Needs
      ``reference="rest"``.

    The rest of a group is every other cell of ``adata``, cells without a label included (as in
    scanpy). ``logfoldchanges`` are ``log2`` of the ratio of ``expm1`` of the two means (each
    plus 1e-9), as scanpy computes them.

    Parameters
    ----------
    adata : AnnData
    groupby : str
        ``obs`` column with each cell's group.
    groups : "all" or list of labels
        The groups to rank genes for (the rest is still every other cell).
    reference : str, default "rest"
        ``"rest"`` or the label of one group to compare every other group with.
    n_genes : int, optional
        Genes kept per group, best first (default: all).
    method, corr_method
        As above; ``corr_method`` is ``"benjamini-hochberg"`` (default) or ``"bonferroni"``.
    pts : bool, default False
        Also store ``pts`` (and with ``reference="rest"`` ``pts_rest``): the fraction of cells
        in which each gene is stored (explicitly stored zeros count).
    use_raw, layer
        Which matrix: ``use_raw=None`` (default) uses ``.raw`` when the AnnData has one and no
        ``layer`` is given, as scanpy does.
    lognorm : bool, optional
        None (default): counts are log1p-transformed first (scanpy would test the counts
        themselves), log-normalised values are used as they are, scaled data are refused.
    key_added : str, optional
        The ``uns`` key (default ``"rank_genes_groups"``).
    copy : bool, default False
        Write into a copy of ``adata`` and return it.
    n_threads : int, optional
        OpenMP threads of the one pass; results are identical for any value.

    Returns
    -------
    None, or the copy when ``copy=True``. ``adata.uns[key_added]`` holds ``params``, and
    ``names``, ``scores``, ``logfoldchanges``, ``pvals``, ``pvals_adj`` as record arrays with
    one field per group, best gene first; ``pts``/``pts_rest`` as DataFrames (genes x groups).
    """
    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    copy = check_flag(copy, "copy")
    if use_raw is None:
        use_raw = adata.raw is not None and layer is None
    use_raw = check_flag(use_raw, "use_raw")
    r = resolve(adata, layer, use_raw)
    lognorm = lognorm_for_levels(lognorm, r.matrix, "rank_genes_groups", instead_of_scaled(r))
    codes = group_codes(obs_column(adata, groupby, "groupby"), adata.n_obs, adata, "groupby")
    k = len(codes.labels)
    # Cells without a label are one more group: never ranked, but part of every rest.
    cells = pd.Categorical.from_codes(np.where(codes.codes < 0, k, codes.codes),
                                      categories=pd.RangeIndex(k + 1))
    s = group_stats(r.matrix, cells, lognorm=lognorm, n_threads=n_threads)
    stats = GroupStats(s.sum, s.sumsq, s.count, s.n_cells, codes.labels.append(pd.Index([None])))
    base = None if lognorm else adata.uns.get("log1p", {}).get("base")
    result = _rank(stats, r.gene_names, _selected(groups, codes.labels), reference,
                   codes.labels, n_genes, method, corr_method, pts, base)
    target = adata.copy() if copy else adata
    result["params"] = {"groupby": groupby, "reference": reference, "method": method,
                        "use_raw": use_raw, "layer": layer, "corr_method": corr_method}
    target.uns["rank_genes_groups" if key_added is None else key_added] = result
    return target if copy else None


def rank_genes_groups_from_stats(stats: GroupStats, *, gene_names: npt.ArrayLike | None = None,
                                 groups: Literal["all"] | Iterable[Any] = "all",
                                 reference: str = "rest", n_genes: int | None = None,
                                 method: Method = "t-test",
                                 corr_method: CorrMethod = "benjamini-hochberg",
                                 pts: bool = False) -> dict[str, Any]:
    """The result of :func:`rank_genes_groups` from per-group sums, with no pass over a matrix.

    ``stats`` comes from :func:`corvane.group_stats` or ``corvane.dask.group_stats(...)
    .compute()``; take its sums of log-scale values (``lognorm=True`` for counts). The rest of
    a group is every cell of the other groups in ``stats``.

    Returns
    -------
    dict
        What ``rank_genes_groups`` stores in ``adata.uns`` (``params`` holding the method,
        reference and correction); :func:`corvane.get.rank_genes_groups_df` turns it into a
        table.
    """
    if not isinstance(stats, GroupStats):
        raise TypeError(f"stats must be a corvane.GroupStats, got {type(stats).__name__}")
    names = _names(gene_names, None, stats.sum.shape[1])
    result = _rank(stats, names, _selected(groups, stats.labels), reference, stats.labels,
                   n_genes, method, corr_method, pts, None)
    result["params"] = {"groupby": None, "reference": reference, "method": method,
                        "use_raw": None, "layer": None, "corr_method": corr_method}
    return result


def _selected(groups: object, labels: pd.Index[Any]) -> list[int]:
    """Rows of the groups to rank, in the order asked for."""
    if isinstance(groups, str) and groups == "all":
        return list(range(len(labels)))
    if isinstance(groups, str) or not isinstance(groups, Iterable):
        raise TypeError(f"groups must be 'all' or a list of group labels, got {groups!r}")
    return [_row(g, labels, "groups") for g in groups]


def _row(label: object, labels: pd.Index[Any], name: str) -> int:
    text = [str(x) for x in labels]
    if label in labels:
        return list(labels).index(label)
    if str(label) in text:  # scanpy's labels are strings; accept "3" for the label 3
        return text.index(str(label))
    raise ValueError(f"{name}: {label!r} is not a group (the groups are {text})")


def _rank(stats: GroupStats, gene_names: pd.Index[Any] | None, selected: list[int],
          reference: str, labels: pd.Index[Any], n_genes: object, method: object,
          corr_method: object, pts: object, base: object) -> dict[str, Any]:
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)}, got {method!r} (methods "
                         f"on ranks, such as 'wilcoxon', need more than sums)")
    if corr_method not in _CORRECTIONS:
        raise ValueError(f"corr_method must be one of {', '.join(_CORRECTIONS)}, "
                         f"got {corr_method!r}")
    pts = check_flag(pts, "pts")
    ngenes = stats.sum.shape[1]
    keep = ngenes if n_genes is None else min(check_positive(n_genes, "n_genes"), ngenes)
    names = np.asarray(gene_names if gene_names is not None else pd.RangeIndex(ngenes))
    ref = None if reference == "rest" else _row(reference, labels, "reference")
    if ref is not None and method == "markers":
        raise ValueError("method='markers' compares each group with the rest; use a t-test "
                         "method with reference=")
    if ref is not None and ref not in selected:
        selected = selected + [ref]
    n = stats.n_cells.astype(np.float64)
    small = [str(labels[g]) for g in selected if n[g] < 2]
    if small:
        raise ValueError(f"groups {', '.join(small)} have fewer than 2 cells, too few for a "
                         f"variance")
    mean, var = _mean_var(stats.sum, stats.sumsq, n[:, None])
    if method == "markers":
        diff, bounded = _accel.markers_one_vs_rest(stats.sum, stats.count, stats.n_cells,
                                                   int(stats.n_cells.sum()))
    total, total_sq, total_n = stats.sum.sum(axis=0), stats.sumsq.sum(axis=0), n.sum()
    expm1 = np.expm1 if base is None else (lambda x: np.expm1(x * np.log(float(base))))  # type: ignore[arg-type]

    from scipy import stats as _stats  # imported here: it takes longer than the rest of corvane

    tested = [g for g in selected if g != ref]
    columns: dict[str, dict[str, Any]] = {c: {} for c in _DTYPES}
    pts_in: dict[str, F64] = {}
    pts_rest: dict[str, F64] = {}
    positions: dict[str, npt.NDArray[np.int64]] = {}
    for g in tested:
        if ref is None:
            n_other = total_n - n[g]
            m_other, v_other = _mean_var(total - stats.sum[g], total_sq - stats.sumsq[g],
                                         n_other)
        else:
            n_other, m_other, v_other = n[ref], mean[ref], var[ref]
        with np.errstate(divide="ignore", invalid="ignore"):
            t, p = _stats.ttest_ind_from_stats(
                mean[g], np.sqrt(var[g]), n[g], m_other, np.sqrt(v_other),
                n[g] if method == "t-test_overestim_var" else n_other, equal_var=False)
        t = np.where(np.isnan(t), 0.0, t)
        p = np.where(np.isnan(p), 1.0, p)
        if method == "markers":
            with np.errstate(divide="ignore"):
                scores = np.sign(diff[:, g]) * -np.log(bounded[:, g])
            order = np.lexsort((np.arange(ngenes), -diff[:, g], -scores))[:keep]
        else:
            scores = t
            order = np.lexsort((np.arange(ngenes), -scores))[:keep]
        with np.errstate(divide="ignore", invalid="ignore"):
            lfc = np.log2((expm1(mean[g]) + 1e-9) / (expm1(m_other) + 1e-9))
        key = str(labels[g])
        if key in columns["names"]:
            raise ValueError(f"two groups are labelled {key!r} as text (labels such as 1 and "
                             f"'1'); give the groups distinct labels")
        positions[key] = order.astype(np.int64)
        columns["names"][key] = names[order]
        columns["scores"][key] = scores[order]
        columns["logfoldchanges"][key] = lfc[order]
        columns["pvals"][key] = p[order]
        columns["pvals_adj"][key] = _adjust(p, corr_method)[order]
        if pts:
            pts_in[key] = stats.count[g] / n[g]
            if ref is None:
                pts_rest[key] = (stats.count.sum(axis=0) - stats.count[g]) / (total_n - n[g])
    # record arrays with one field per group, as scanpy stores them; the dict form of the dtype
    # keeps every label as its field name (the list form turns "" into "f0")
    result: dict[str, Any] = {
        c: np.rec.fromarrays(list(cols.values()), dtype=np.dtype(
            {"names": list(cols), "formats": [_DTYPES[c]] * len(cols)}))
        for c, cols in columns.items()}
    index = pd.Index(names)
    if pts and not index.is_unique:
        # The tables of fractions are indexed by gene name; with names that repeat, the getter
        # finds each ranked gene's fraction by its position instead.
        result["gene_index"] = np.rec.fromarrays(
            list(positions.values()),
            dtype=np.dtype({"names": list(positions), "formats": ["<i8"] * len(positions)}))
    if pts:
        result["pts"] = pd.DataFrame(pts_in, index=index)
        if ref is None:
            result["pts_rest"] = pd.DataFrame(pts_rest, index=index)
    return result


def _mean_var(total: Any, total_sq: Any, n: Any) -> tuple[Any, Any]:
    """Mean and sample variance from a sum and a sum of squares over n values (NaN for the
    unlabelled cells' row when there are none: that row is only ever summed)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = total / n
        return mean, np.maximum((total_sq - total * mean) / (n - 1), 0.0)


def _adjust(p: F64, corr_method: object) -> F64:
    """p-values adjusted for testing every gene."""
    m = p.shape[0]
    if corr_method == "bonferroni":
        return np.asarray(np.minimum(p * m, 1.0), dtype=np.float64)
    # Benjamini-Hochberg: p * m / rank, made monotone from the largest p down
    order = np.argsort(p, kind="stable")
    scaled = p[order] * m / np.arange(1, m + 1)
    adjusted = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    out = np.empty(m)
    out[order] = adjusted
    return out


# From counts to clusters and a map: scanpy's fields and defaults (implemented in ._pipeline).
from ._pipeline import leiden, umap  # noqa: E402
