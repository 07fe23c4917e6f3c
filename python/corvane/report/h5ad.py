"""``analysis.h5ad``: the report's results as an AnnData file that scanpy reads and plots.

obs holds the cells' groups (clusters) and quality figures, var the per-gene statistics and
the variable-gene columns of ``corvane.pp.highly_variable_genes``, obsm the PCA scores and the
2-D map, varm the PCA loadings, obsp the neighbour graph, uns the markers in the layout of
``scanpy.tl.rank_genes_groups`` and each step's parameters. X (the log-normalised values) is
written when it is small (at most ``SMALL_MATRIX`` bytes stored) or when asked for
(``--with-matrix``): plots of expression (dot plots, genes on the UMAP) need it.
"""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np
import pandas as pd
import scipy.sparse as sp

import corvane

from .run import Report

__all__ = ["ANALYSIS_FILE", "SMALL_MATRIX", "write_analysis"]

ANALYSIS_FILE = "analysis.h5ad"
# X goes into the file by default up to this many bytes of stored arrays
SMALL_MATRIX = 256 * 2**20


def _plain(value: Any) -> Any:
    """uns values anndata can write: None entries left out."""
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items() if v is not None}
    return value


def _unique(names: pd.Index[Any]) -> pd.Index[Any]:
    """Gene names as text, a repeated one suffixed -1, -2, ... (as anndata's
    ``var_names_make_unique``)."""
    text = pd.Series(np.asarray(names).astype(str))
    seen = text.groupby(text).cumcount()
    return pd.Index(np.where(seen > 0, text + "-" + seen.astype(str), text))


def includes_matrix(r: Report, with_matrix: bool) -> bool:
    M = r.matrix
    if M is None:
        return False
    nbytes = int(M.data.nbytes + M.indices.nbytes + M.indptr.nbytes)
    return with_matrix or nbytes <= SMALL_MATRIX


def write_analysis(r: Report, folder: pathlib.Path, with_matrix: bool) -> pathlib.Path:
    """Write ``analysis.h5ad`` into ``folder``; returns its path."""
    import anndata

    n, g = r.data.shape
    obs = pd.DataFrame(index=pd.Index(r.data.cell_names.astype(str), name=None))
    key = r.group_column or "group"
    if "/" in key:  # groups read from a file: named after it (an obs key holds no slash)
        key = pathlib.Path(key).stem.replace("/", "_") or "group"
    if r.groups is not None:
        obs[key] = pd.Categorical(np.asarray(r.groups.astype(object), dtype=object),
                                  categories=[str(c) for c in r.groups.categories])
    if r.qc is not None:
        for col in r.qc.columns:
            obs[col] = r.qc[col].to_numpy()
    var = pd.DataFrame(index=_unique(r.data.gene_names))
    if r.data.gene_ids is not None:
        var["gene_ids"] = r.data.gene_ids.astype(str)
    if r.stats is not None:
        var["means"], var["variances"] = r.stats.mean, r.stats.var
        var["n_cells"] = r.stats.nnz
    if r.scores is not None and r.od_rank is not None:
        var["overdispersion"] = r.scores
        var["highly_variable"] = r.hvg if r.hvg is not None else False
        rank = np.full(g, np.nan)
        sel = np.flatnonzero(var["highly_variable"].to_numpy())
        rank[r.od_rank[:sel.size]] = np.arange(sel.size, dtype=np.float64)
        var["highly_variable_rank"] = rank
    X = None
    uns: dict[str, Any] = {}
    if includes_matrix(r, with_matrix):
        X = sp.csr_matrix(r.matrix)
        if r.target_sum is not None or r.lognorm:
            uns["log1p"] = {"base": None}
    adata = anndata.AnnData(X=X, obs=obs, var=var, uns=uns,
                            shape=None if X is not None else (n, g))
    if r.pca is not None:
        adata.obsm["X_pca"] = np.asarray(r.pca, dtype=np.float32)
        if r.pca_fit is not None and r.hvg is not None:
            comps, variance, ratio = r.pca_fit
            loadings = np.zeros((g, comps.shape[0]), dtype=np.float32)
            loadings[r.hvg] = comps.T
            adata.varm["PCs"] = loadings
            adata.uns["pca"] = {"params": {"zero_center": True, "use_highly_variable": True,
                                           "mask_var": "highly_variable"},
                                "variance": variance, "variance_ratio": ratio}
    if r.embedding is not None and r.embedding_key:
        adata.obsm[r.embedding_key] = np.asarray(r.embedding)
    if r.umap_ab is not None:
        adata.uns["umap"] = {"params": {"a": r.umap_ab[0], "b": r.umap_ab[1]}}
    if r.connectivities is not None:
        adata.obsp["connectivities"] = sp.csr_matrix(r.connectivities)
        if r.distances is not None:
            adata.obsp["distances"] = sp.csr_matrix(r.distances)
        adata.uns["neighbors"] = {
            "connectivities_key": "connectivities", "distances_key": "distances",
            "params": {"n_neighbors": r.n_neighbors, "method": "umap",
                       "random_state": r.options.seed, "metric": "euclidean",
                       "use_rep": "X_pca"}}
    if r.group_column == "leiden" and r.groups is not None:
        adata.uns["leiden"] = {"params": {"resolution": r.options.resolution,
                                          "random_state": r.options.seed, "n_iterations": 2}}
    ranked = _rank_genes_groups(r, key)
    if ranked is not None:
        adata.uns["rank_genes_groups"] = ranked
    path = folder / ANALYSIS_FILE
    adata.write_h5ad(path)
    return path


def _rank_genes_groups(r: Report, key: str) -> dict[str, Any] | None:
    """The markers in scanpy's layout: Welch's t-test of each group against the rest, every
    gene ranked, from the report's group sums."""
    gs = r.group_stats
    if gs is None:
        return None
    keep = [i for i in range(len(gs.labels)) if gs.n_cells[i] >= 2]
    if len(keep) < 2:
        return None
    sub = corvane.GroupStats(gs.sum[keep], gs.sumsq[keep], gs.count[keep],
                             gs.n_cells[keep], pd.Index([str(gs.labels[i]) for i in keep]))
    result: dict[str, Any] = corvane.tl.rank_genes_groups_from_stats(
        sub, gene_names=_unique(r.data.gene_names))
    result["params"] = _plain({**result["params"], "groupby": key, "use_raw": False})
    return result
