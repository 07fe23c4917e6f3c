"""Getters in scanpy's shape: per-group aggregates as an AnnData, rankings as a table."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd

from ._api import group_stats
from ._inputs import check_flag, group_codes, is_anndata, obs_column, resolve

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["aggregate", "rank_genes_groups_df"]

_FUNCS = ("sum", "mean", "var", "count_nonzero")


def aggregate(adata: AnnData, by: str, func: str | Iterable[str] = _FUNCS, *,
              layer: str | None = None, use_raw: bool = False, lognorm: bool = False,
              dof: int = 1, n_threads: int | None = None) -> AnnData:
    """Per-group sums, means, variances and counts, like ``scanpy.get.aggregate``.

    One pass over the matrix (:func:`corvane.group_stats`) gives every function asked for.

    Parameters
    ----------
    adata : AnnData
    by : str
        ``obs`` column with each cell's group, read as by :func:`corvane.group_stats`: cells
        without a label (None, NaN, a missing category) and cells with a negative integer
        label are in no group and left out; labels that print alike (``1`` and ``"1"``) stay
        apart and are named by their ``repr``.
    func : str or list of str, default all four
        Any of ``"sum"``, ``"mean"``, ``"var"`` and ``"count_nonzero"``.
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
        One observation per group that has cells (named by the label, in category order),
        with ``obs[by]`` (categorical) and ``obs["n_obs_aggregated"]``, ``var`` of the matrix,
        and one dense float64 layer per function (``count_nonzero`` int64: the stored
        entries, explicitly stored zeros included). Variances come from sums of squares, so a
        gene whose variance is tiny against its squared mean loses relative precision
        (scanpy's are two-pass).
    """
    import anndata

    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    funcs = [func] if isinstance(func, str) else list(func)
    unknown = [f for f in funcs if f not in _FUNCS]
    if unknown or not funcs:
        raise ValueError(f"func must name some of {', '.join(_FUNCS)}, got {func!r}")
    if isinstance(dof, bool) or not isinstance(dof, (int, np.integer)) or dof < 0:
        raise ValueError(f"dof must be a non-negative int, got {dof!r}")
    lognorm = check_flag(lognorm, "lognorm")
    r = resolve(adata, layer, use_raw)
    column = obs_column(adata, by, "by")
    codes = group_codes(column, adata.n_obs, adata, "by")
    s = group_stats(r.matrix, codes.codes, lognorm=lognorm, n_threads=n_threads)
    # Categories without cells are dropped, as scanpy does; integer codes end at the last used.
    used = np.flatnonzero(codes.n_cells > 0)
    n = codes.n_cells[used].astype(np.float64)[:, None]
    total, sumsq = s.sum[used], s.sumsq[used]
    layers: dict[str, Any] = {}
    for f in funcs:
        if f == "sum":
            layers[f] = total
        elif f == "mean":
            layers[f] = total / n
        elif f == "var":
            with np.errstate(divide="ignore", invalid="ignore"):
                v = np.maximum(sumsq - total * (total / n), 0.0) / (n - dof)
            layers[f] = np.where(n > dof, v, np.nan)
        else:
            layers[f] = s.count[used].astype(np.int64)
    labels = codes.labels[used]
    names = [str(x) for x in labels]
    if len(set(names)) < len(names):  # labels such as 1 and "1": name them as Python would
        names = [repr(x) for x in labels]
    obs = pd.DataFrame({by: pd.Categorical(labels, categories=labels),
                        "n_obs_aggregated": codes.n_cells[used]},
                       index=pd.Index(names))
    var: Any = (adata.raw.var if use_raw and adata.raw is not None else adata.var).copy()
    return anndata.AnnData(obs=obs, var=var, layers=layers)


def rank_genes_groups_df(result: AnnData | Mapping[str, Any], group: Any = None, *,
                         key: str = "rank_genes_groups") -> pd.DataFrame:
    """The ranking of :func:`corvane.tl.rank_genes_groups` as a long table.

    Parameters
    ----------
    result : AnnData or dict
        An AnnData holding the ranking in ``uns[key]``, or the dict of
        :func:`corvane.tl.rank_genes_groups_from_stats`.
    group : label or list of labels, optional
        Groups to list (default all).
    key : str, default "rank_genes_groups"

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
    return table.drop(columns="group") if len(groups) == 1 else table
