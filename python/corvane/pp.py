"""Preprocessing in scanpy's shape: AnnData in, columns written into it."""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

from . import _kernels
from ._api import as_sparse, gene_stats, group_stats, highly_variable_and_levels, max_threads
from ._inputs import (
    check_flag,
    check_positive,
    check_threads,
    group_codes,
    in_memory,
    is_anndata,
    is_int,
    keeps_thread_setting,
    obs_column,
    resolve,
)
from ._levels import lognorm_for_levels, value_kind

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["highly_variable_genes", "log1p", "neighbors", "normalize_total", "pca"]

Flavor = Literal["corvane", "seurat", "cell_ranger", "seurat_v3"]
_FLAVORS = ("corvane", "seurat", "cell_ranger", "seurat_v3")
# scanpy's cut-offs; with n_top_genes or a flavour that ranks, other values are ignored.
_CUTOFFS = {"min_disp": 0.5, "max_disp": np.inf, "min_mean": 0.0125, "max_mean": 3.0}


@keeps_thread_setting
def highly_variable_genes(adata: AnnData, *, layer: str | None = None,
                          n_top_genes: int | None = None, min_disp: float = 0.5,
                          max_disp: float = np.inf, min_mean: float = 0.0125,
                          max_mean: float = 3.0, span: float = 0.3, n_bins: int = 20,
                          flavor: Flavor = "corvane", subset: bool = False,
                          inplace: bool = True, batch_key: str | None = None,
                          check_values: bool = True, min_cells: int | None = None,
                          lognorm: bool | None = None,
                          n_threads: int | None = None) -> pd.DataFrame | None:
    """Mark highly variable genes, like ``scanpy.pp.highly_variable_genes``.

    Flavours:

    * ``"corvane"`` (default): the score of :func:`corvane.highly_variable`, how far a gene's
      variance lies above the mean-variance trend of all genes, weighed by the number of cells;
      the ``n_top_genes`` best (default 2000). Genes stored in fewer than ``min_cells`` cells
      are left out first (default: 3, or 0.1% of the cells beyond 3000). It takes counts or
      log-normalised values alike (``lognorm``), needs no cut-offs, and is the default for
      that reason.
    * ``"seurat"``, ``"cell_ranger"``: scanpy's dispersion flavours on log-normalised values:
      the dispersion (variance over mean; for ``"seurat"`` of ``expm1`` of the values, logged)
      normalised within bins of the mean (``n_bins`` equal bins of the mean for ``"seurat"``,
      its 5% percentiles for ``"cell_ranger"``), then the cut-offs ``min_mean``, ``max_mean``,
      ``min_disp``, ``max_disp``, or the ``n_top_genes`` highest (ties at the last place are
      all kept, as in scanpy).
    * ``"seurat_v3"``: scanpy's flavour for counts: the variance of each gene standardised by
      a LOESS fit (scikit-misc's ``loess``, as scanpy uses, with ``span``) of log variance
      against log mean, values clipped at ``sqrt(n_cells)``; the ``n_top_genes`` best
      (default 2000). Needs ``pip install 'corvane[hvg]'``.

    The means and variances underneath come from :func:`corvane.gene_stats` (two-pass, in
    double precision: the same statistic for any thread count), per batch with ``batch_key``;
    every flavour but ``"corvane"`` then follows scanpy's arithmetic step by step.

    Parameters
    ----------
    adata : AnnData
        Cells x genes; ``adata.X`` or ``adata.layers[layer]``.
    layer : str, optional
        Use this layer instead of ``X``.
    n_top_genes : int, optional
        Number of genes to mark. None: 2000 for ``"corvane"`` and ``"seurat_v3"``, the
        cut-offs for ``"seurat"`` and ``"cell_ranger"``. A warning says when it is not below
        the number of genes (every gene is then marked).
    min_disp, max_disp, min_mean, max_mean : float
        Cut-offs of the dispersion flavours (open intervals), used without ``n_top_genes``.
    span : float, default 0.3
        Fraction of the genes in each local fit of ``"seurat_v3"``.
    n_bins : int, default 20
        Bins of the mean for ``"seurat"``.
    flavor : {"corvane", "seurat", "cell_ranger", "seurat_v3"}
    subset : bool, default False
        Keep only the marked genes (in ``adata``, or in the returned table).
    inplace : bool, default True
        Write the columns into ``adata.var`` and ``{"flavor": flavor}`` into
        ``adata.uns["hvg"]``; otherwise return them as a DataFrame.
    batch_key : str, optional
        ``obs`` column of batches: genes are selected within each batch and the selections
        combined as scanpy does (``highly_variable_nbatches``, and for the dispersion flavours
        ``highly_variable_intersection``). Not for ``"corvane"``.
    check_values : bool, default True
        ``"seurat_v3"``: warn when the values are not counts.
    min_cells, lognorm : optional
        ``"corvane"`` only. ``lognorm=None`` log1p-transforms counts, uses log-normalised
        values as they are and refuses scaled data.
    n_threads : int, optional
        OpenMP threads (results are identical for any value).

    Returns
    -------
    None, or a DataFrame indexed by ``var_names`` when ``inplace=False``. The columns, as
    scanpy writes them: ``highly_variable`` (bool) and ``means`` always; ``dispersions`` and
    ``dispersions_norm`` (float32 in ``adata.var``) for ``"seurat"`` and ``"cell_ranger"``;
    ``variances``, ``variances_norm`` and ``highly_variable_rank`` for ``"seurat_v3"``. For
    ``"corvane"``: ``means`` and ``variances`` of the values as given, ``dispersions`` their
    ratio, ``dispersions_norm`` and ``overdispersion`` the score (NaN for genes left out by
    ``min_cells``), ``highly_variable_rank`` (0 = best; NaN for unmarked genes), so that
    ``scanpy.pl.highly_variable_genes`` draws each flavour.
    """
    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    inplace = check_flag(inplace, "inplace")
    subset = check_flag(subset, "subset")
    check_values = check_flag(check_values, "check_values")
    if flavor not in _FLAVORS:
        raise ValueError(f"flavor must be one of {', '.join(map(repr, _FLAVORS))}, "
                         f"got {flavor!r}")
    n_top = None if n_top_genes is None else check_positive(n_top_genes, "n_top_genes")
    r = resolve(adata, layer, False)
    ngenes = int(r.matrix.shape[1])
    if flavor != "corvane" and (min_cells is not None or lognorm is not None):
        raise ValueError("min_cells and lognorm apply to flavor='corvane' only")
    if batch_key is not None and flavor == "corvane":
        raise ValueError("batch_key needs flavor='seurat', 'cell_ranger' or 'seurat_v3'")
    cutoffs = {"min_disp": min_disp, "max_disp": max_disp, "min_mean": min_mean,
               "max_mean": max_mean}
    changed = [k for k, v in cutoffs.items() if v != _CUTOFFS[k]]
    if changed and (n_top is not None or flavor in ("corvane", "seurat_v3")):
        warnings.warn(f"{', '.join(changed)} ignored: the cut-offs apply to flavor='seurat' "
                      f"and 'cell_ranger' without n_top_genes", UserWarning, stacklevel=2)
    if flavor in ("corvane", "seurat_v3") and n_top is None:
        n_top = 2000
    batches = None if batch_key is None else group_codes(
        obs_column(adata, batch_key, "batch_key"), adata.n_obs, adata, "batch_key")
    if flavor == "corvane":
        table = _corvane(r, n_top or 2000, min_cells, lognorm, n_threads)
    elif flavor == "seurat_v3":
        table = _seurat_v3(r.matrix, batches, n_top or 2000, span, check_values, n_threads)
    else:
        if not is_int(n_bins) or n_bins < 1:
            raise ValueError(f"n_bins must be a positive int, got {n_bins!r}")
        base = adata.uns.get("log1p", {}).get("base")
        table = _dispersions(r.matrix, batches, flavor, n_top, cutoffs, int(n_bins), base,
                             n_threads, adata.var_names if r.gene_names is None else
                             r.gene_names)
    table.index = adata.var_names if r.gene_names is None else r.gene_names
    if n_top is not None and n_top >= ngenes:
        warnings.warn(f"n_top_genes={n_top} is not below the number of genes ({ngenes}): "
                      f"every gene with a score is marked", UserWarning, stacklevel=2)
    mask = table["highly_variable"].to_numpy()
    if not inplace:
        return table.loc[mask] if subset else table
    adata.uns["hvg"] = {"flavor": flavor}
    for name in table.columns:
        values = table[name].to_numpy()
        adata.var[name] = values.astype(np.float32) if name == "dispersions_norm" and \
            flavor in ("seurat", "cell_ranger") else values
    if subset:
        adata._inplace_subset_var(mask)
    return None


def _instead(adata: Any) -> str:
    """What to pass in place of scaled data: options this function has."""
    options = [f"layer={name!r}" for name in adata.layers.keys() if isinstance(name, str)]
    if adata.raw is not None:
        options.append("an AnnData of the .raw values (adata.raw.to_adata())")
    if not options:
        return "an AnnData of counts or log-normalised values"
    return " or ".join(options) + " if that holds counts or log-normalised values"


def _corvane(r: Any, n_top: int, min_cells: object, lognorm: object,
             n_threads: int | None) -> pd.DataFrame:
    lognorm = lognorm_for_levels(lognorm, r.matrix, "highly_variable_genes", _instead(r.adata))
    hv, _, _ = highly_variable_and_levels(r, n_top, min_cells, lognorm, n_threads,
                                "highly_variable_genes")
    # means and variances of the values as given, as scanpy's flavours other than seurat's
    stats = gene_stats(r.matrix, n_threads=n_threads)
    rank = np.full(hv.mask.shape[0], np.nan)
    rank[hv.genes] = np.arange(hv.genes.shape[0], dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        dispersions = stats.var / stats.mean
    return pd.DataFrame({
        "highly_variable": hv.mask,
        "means": stats.mean,
        "variances": stats.var,
        "dispersions": dispersions,
        "dispersions_norm": hv.scores,
        "overdispersion": hv.scores,
        "highly_variable_rank": rank,
    })


def _rows(M: Any, rows: np.ndarray[Any, Any] | None) -> Any:
    """The canonical sparse matrix of M's rows (all of them when rows is None)."""
    S = as_sparse(in_memory(M))
    return S if rows is None else S[rows]


def _batch_rows(batches: Any) -> list[np.ndarray[Any, Any] | None]:
    if batches is None:
        return [None]
    return [np.flatnonzero(batches.codes == b) for b in range(len(batches.labels))
            if batches.n_cells[b] > 0]


# -- the dispersion flavours (seurat, cell_ranger) ------------------------------------------

def _dispersions(M: Any, batches: Any, flavor: str, n_top: int | None,
                 cutoffs: dict[str, float], n_bins: int, base: object,
                 n_threads: int | None, names: pd.Index[Any]) -> pd.DataFrame:
    if batches is None:
        df = _dispersion_batch(_rows(M, None), flavor, n_top, cutoffs, n_bins, base,
                               n_threads, filter_unexpressed=False)
        return df.drop(columns="mean_bin")
    tables = []
    for rows in _batch_rows(batches):
        t = _dispersion_batch(_rows(M, rows), flavor, n_top, cutoffs, n_bins, base, n_threads,
                              filter_unexpressed=True)
        # grouped by gene name, as scanpy does: ties below are broken in name order
        t.index = names if names.is_unique else pd.RangeIndex(t.shape[0])
        tables.append(t.drop(columns="mean_bin"))
    # scanpy's combination: per-gene means over the batches, the batches that mark each gene
    df = pd.concat(tables, axis=0)
    df["highly_variable"] = df["highly_variable"].astype(int)
    df = df.groupby(df.index, observed=True).agg({"means": "mean", "dispersions": "mean",
                                                  "dispersions_norm": "mean",
                                                  "highly_variable": "sum"})
    df["highly_variable_nbatches"] = df["highly_variable"]
    df["highly_variable_intersection"] = df["highly_variable_nbatches"] == len(tables)
    if n_top is not None:
        # most batches first, then the highest mean normalised dispersion
        order = df.sort_values(["highly_variable_nbatches", "dispersions_norm"],
                               ascending=False, na_position="last").index
        df["highly_variable"] = df.index.isin(order[:n_top])
    else:
        df["dispersions_norm"] = df["dispersions_norm"].fillna(0)
        df["highly_variable"] = _in_bounds(df["means"].to_numpy(),
                                           df["dispersions_norm"].to_numpy(), cutoffs)
    first = tables[0].index
    return df.loc[first].reset_index(drop=True)


def _dispersion_batch(X: Any, flavor: str, n_top: int | None, cutoffs: dict[str, float],
                      n_bins: int, base: object, n_threads: int | None,
                      filter_unexpressed: bool) -> pd.DataFrame:
    """scanpy's single-batch dispersion table on one canonical sparse matrix."""
    if flavor == "seurat":
        # statistics of expm1 of the values: a transformed copy of the values alone, on the
        # canonical structure of X (so not checked again)
        X = type(X)((_expm1(X.data, base, n_threads), X.indices, X.indptr), shape=X.shape)
        X.has_canonical_format = True
    stats = gene_stats(X, n_threads=n_threads)
    ngenes = stats.mean.shape[0]
    if filter_unexpressed:
        # genes with a value above 0 in some cell of the batch (scanpy's filter_genes)
        positive = np.bincount(_gene_of_entries(X)[X.data > 0], minlength=ngenes)
        kept = np.flatnonzero(positive > 0)
    else:
        kept = np.arange(ngenes)
    mean, var = stats.mean[kept].copy(), stats.var[kept]
    mean[mean == 0] = 1e-12
    with np.errstate(divide="ignore", invalid="ignore"):
        dispersion = var / mean
        if flavor == "seurat":
            dispersion[dispersion == 0] = np.nan
            dispersion = np.log(dispersion)
            mean = np.log1p(mean)
    df = pd.DataFrame({"means": mean, "dispersions": dispersion})
    if flavor == "seurat":
        bins: Any = n_bins
    else:
        bins = np.r_[-np.inf, np.percentile(df["means"], np.arange(10, 105, 5)), np.inf]
    df["mean_bin"] = pd.cut(df["means"], bins=bins)
    grouped = df.groupby("mean_bin", observed=True)["dispersions"]
    if flavor == "seurat":
        per_bin = grouped.agg(avg="mean", dev="std")
        # a bin of one gene has no deviation: its gene gets a normalised dispersion of 1
        lone = per_bin["dev"].isnull()
        per_bin.loc[lone, "dev"] = per_bin.loc[lone, "avg"]
        per_bin.loc[lone, "avg"] = 0
    else:
        per_bin = grouped.agg(avg="median", dev=_mad)
    per_gene = per_bin.loc[df["mean_bin"]].set_index(df.index)
    df["dispersions_norm"] = (df["dispersions"] - per_gene["avg"]) / per_gene["dev"]
    norm = df["dispersions_norm"].to_numpy()
    if n_top is None:
        df["highly_variable"] = _in_bounds(mean, np.nan_to_num(norm), cutoffs)
    else:
        finite = np.sort(norm[~np.isnan(norm)])[::-1]
        n = min(n_top, len(kept), finite.size)
        cut = finite[n - 1] if n > 0 else np.inf
        df["highly_variable"] = np.nan_to_num(norm, nan=-np.inf) >= cut
    if kept.shape[0] == ngenes:
        return df
    # genes seen in no cell of the batch: zeros, as scanpy fills them in
    full = pd.DataFrame(0.0, index=pd.RangeIndex(ngenes), columns=df.columns.drop("mean_bin"))
    full["highly_variable"] = False
    full.iloc[kept, :] = df.drop(columns="mean_bin").to_numpy()
    full["highly_variable"] = full["highly_variable"].astype(bool)
    full["mean_bin"] = None
    return full


def _expm1(values: Any, base: object, n_threads: int | None) -> Any:
    """expm1 of the values (times ln(base) first) in float64: NumPy's own functions over
    slices on the threads (they release the interpreter lock), so the bits are NumPy's."""
    out = np.empty(values.shape, dtype=np.float64)
    scale = None if base is None else np.log(float(base))  # type: ignore[arg-type]

    def part(a: int, b: int) -> None:
        if scale is None:
            out[a:b] = values[a:b]
        else:
            np.multiply(values[a:b], scale, out=out[a:b], dtype=np.float64)
        np.expm1(out[a:b], out=out[a:b])

    n = int(values.shape[0])
    threads = min(check_threads(n_threads) or max_threads(), 1 + n // (1 << 18))
    cuts = [n * k // threads for k in range(threads + 1)]
    if threads == 1:
        part(0, n)
    else:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(threads) as pool:
            list(pool.map(part, cuts[:-1], cuts[1:]))
    return out


def _in_bounds(mean: Any, norm: Any, c: dict[str, float]) -> Any:
    return ((mean > c["min_mean"]) & (mean < c["max_mean"]) & (norm > c["min_disp"])
            & (norm < c["max_disp"]))


def _mad(a: Any) -> float:
    """Median absolute deviation scaled to a normal's standard deviation (as statsmodels)."""
    from scipy.stats import norm

    x = np.asarray(a, dtype=np.float64)
    if x.size == 0:
        return float("nan")
    return float(np.median(np.abs(x - np.median(x))) / norm.ppf(0.75))


# -- seurat_v3 ------------------------------------------------------------------------------

def _seurat_v3(M: Any, batches: Any, n_top: int, span: float, check_values: bool,
               n_threads: int | None) -> pd.DataFrame:
    try:
        from skmisc.loess import loess  # type: ignore[import-untyped]
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError("flavor='seurat_v3' fits its trend with scikit-misc: "
                          "pip install 'corvane[hvg]'") from e
    X = _rows(M, None)
    if check_values and value_kind(X) != "counts":
        warnings.warn("flavor='seurat_v3' expects counts, but the values are not all "
                      "non-negative integers", UserWarning, stacklevel=3)
    overall = gene_stats(X, n_threads=n_threads)
    ngenes = overall.mean.shape[0]
    norm_vars = []
    for rows in _batch_rows(batches):
        Xb = X if rows is None else X[rows]
        s = overall if rows is None else gene_stats(Xb, n_threads=n_threads)
        mean, var = s.mean, s.var
        fitted = np.zeros(ngenes, dtype=np.float64)
        varying = var > 0
        if varying.any():
            model = loess(np.log10(mean[varying]), np.log10(var[varying]), span=span, degree=2)
            model.fit()
            fitted[varying] = model.outputs.fitted_values
        reg_std = np.sqrt(10**fitted)
        n_obs = Xb.shape[0]
        clip = reg_std * np.sqrt(n_obs) + mean
        total, squares = _clipped_sums(Xb, clip, n_threads)
        norm_vars.append((1 / ((n_obs - 1) * np.square(reg_std)))
                         * ((n_obs * np.square(mean)) + squares - 2 * total * mean))
    nv = np.vstack(norm_vars)
    # scanpy's ranks: argsort twice, the most variable first, median over the batches
    ranked = np.argsort(np.argsort(-nv, axis=1), axis=1).astype(np.float32)
    nbatches = np.sum((ranked < n_top).astype(int), axis=0)
    ranked[ranked >= n_top] = np.nan
    median = np.ma.median(np.ma.masked_invalid(ranked), axis=0).filled(np.nan)
    df = pd.DataFrame({"means": overall.mean, "variances": overall.var,
                       "variances_norm": np.mean(nv, axis=0), "highly_variable_rank": median,
                       "highly_variable_nbatches": nbatches})
    order = df.sort_values(["highly_variable_rank", "highly_variable_nbatches"],
                           ascending=[True, False], na_position="last").index
    hv = np.zeros(ngenes, dtype=bool)
    hv[order.to_numpy()[:n_top]] = True
    df.insert(0, "highly_variable", hv)
    return df if batches is not None else df.drop(columns="highly_variable_nbatches")


def _clipped_sums(X: Any, clip: Any, n_threads: int | None) -> tuple[Any, Any]:
    """Per-gene sums of min(x, clip) and of its square over the stored values, in float64 and
    row order as scanpy's loop adds them: one kernel pass over CSR; for CSC the plain sums of
    one pass less what the few values above their gene's clip add beyond it."""
    ncells, ngenes = X.shape
    if X.format == "csr":
        return _kernels.csr_clipped_sums(X.data, X.indices, X.indptr, ngenes,
                                         np.asarray(clip, dtype=np.float64),
                                         n_threads=check_threads(n_threads))
    s = group_stats(X, np.zeros(ncells, dtype=np.int32), n_threads=n_threads)
    total, squares = s.sum[0].copy(), s.sumsq[0].copy()
    genes = _gene_of_entries(X)
    over = np.flatnonzero(X.data > np.take(clip, genes))
    if over.size:
        g = genes[over]
        x = X.data[over].astype(np.float64)
        c = clip[g]
        total -= np.bincount(g, weights=x - c, minlength=ngenes)
        squares -= np.bincount(g, weights=x * x - c * c, minlength=ngenes)
    return total, squares


def _gene_of_entries(X: Any) -> Any:
    """The gene of every stored value of a canonical CSR or CSC matrix."""
    if X.format == "csr":
        return X.indices[: X.indptr[-1]]
    return np.repeat(np.arange(X.shape[1]), np.diff(X.indptr))


# From counts to clusters and a map: scanpy's fields and defaults (implemented in ._pipeline).
from ._pipeline import log1p, neighbors, normalize_total, pca  # noqa: E402
