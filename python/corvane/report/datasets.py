"""The built-in dataset: a seeded synthetic single-cell count matrix.

:func:`synthetic` draws a matrix that looks like droplet single-cell RNA counts, with a known
answer to every question the report asks:

* **Genes** have a baseline expression drawn log-normally (median about 0.08 counts per cell,
  a few genes in the tens), so most genes are sparse and a few are high, as in real data.
* **Clusters**: every cell belongs to one of ``n_clusters`` groups (``c0``, ``c1``, ...) of
  unequal sizes (Dirichlet shares). Each cluster shifts every gene's expression slightly
  (log fold change with standard deviation 0.1), and raises its own ``markers_per_cluster``
  **marker genes**, disjoint between clusters, 3 to 10 fold. Marker genes are named
  ``c<k>-mk<j>`` (a marker of cluster ``c<k>``), the others ``g<index>``.
* **Cells** differ in sequencing depth by a log-normal size factor (sd 0.3), taken at eight
  equally likely levels.
* **Counts** are negative binomial with the cell's mean ``size factor x baseline x fold``
  and a per-gene inverse dispersion between 4 and 20 (variance ``mu + mu^2 / theta``).
* **Embedding**: a 2-D layout (obsm key ``X_embedding``) with the clusters' centres evenly
  spaced on a circle of radius 8 and cells scattered around them (sd 1 and 0.6 along a
  random direction), so clusters lie apart as in a UMAP.

The same seed gives the same matrix, names and embedding (NumPy's PCG64 generator for the
parameters, and :func:`corvane.negative_binomial_counts`, a counter-based draw, for the
counts: the same for any thread count). The defaults, 3000 cells x 2000 genes with about 15%
stored values, run through the whole report in a few seconds; ``n_cells`` and ``n_genes``
scale it up: the counts are drawn straight into the matrix, one random number per cell x
gene entry, at about 0.35 s of user CPU per 100 million entries on a CPU with AVX-512 (50,000 x
20,000: 3.5 s, and the system's time to hand out the matrix's fresh memory on top; cells share a
few dozen kinds, so most counts come from small per-kind tables), and the matrix (float32
values, int32 indices: 8 bytes per stored value) is the only large thing kept.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp
import scipy.special

import corvane
from corvane.typing import F64

from .readers import Dataset, from_matrix

__all__ = ["synthetic"]

# a cell's depth factor is one of this many equally likely log-normal levels
_DEPTH_LEVELS = 8


def _negative_binomial(rng: np.random.Generator, size: F64, rate: F64,
                       cluster: npt.NDArray[np.intp], theta: F64) -> sp.csr_array:
    """Negative-binomial counts as a float32 CSR matrix (cells x genes, int32 indices).

    Cell ``i``, gene ``j`` has mean ``mu = size[i] * rate[cluster[i], j]`` and variance
    ``mu + mu**2 / theta[j]``. Cells with the same cluster and size share every gene's
    distribution (a "kind" of cell), so the means are a table of kinds x genes, and
    :func:`corvane.negative_binomial_counts` draws the matrix from it under a seed taken from
    ``rng``.
    """
    sizes, size_of = np.unique(size, return_inverse=True)
    keys, kind = np.unique(cluster * sizes.size + size_of, return_inverse=True)
    mu = sizes[keys % sizes.size, None] * rate[keys // sizes.size]  # (kinds, genes)
    seed = int(rng.integers(2**63))
    return corvane.negative_binomial_counts(mu, theta, kind, seed=seed)


def synthetic(n_cells: int = 3000, n_genes: int = 2000, *, n_clusters: int = 6,
              markers_per_cluster: int = 20, seed: int = 0) -> Dataset:
    """A seeded synthetic count matrix with clusters, marker genes and a 2-D embedding.

    Parameters
    ----------
    n_cells, n_genes : int
        Size of the matrix (cells x genes); at least 1 each.
    n_clusters : int, default 6
        Number of cell clusters (at least 1).
    markers_per_cluster : int, default 20
        Marker genes raised in each cluster; fewer when the genes do not suffice.
    seed : int, default 0
        Seed of every random draw.

    Returns
    -------
    Dataset
        ``X`` is a float32 CSR matrix of integer counts; ``obs`` has the categorical column
        ``cluster`` and the per-cell total ``n_counts``; ``obsm["X_embedding"]`` is the 2-D
        layout. ``truth`` maps each cluster label
        to the positions of its marker genes.
    """
    for name, v in (("n_cells", n_cells), ("n_genes", n_genes), ("n_clusters", n_clusters)):
        if v < 1:
            raise ValueError(f"{name} must be at least 1, got {v}")
    if markers_per_cluster < 0:
        raise ValueError(f"markers_per_cluster must be at least 0, got {markers_per_cluster}")
    rng = np.random.default_rng(seed)
    k = n_clusters

    share = rng.dirichlet(np.full(k, 4.0))
    cluster = rng.choice(k, size=n_cells, p=share)
    base = np.exp(rng.normal(-2.5, 1.5, size=n_genes))
    theta = rng.uniform(4.0, 20.0, size=n_genes)
    lfc = rng.normal(0.0, 0.1, size=(k, n_genes))

    # Markers come from genes that are expressed at all, so that a raised gene can be seen.
    per = min(markers_per_cluster, n_genes // k)
    candidates = np.flatnonzero(base > 0.05)
    if candidates.size < per * k:
        candidates = np.arange(n_genes)
    chosen = rng.permutation(candidates)[: per * k].reshape(k, per)
    for c in range(k):
        lfc[c, chosen[c]] += np.log(rng.uniform(3.0, 10.0, size=per))
    fold = np.exp(lfc)

    # depth: a log-normal (sd 0.3) size factor, at one of a few equally likely levels so that
    # cells share their distributions (see _negative_binomial)
    levels = np.exp(0.3 * scipy.special.ndtri((np.arange(_DEPTH_LEVELS) + 0.5) / _DEPTH_LEVELS))
    size = levels[rng.integers(_DEPTH_LEVELS, size=n_cells)]
    X = _negative_binomial(rng, size, base[None, :] * fold, cluster, theta)

    angle = 2 * np.pi * np.arange(k) / k
    centre = 8.0 * np.column_stack([np.cos(angle), np.sin(angle)])
    turn = rng.uniform(0, np.pi, size=k)
    local = rng.normal(size=(n_cells, 2)) * np.array([1.0, 0.6])
    cos, sin = np.cos(turn[cluster]), np.sin(turn[cluster])
    emb = centre[cluster] + np.column_stack([cos * local[:, 0] - sin * local[:, 1],
                                             sin * local[:, 0] + cos * local[:, 1]])

    labels = [f"c{i}" for i in range(k)]
    width = len(str(max(n_genes - 1, 0)))
    names = np.array([f"g{j:0{width}d}" for j in range(n_genes)], dtype=object)
    for c_ in range(k):
        for j, g in enumerate(chosen[c_]):
            names[g] = f"c{c_}-mk{j:02d}"
    cells = pd.Index([f"cell{i:0{len(str(max(n_cells - 1, 0)))}d}" for i in range(n_cells)])
    obs = pd.DataFrame({
        "cluster": pd.Categorical.from_codes(cluster, categories=pd.Index(labels)),
        "n_counts": np.asarray(X.sum(axis=1)).ravel(),
    }, index=cells)
    data = from_matrix(X, gene_names=pd.Index(names), cell_names=cells, obs=obs,
                       obsm={"X_embedding": emb},
                       source=f"built-in synthetic dataset (seed {seed})",
                       default_groups="cluster", default_embedding="X_embedding")
    data.truth = {labels[c_]: np.sort(chosen[c_]).tolist() for c_ in range(k)}
    return data
