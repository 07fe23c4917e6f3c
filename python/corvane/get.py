"""Getters in scanpy's shape: per-group aggregates as an AnnData, rankings as a table."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._api import group_stats, to_csc
from ._inputs import (
    check_flag,
    group_codes,
    in_memory,
    is_anndata,
    is_int,
    obs_column,
    resolve,
)
from ._results import mean_var_from_sums

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["aggregate", "rank_genes_groups_df"]

_FUNCS = ("sum", "mean", "var", "count_nonzero", "median")
_DEFAULT_FUNCS = ("sum", "mean", "var", "count_nonzero")


def aggregate(adata: AnnData, by: str | Iterable[str],
              func: str | Iterable[str] = _DEFAULT_FUNCS, *,
              mask: npt.ArrayLike | str | None = None, layer: str | None = None,
              use_raw: bool = False, lognorm: bool = False, dof: int = 1,
              n_threads: int | None = None) -> AnnData:
    """Per-group sums, means, variances, counts and medians, like ``scanpy.get.aggregate``.

    One pass over the matrix (:func:`corvane.group_stats`) gives the sums, means, variances
    and counts; medians take one more, over the gene-major form (:func:`corvane.to_csc`),
    sorting each gene's stored values by group: never a dense copy.

    Parameters
    ----------
    adata : AnnData
    by : str or list of str
        ``adata.obs`` column(s) with each cell's group; with several, each combination of
        labels that occurs is a group, named ``"a_b"`` as scanpy names them. Labels are read as
        by :func:`corvane.group_stats`: cells without a label (None, NaN, a missing category)
        or with a negative integer label are in no group and left out; labels that print alike
        (``1`` and ``"1"``) stay apart and are named by their ``repr``.
    func : str or list of str, default sum, mean, var and count_nonzero
        Any of ``"sum"``, ``"mean"``, ``"var"``, ``"count_nonzero"`` and ``"median"``.
    mask : bool array or str, optional
        Cells to aggregate (a boolean array over the cells or a boolean ``adata.obs``
        column); the groups are still those of all cells, with ``n_obs_aggregated`` counting
        the cells kept (a group left with none has NaN means).
    layer, use_raw
        Which matrix (default ``adata.X``).
    lognorm : bool, default False
        Aggregate ``log1p`` of the values. Off by default, as in every summary of corvane and
        in scanpy: sums of counts stay counts (a pseudobulk).
    dof : int, default 1
        Variances divide by ``n - dof``; NaN for groups of ``dof`` cells or fewer.
    n_threads : int, optional
        OpenMP threads; results are identical for any value.

    Returns
    -------
    AnnData
        One observation per group (by the labels' category order, the first column's
        slowest), with one categorical ``obs`` column per ``by`` column and
        ``obs["n_obs_aggregated"]``, ``var`` of the matrix, and one dense float64 layer per
        function (``count_nonzero`` int64: the stored entries, explicitly stored zeros
        included). Variances come from sums of squares, so a gene whose variance is tiny
        against its squared mean loses relative precision (scanpy's are two-pass).
    """
    import anndata

    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    funcs = [func] if isinstance(func, str) else list(func)
    unknown = [f for f in funcs if f not in _FUNCS]
    if unknown or not funcs:
        raise ValueError(f"func must name some of {', '.join(_FUNCS)}, got {func!r}")
    if not is_int(dof) or dof < 0:
        raise ValueError(f"dof must be a non-negative int, got {dof!r}")
    lognorm = check_flag(lognorm, "lognorm")
    r = resolve(adata, layer, use_raw)
    columns = [by] if isinstance(by, str) else list(by)
    if not columns or not all(isinstance(c, str) for c in columns):
        raise TypeError(f"by must name an adata.obs column or a list of them, got {by!r}")
    codes, obs = _combined(adata, columns)
    kept = _cell_mask(adata, mask)
    counted = codes if kept is None else np.where(kept, codes, -1).astype(np.int32)
    ngroups = obs.shape[0]
    n_cells = np.bincount(counted[counted >= 0], minlength=ngroups).astype(np.int64)
    # a Categorical keeps a row for every group, those the mask empties included
    rows = pd.Categorical.from_codes(counted, categories=pd.RangeIndex(ngroups))
    s = group_stats(r.matrix, rows, lognorm=lognorm, n_threads=n_threads) \
        if set(funcs) - {"median"} else None
    layers: dict[str, Any] = {}
    for f in funcs:
        if f == "median":
            layers[f] = _medians(r.matrix, counted, n_cells, lognorm)
            continue
        assert s is not None
        total = s.sum[:ngroups]
        if f == "sum":
            layers[f] = total
        elif f in ("mean", "var"):
            mean_var = mean_var_from_sums(total, s.sumsq[:ngroups], n_cells[:, None], int(dof))
            layers[f] = mean_var[0 if f == "mean" else 1]
        else:
            layers[f] = s.count[:ngroups].astype(np.int64)
    obs["n_obs_aggregated"] = n_cells
    var: Any = (adata.raw.var if use_raw and adata.raw is not None else adata.var).copy()
    return anndata.AnnData(obs=obs, var=var, layers=layers)


def _combined(adata: Any, columns: list[str]) -> tuple[npt.NDArray[np.int32], pd.DataFrame]:
    """Each cell's combination of labels as a code, and one row per combination that occurs
    (scanpy's order and names: the first column's labels slowest, joined by "_")."""
    cats = []
    for c in columns:
        column = obs_column(adata, c, "by")
        g = group_codes(column, adata.n_obs, adata, "by")
        used = np.flatnonzero(g.n_cells > 0)
        # Categories without cells are dropped, as scanpy does
        remap = np.full(len(g.labels), -1, dtype=np.int64)
        remap[used] = np.arange(used.shape[0])
        cats.append((np.where(g.codes >= 0, remap[np.maximum(g.codes, 0)], -1),
                     g.labels[used]))
    sizes = [len(labels) for _, labels in cats]
    combined = np.zeros(adata.n_obs, dtype=np.int64)
    missing = np.zeros(adata.n_obs, dtype=bool)
    for (code, _), size in zip(cats, sizes, strict=True):
        combined = combined * size + np.maximum(code, 0)
        missing |= code < 0
    combined[missing] = -1
    present = np.unique(combined[combined >= 0])
    codes = np.full(adata.n_obs, -1, dtype=np.int32)
    codes[~missing] = np.searchsorted(present, combined[~missing]).astype(np.int32)
    parts = np.unravel_index(present, sizes) if sizes else ()
    rows = list(zip(*parts, strict=True))
    names = ["_".join(str(labels[p]) for (_, labels), p in zip(cats, row, strict=True))
             for row in rows]
    if len(set(names)) < len(names):  # labels such as 1 and "1": name them as Python would
        names = ["_".join(repr(labels[p]) for (_, labels), p in zip(cats, row, strict=True))
                 for row in rows]
    obs = pd.DataFrame(
        {c: pd.Categorical.from_codes(parts[i], categories=labels)
         for i, (c, (_, labels)) in enumerate(zip(columns, cats, strict=True))},
        index=pd.Index(names))
    return codes, obs


def _cell_mask(adata: Any, mask: object) -> npt.NDArray[np.bool_] | None:
    if mask is None:
        return None
    if isinstance(mask, str):
        if mask not in adata.obs.columns:
            raise ValueError(f"mask: {mask!r} is not a column of adata.obs "
                             f"(it has {list(adata.obs.columns)})")
        mask = adata.obs[mask].to_numpy()
    m = np.asarray(mask)
    if m.dtype != np.bool_ or m.shape != (adata.n_obs,):
        raise ValueError(f"mask must be a boolean array of one entry per cell ({adata.n_obs}) "
                         f"or a boolean adata.obs column, got {m.dtype} of shape {m.shape}")
    return m


def _medians(matrix: object, codes: npt.NDArray[np.int32], n_cells: npt.NDArray[np.int64],
             lognorm: bool) -> npt.NDArray[np.float64]:
    """Per-group, per-gene medians over all cells of each group (unstored entries are zeros),
    from the stored values sorted by gene, group and value: memory in proportion to the
    stored values, never to cells x genes."""
    X = to_csc(in_memory(matrix))
    ngroups, ngenes = n_cells.shape[0], X.shape[1]
    gene = np.repeat(np.arange(ngenes, dtype=np.int64), np.diff(X.indptr))
    group = codes[X.indices[: X.indptr[-1]]]
    value = np.log1p(X.data, dtype=np.float64) if lognorm else X.data.astype(np.float64)
    keep = (group >= 0) & (value != 0)
    gene, group, value = gene[keep], group[keep].astype(np.int64), value[keep]
    segment = group * ngenes + gene  # one segment per (group, gene), row-major
    order = np.lexsort((value, segment))
    value, segment = value[order], segment[order]
    nseg = ngroups * ngenes
    start = np.searchsorted(segment, np.arange(nseg))
    stored = np.bincount(segment, minlength=nseg)
    negative = np.bincount(segment[value < 0], minlength=nseg)
    total = np.repeat(n_cells, ngenes)
    zeros = total - stored

    def kth(k: npt.NDArray[np.int64]) -> npt.NDArray[np.float64]:
        # the k-th smallest of the segment: a stored negative, a zero, or a stored positive
        below = k < negative
        above = k >= negative + zeros
        at = np.clip(start + np.where(above, k - zeros, k), 0, max(value.shape[0] - 1, 0))
        picked = value[at] if value.shape[0] else np.zeros(k.shape[0])
        return np.where(below | above, picked, 0.0)

    with np.errstate(invalid="ignore"):
        median = (kth((total - 1) // 2) + kth(total // 2)) / 2
    median[total == 0] = np.nan
    return median.reshape(ngroups, ngenes)


def rank_genes_groups_df(result: AnnData | Mapping[str, Any], group: Any = None, *,
                         key: str = "rank_genes_groups", pval_cutoff: float | None = None,
                         log2fc_min: float | None = None, log2fc_max: float | None = None,
                         gene_symbols: str | None = None) -> pd.DataFrame:
    """The ranking of :func:`corvane.tl.rank_genes_groups` as a long table.

    Parameters
    ----------
    result : AnnData or dict
        An AnnData holding the ranking in ``uns[key]``, or the dict of
        :func:`corvane.tl.rank_genes_groups_from_stats`.
    group : label or list of labels, optional
        Groups to list (default all).
    key : str, default "rank_genes_groups"
    pval_cutoff : float, optional
        Keep genes with ``pvals_adj`` below this.
    log2fc_min, log2fc_max : float, optional
        Keep genes with ``logfoldchanges`` above / below these.
    gene_symbols : str, optional
        An ``adata.var`` column joined in by gene name (needs an AnnData ``result``).

    Returns
    -------
    pandas.DataFrame
        The columns of ``scanpy.get.rank_genes_groups_df``: ``group`` (categorical; dropped
        when one group is asked for), ``names``, ``scores``, ``logfoldchanges``, ``pvals``,
        ``pvals_adj``, and ``pct_nz_group``/``pct_nz_reference`` where fractions were stored;
        best gene first within each group.
    """
    stored: Any = cast(Any, result).uns[key] if is_anndata(result) else result
    if not isinstance(stored, Mapping) or "names" not in stored:
        raise TypeError("result must be an AnnData with a ranking in uns[key] or the dict of "
                        "corvane.tl.rank_genes_groups_from_stats")
    available = list(stored["names"].dtype.names)
    groups = available if group is None else (
        [group] if isinstance(group, str) or not isinstance(group, Iterable) else list(group))
    groups = [str(g) for g in groups]
    missing = [g for g in groups if g not in available]
    if missing:
        raise ValueError(f"group: {missing} not ranked (the groups are {available})")
    parts = []
    for g in groups:
        part = pd.DataFrame({c: np.asarray(stored[c][g]) for c in
                             ("names", "scores", "logfoldchanges", "pvals", "pvals_adj")})
        for pts, name in (("pts", "pct_nz_group"), ("pts_rest", "pct_nz_reference")):
            if pts in stored:
                fractions = stored[pts][g]
                if "gene_index" in stored:  # gene names repeat: by position
                    part[name] = fractions.to_numpy()[np.asarray(stored["gene_index"][g])]
                else:
                    part[name] = fractions.reindex(part["names"]).to_numpy()
        part.insert(0, "group", g)
        parts.append(part)
    table = pd.concat(parts, ignore_index=True)
    table["group"] = pd.Categorical(table["group"], categories=groups)
    table = _filtered(table, pval_cutoff, log2fc_min, log2fc_max)
    if gene_symbols is not None:
        table = _with_symbols(table, result, gene_symbols)
    return table.drop(columns="group") if len(groups) == 1 else table


def _filtered(table: pd.DataFrame, pval_cutoff: object, log2fc_min: object,
              log2fc_max: object) -> pd.DataFrame:
    """scanpy's filters, strict inequalities: pvals_adj < cut-off, lfc > min, lfc < max."""
    keep = np.ones(table.shape[0], dtype=bool)
    for name, value, column, below in (("pval_cutoff", pval_cutoff, "pvals_adj", True),
                                       ("log2fc_min", log2fc_min, "logfoldchanges", False),
                                       ("log2fc_max", log2fc_max, "logfoldchanges", True)):
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float, np.number)):
            raise TypeError(f"{name} must be None or a number, got {value!r}")
        x = table[column].to_numpy()
        keep &= (x < value) if below else (x > value)
    return table.loc[keep].reset_index(drop=True)


def _with_symbols(table: pd.DataFrame, result: object, gene_symbols: str) -> pd.DataFrame:
    """The adata.var column gene_symbols joined in by name, after the p-values."""
    if not is_anndata(result):
        raise TypeError("gene_symbols= reads adata.var, so result must be an AnnData")
    var = cast(Any, result).var
    if gene_symbols not in var.columns:
        raise ValueError(f"gene_symbols: {gene_symbols!r} is not a column of adata.var "
                         f"(it has {list(var.columns)})")
    symbols = var[gene_symbols].reindex(table["names"].to_numpy()).to_numpy()
    table.insert(list(table.columns).index("pvals_adj") + 1, gene_symbols, symbols)
    return table
