"""Preprocessing in scanpy's shape: AnnData in, columns written into it."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from ._api import _highly_variable
from ._inputs import check_flag, is_anndata, resolve

if TYPE_CHECKING:
    from anndata import AnnData

__all__ = ["highly_variable_genes", "log1p", "neighbors", "normalize_total", "pca"]


def highly_variable_genes(adata: AnnData, *, n_top_genes: int = 2000,
                          min_cells: int | None = None, layer: str | None = None,
                          lognorm: bool | None = None, inplace: bool = True,
                          n_threads: int | None = None) -> pd.DataFrame | None:
    """Mark the most overdispersed genes, like ``scanpy.pp.highly_variable_genes``.

    The score is that of :func:`corvane.highly_variable`: how far a gene's variance lies above
    the mean-variance trend of all genes, weighed by the number of cells. Genes stored in fewer
    than ``min_cells`` cells are left out first (default: 3, or 0.1% of the cells beyond 3000).

    Parameters
    ----------
    adata : AnnData
        Cells x genes; ``adata.X`` or ``adata.layers[layer]``.
    n_top_genes : int, default 2000
        Number of genes to mark.
    min_cells : int, optional
        See :func:`corvane.highly_variable`; 0 keeps every gene.
    layer : str, optional
        Use this layer instead of ``X``.
    lognorm : bool, optional
        None (default): counts are log1p-transformed, log-normalised values used as they are,
        scaled data refused. An explicit value wins.
    inplace : bool, default True
        Write the columns into ``adata.var``; otherwise return them as a DataFrame.
    n_threads : int, optional
        OpenMP threads (results are identical for any value).

    Returns
    -------
    None, or a DataFrame indexed by ``var_names`` when ``inplace=False``. The columns (written
    into ``adata.var`` with ``inplace=True``): ``highly_variable`` (bool), ``means`` and
    ``variances`` (on the scale the scores were computed on: of ``log1p`` of counts),
    ``overdispersion`` (the score; NaN for genes left out by ``min_cells``) and
    ``highly_variable_rank`` (0 = best; NaN for unmarked genes, as scanpy's ``seurat_v3``
    flavour writes it).
    """
    if not is_anndata(adata):
        raise TypeError(f"adata must be an AnnData, got {type(adata).__name__}")
    inplace = check_flag(inplace, "inplace")
    hv, means, variances = _highly_variable(resolve(adata, layer, False), n_top_genes, min_cells,
                                            lognorm, n_threads, "highly_variable_genes")
    ngenes = hv.mask.shape[0]
    rank = np.full(ngenes, np.nan)
    rank[hv.genes] = np.arange(hv.genes.shape[0], dtype=np.float64)
    columns = pd.DataFrame({
        "highly_variable": hv.mask,
        "means": means,
        "variances": variances,
        "overdispersion": hv.scores,
        "highly_variable_rank": rank,
    }, index=adata.var_names)
    if not inplace:
        return columns
    for name in columns.columns:
        adata.var[name] = columns[name].to_numpy()
    return None


# From counts to clusters and a map: scanpy's fields and defaults (implemented in ._pipeline).
from ._pipeline import log1p, neighbors, normalize_total, pca  # noqa: E402
