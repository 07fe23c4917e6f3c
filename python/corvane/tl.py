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
import scipy.sparse as sp

import _accel

from . import _kernels
from ._api import group_stats
from ._inputs import (
    Compressed,
    check_flag,
    check_positive,
    check_threads,
    gene_names_index,
    group_codes,
    in_memory,
    is_anndata,
    keeps_thread_setting,
    obs_column,
    one_nan,
    resolve,
    sparse_input,
)
from ._levels import instead_of_scaled, lognorm_for_levels
from ._results import GroupStats, mean_var_from_sums
from .typing import F64

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["leiden", "rank_genes_groups", "rank_genes_groups_from_stats", "umap"]

Method = Literal["t-test", "t-test_overestim_var", "wilcoxon", "markers"]
CorrMethod = Literal["benjamini-hochberg", "bonferroni"]
_METHODS = ("t-test", "t-test_overestim_var", "wilcoxon", "markers")
_CORRECTIONS = ("benjamini-hochberg", "bonferroni")
# The stored types of scanpy's layout.
_DTYPES = {"names": "O", "scores": "float32", "logfoldchanges": "float32",
           "pvals": "float64", "pvals_adj": "float64"}


@keeps_thread_setting
def rank_genes_groups(adata: AnnData, groupby: str, *,
                      mask_var: npt.ArrayLike | str | None = None,
                      use_raw: bool | None = None,
                      groups: Literal["all"] | Iterable[Any] = "all",
                      reference: str = "rest", n_genes: int | None = None,
                      rankby_abs: bool = False, pts: bool = False, key_added: str | None = None,
                      copy: bool = False, method: Method | None = None,
                      corr_method: CorrMethod = "benjamini-hochberg", tie_correct: bool = False,
                      layer: str | None = None, lognorm: bool | None = None,
                      n_threads: int | None = None) -> AnnData | None:
    """Rank genes that tell groups apart, like ``scanpy.tl.rank_genes_groups``.

    The means, variances and fractions come from one pass of per-group sums over the matrix
    (:func:`corvane.group_stats`):

    * ``method="t-test"`` (default, also for ``method=None`` as in scanpy): Welch's t-test of
      each group against the rest (or the ``reference`` group), from the groups' means and
      sample variances; ``scores`` are the t-statistics, as scanpy's ``"t-test"``.
    * ``"t-test_overestim_var"``: the same with the rest's variance divided by the group's size
      instead of the rest's, as scanpy's method of that name.
    * ``"wilcoxon"``: the Wilcoxon rank-sum test. Each gene's values are gathered from the
      matrix as it is stored (a CSR matrix a block of genes at a time, in parallel, with no
      transposed copy; a CSC matrix in place) and ranked over all cells (against the rest),
      or over the group's and the reference's cells (with ``reference=``), every zero in one
      tie block; the rank sums are exact, so the results are the same for any thread count.
      ``scores`` are scanpy's z-scores
      ``(R - n (N + 1) / 2) / sqrt(T n (N - n) (N + 1) / 12)``, ``T`` the tie correction
      ``1 - sum(t^3 - t) / (N^3 - N)`` with ``tie_correct=True`` and 1 otherwise, 0 where the
      deviation is 0; ``pvals`` the two-sided normal tail. A transform such as ``log1p``
      keeps the order of the values, so ``lognorm`` changes only ``logfoldchanges``.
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
    mask_var : bool array or str, optional
        Rank only these genes: a boolean array over the matrix's genes, or the name of a
        boolean ``var`` column (such as ``"highly_variable"``). ``pvals_adj`` corrects for the
        genes ranked.
    use_raw, layer
        Which matrix: ``use_raw=None`` (default) uses ``.raw`` when the AnnData has one and no
        ``layer`` is given, as scanpy does.
    groups : "all" or list of labels
        The groups to rank genes for (the rest is still every other cell).
    reference : str, default "rest"
        ``"rest"`` or the label of one group to compare every other group with.
    n_genes : int, optional
        Genes kept per group, best first (default: all).
    rankby_abs : bool, default False
        Order genes by the absolute score (the stored scores keep their sign).
    pts : bool, default False
        Also store ``pts`` (and with ``reference="rest"`` ``pts_rest``): the fraction of cells
        in which each gene is stored (explicitly stored zeros count).
    key_added : str, optional
        The ``uns`` key (default ``"rank_genes_groups"``).
    copy : bool, default False
        Write into a copy of ``adata`` and return it.
    method, corr_method
        As above; ``corr_method`` is ``"benjamini-hochberg"`` (default) or ``"bonferroni"``.
    tie_correct : bool, default False
        With ``method="wilcoxon"``: correct the variance of the rank sum for ties.
    lognorm : bool, optional
        None (default): counts are log1p-transformed first (scanpy would test the counts
        themselves), log-normalised values are used as they are, scaled data are refused.
    n_threads : int, optional
        OpenMP threads; results are identical for any value.

    Returns
    -------
    None, or the copy when ``copy=True``. ``adata.uns[key_added]`` holds ``params``, and
    ``names``, ``scores``, ``logfoldchanges``, ``pvals``, ``pvals_adj`` as record arrays with
    one field per group, best gene first; ``pts``/``pts_rest`` as DataFrames (genes x groups).
    """
    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    method = "t-test" if method is None else method
    _check_method(method, corr_method)
    copy = check_flag(copy, "copy")
    tie_correct = check_flag(tie_correct, "tie_correct")
    if use_raw is None:
        use_raw = adata.raw is not None and layer is None
    use_raw = check_flag(use_raw, "use_raw")
    r = resolve(adata, layer, use_raw)
    lognorm = lognorm_for_levels(lognorm, r.matrix, "rank_genes_groups", instead_of_scaled(r))
    codes = group_codes(obs_column(adata, groupby, "groupby"), adata.n_obs, adata, "groupby")
    k = len(codes.labels)
    genes = _mask_var(adata, mask_var, r)
    selected = _selected(groups, codes.labels)
    ref = None if reference == "rest" else _row(reference, codes.labels, "reference")
    tested = _tested(selected, ref, codes.labels, codes.n_cells, method)
    # Cells without a label are one more group: never ranked, but part of every rest.
    cell_codes = np.where(codes.codes < 0, k, codes.codes)
    labels = codes.labels.append(pd.Index([None]))
    # The rank pass adds up each group's values as it gathers them, the same sums in the same
    # order as group_stats: the logfoldchanges then need no second pass over the matrix. Taken
    # where the kernel's groups give every sum they need: no log1p on the fly, no fractions
    # (they count stored entries), and against the rest only with every group tested (each
    # group its own row, so that the total is added up row by row as before).
    fused = (method == "wilcoxon" and not lognorm and pts is False
             and (ref is not None or tested == list(range(k))))
    ranked: dict[int, tuple[F64, F64]] | None = None
    sums: F64 | None = None
    if method == "wilcoxon":
        ranked, sums = _wilcoxon(r.matrix, genes, codes, tested, ref, tie_correct, n_threads,
                                 fused)
    names = r.gene_names
    if sums is not None:
        n_cells = np.bincount(cell_codes, minlength=k + 1).astype(np.int64)
        if ref is not None:
            # only the tested groups' and the reference's means are read
            full = np.zeros((k + 1, sums.shape[1]))
            full[tested] = sums[:-1]
            full[ref] = sums[-1]
            sums = full
        one_nan(sums)
        unused = np.zeros_like(sums)
        stats = GroupStats(sums, unused, unused, n_cells, labels)
    else:
        cells = pd.Categorical.from_codes(cell_codes, categories=pd.RangeIndex(k + 1))
        s = group_stats(r.matrix, cells, lognorm=lognorm, n_threads=n_threads)
        stats = GroupStats(s.sum, s.sumsq, s.count, s.n_cells, labels)
        if genes is not None:
            stats = GroupStats(stats.sum[:, genes], stats.sumsq[:, genes],
                               stats.count[:, genes], stats.n_cells, stats.labels)
    if genes is not None:
        names = None if names is None else names[genes]
    base = None if lognorm else adata.uns.get("log1p", {}).get("base")
    result = _rank(stats, names, selected, reference, codes.labels, n_genes, method,
                   corr_method, pts, base, rankby_abs, ranked)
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
    if method == "wilcoxon":
        raise ValueError("method='wilcoxon' ranks the values themselves, which sums do not "
                         "hold; use corvane.tl.rank_genes_groups on the matrix, or a t-test "
                         "method here")
    _check_method(method, corr_method)
    names = gene_names_index(gene_names, None, stats.sum.shape[1])
    selected = _selected(groups, stats.labels)
    ref = None if reference == "rest" else _row(reference, stats.labels, "reference")
    _tested(selected, ref, stats.labels, stats.n_cells, method)
    result = _rank(stats, names, selected, reference, stats.labels, n_genes, method,
                   corr_method, pts, None, False, None)
    result["params"] = {"groupby": None, "reference": reference, "method": method,
                        "use_raw": None, "layer": None, "corr_method": corr_method}
    return result


def _check_method(method: object, corr_method: object) -> None:
    if method not in _METHODS:
        raise ValueError(f"method must be one of {', '.join(_METHODS)} (or None for "
                         f"'t-test'), got {method!r}")
    if corr_method not in _CORRECTIONS:
        raise ValueError(f"corr_method must be one of {', '.join(_CORRECTIONS)}, "
                         f"got {corr_method!r}")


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


def _tested(selected: list[int], ref: int | None, labels: pd.Index[Any], n_cells: Any,
            method: object) -> list[int]:
    """The groups ranked (the selected ones but the reference), once every group taking part
    has been checked to have the two cells a variance or a ranking needs."""
    if ref is not None and method == "markers":
        raise ValueError("method='markers' compares each group with the rest; use a t-test "
                         "method with reference=")
    small = [str(labels[g]) for g in selected + ([] if ref is None else [ref])
             if n_cells[g] < 2]
    if small:
        raise ValueError(f"groups {', '.join(dict.fromkeys(small))} have fewer than 2 cells, "
                         f"too few to compare")
    return [g for g in selected if g != ref]


def _mask_var(adata: Any, mask_var: object, r: Any) -> npt.NDArray[np.bool_] | None:
    """The genes to rank, as a boolean mask over the matrix's genes (None: all)."""
    if mask_var is None:
        return None
    ngenes = int(r.matrix.shape[1])
    if isinstance(mask_var, str):
        if mask_var not in adata.var.columns:
            raise ValueError(f"mask_var: {mask_var!r} is not a column of adata.var "
                             f"(it has {list(adata.var.columns)})")
        mask_var = adata.var[mask_var].to_numpy()
    mask = np.asarray(mask_var)
    if mask.dtype != np.bool_ or mask.ndim != 1 or mask.shape[0] != ngenes:
        raise ValueError(f"mask_var must be a boolean array of one entry per gene ({ngenes}) "
                         f"or a boolean adata.var column, got {mask.dtype} of shape {mask.shape}")
    return mask


def _wilcoxon(matrix: object, genes: npt.NDArray[np.bool_] | None, codes: Any,
              tested: list[int], ref: int | None, tie_correct: bool, n_threads: int | None,
              sums: bool = False) -> tuple[dict[int, tuple[F64, F64]], F64 | None]:
    """z-scores and two-sided p-values of the rank-sum test for each tested group; with
    ``sums``, also each kernel group's sum of values (the tested groups, then the rest or the
    reference), else None."""
    from scipy import stats as _stats

    # CSR is ranked as it is (the kernel gathers the genes block by block, in parallel): a
    # transposed copy would cost more than the ranking's own gathering.
    M, fmt = sparse_input(in_memory(matrix))
    if genes is not None:
        cls = sp.csr_array if fmt == "csr" else sp.csc_array
        S = cls((M.data, M.indices, M.indptr), shape=(M.nrows, M.ncols), copy=False)[:, genes]
        M = Compressed(S.data, S.indices, S.indptr, M.nrows, int(S.shape[1]))
    k = len(codes.labels)
    t = len(tested)
    # Tested groups are rows 0 .. t-1 of the kernel. Against the rest every other cell
    # (unlabelled ones included) is row t; against a reference that group is row t and the
    # cells of other groups take no part.
    remap = np.full(k + 1, t if ref is None else -1, dtype=np.int32)
    remap[tested] = np.arange(t, dtype=np.int32)
    if ref is not None:
        remap[ref] = t
    cell_rows = remap[np.where(codes.codes < 0, k, codes.codes)]
    rank = _kernels.wilcoxon_rank_sums_csr if fmt == "csr" else _kernels.wilcoxon_rank_sums
    rank_sum, tie_sum, *group_sum = rank(
        M.data, M.indices, M.indptr, M.ncols if fmt == "csr" else M.nrows, cell_rows, t + 1,
        reference=-1 if ref is None else t, group_sums=sums, n_threads=check_threads(n_threads))
    out: dict[int, tuple[F64, F64]] = {}
    ncells = M.nrows
    for i, g in enumerate(tested):
        # scanpy's arithmetic, term by term, so that the scores agree to the last bits
        n = int(codes.n_cells[g])
        m = ncells - n if ref is None else int(codes.n_cells[ref])
        size = np.float64(n + m)
        with np.errstate(divide="ignore", invalid="ignore"):
            if tie_correct:
                coef = (1.0 - tie_sum[i] / (size**3 - size)) if n + m >= 2 else 1.0
                std = np.sqrt(coef * n * m * (n + m + 1) / 12.0)
            else:
                std = np.full(rank_sum.shape[1], np.sqrt(n * m * (n + m + 1) / 12.0))
            if ref is None:
                z = (rank_sum[i] - (n * (n + m + 1) / 2.0)) / std
            else:
                z = (rank_sum[i] - (n * ((n + m + 1) / 2.0))) / std
        z[np.isnan(z)] = 0
        out[g] = z, 2 * _stats.norm.sf(np.abs(z))
    return out, group_sum[0] if group_sum else None


def _rank(stats: GroupStats, gene_names: pd.Index[Any] | None, selected: list[int],
          reference: str, labels: pd.Index[Any], n_genes: object, method: object,
          corr_method: object, pts: object, base: object, rankby_abs: object,
          ranked: dict[int, tuple[F64, F64]] | None) -> dict[str, Any]:
    pts = check_flag(pts, "pts")
    rankby_abs = check_flag(rankby_abs, "rankby_abs")
    ngenes = stats.sum.shape[1]
    keep = ngenes if n_genes is None else min(check_positive(n_genes, "n_genes"), ngenes)
    names = np.asarray(gene_names if gene_names is not None else pd.RangeIndex(ngenes))
    ref = None if reference == "rest" else _row(reference, labels, "reference")
    n = stats.n_cells.astype(np.float64)
    # the unlabelled cells' row (NaN when there are none) is only ever summed
    mean, var = mean_var_from_sums(stats.sum, stats.sumsq, n[:, None])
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
            m_other, v_other = mean_var_from_sums(total - stats.sum[g],
                                                  total_sq - stats.sumsq[g], n_other)
        else:
            n_other, m_other, v_other = n[ref], mean[ref], var[ref]
        if ranked is not None:
            t, p = ranked[g]
        else:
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
            order = np.lexsort((np.arange(ngenes),
                                -(np.abs(scores) if rankby_abs else scores)))[:keep]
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
