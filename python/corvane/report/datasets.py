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

The same seed gives the same matrix, names and embedding (NumPy's PCG64 generator).
The defaults, 3000 cells x 2000 genes with about 15% stored values, run through the whole
report in a few seconds; ``n_cells`` and ``n_genes`` scale it up: the counts are drawn in
blocks of cells at about 2 s per 100 million cell x gene entries on one core, and the
matrix (float32 values, int32 indices: 8 bytes per stored value) is the only large thing
kept.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import pandas as pd
import scipy.sparse as sp
import scipy.special

from .readers import Dataset, from_matrix

__all__ = ["synthetic"]

# entries (cells x genes) decided per block of cells: bounds the scratch memory
_BLOCK_VALUES = 4_000_000
# entries whose P(0) is below this are drawn by Generator.negative_binomial (redrawn while
# zero, which is rare there); the others by inversion against a table of P(k)
_DIRECT_P0 = 0.1
# a cell's depth factor is one of this many equally likely log-normal levels
_DEPTH_LEVELS = 8

F64 = npt.NDArray[np.float64]


def _zero_truncated(rng: np.random.Generator, theta: F64, p: F64) -> npt.NDArray[np.int64]:
    """Negative-binomial draws conditioned on being at least 1."""
    got = rng.negative_binomial(theta, p)
    again = np.flatnonzero(got == 0)
    while again.size:
        got[again] = rng.negative_binomial(theta[again], p[again])
        again = again[got[again] == 0]
    return got


def _negative_binomial(rng: np.random.Generator, size: F64, rate: F64,
                       cluster: npt.NDArray[np.intp], theta: F64,
                       block_values: int = _BLOCK_VALUES) -> sp.csr_array:
    """Negative-binomial counts as a float32 CSR matrix (cells x genes, int32 indices).

    Cell ``i``, gene ``j`` has mean ``mu = size[i] * rate[cluster[i], j]`` and variance
    ``mu + mu**2 / theta[j]``. Cells with the same cluster and size share every gene's
    distribution (a "kind" of cell), so P(0) and the tables below are computed once per kind
    and gene, never per entry.

    Whether an entry is zero costs one random byte: a byte below the 1/256 bucket holding
    P(0) means zero, above it not zero, and only a byte in that bucket draws a uniform number
    to settle it. Most entries are zero, so the work per entry is a byte and a comparison; the
    work per stored value is its count, drawn from the distribution given "not zero": by
    inversion of a uniform number against the running sums of P(1), P(2), ... (built level by
    level, only as deep as some value needs), or, where zero is rare, by
    ``Generator.negative_binomial`` redrawn while zero.
    """
    ncells, ngenes = size.shape[0], rate.shape[1]
    sizes, size_of = np.unique(size, return_inverse=True)
    keys, kind = np.unique(cluster * sizes.size + size_of, return_inverse=True)
    mu = sizes[keys % sizes.size, None] * rate[keys // sizes.size]  # (kinds, genes)
    q = mu / (mu + theta)
    p = np.exp(theta * np.log1p(-q))  # P(0)
    zero = p.ravel()
    bucket = np.minimum(np.floor(p * 256), 256).ravel()
    bucket8 = np.minimum(bucket, 255).astype(np.uint8).reshape(p.shape)
    direct = (p < _DIRECT_P0).ravel()
    not_zero = 1.0 - p
    # tables[k]: P(1 <= X <= k + 1 | X >= 1) per (kind, gene), float32 to halve their memory
    tables: list[npt.NDArray[np.float32]] = []
    pk = p.copy()
    cdf = np.zeros_like(p)
    p_direct, th_flat = (1.0 - q).ravel(), np.broadcast_to(theta, p.shape).ravel()

    block = max(1, block_values // max(ngenes, 1))
    # the stored values go straight into arrays sized for the expected count plus a wide
    # margin (grown in the rare case it is passed): no second copy of the matrix is made
    expected = float((np.bincount(kind, minlength=keys.size) * (1.0 - p).sum(axis=1)).sum())
    room = int(expected + 8 * np.sqrt(expected) + 1024)
    data = np.empty(room, dtype=np.float32)
    indices = np.empty(room, dtype=np.int32)
    used = 0
    per_row = np.zeros(ncells, dtype=np.int64)
    for start in range(0, ncells, block):
        stop = min(start + block, ncells)
        kinds = kind[start:stop]
        c = np.frombuffer(rng.bytes((stop - start) * ngenes), dtype=np.uint8)
        flat = np.flatnonzero(c >= bucket8[kinds].ravel())
        rows = flat // ngenes
        cols = (flat - rows * ngenes).astype(np.int32)
        t = kinds[rows] * ngenes + cols  # (kind, gene) of each candidate
        edge = np.flatnonzero(c[flat] == bucket[t])
        if edge.size:
            u = (bucket[t[edge]] + rng.random(edge.size)) / 256
            drop = edge[u < zero[t[edge]]]
            if drop.size:
                keep = np.ones(flat.size, dtype=bool)
                keep[drop] = False
                rows, cols, t = rows[keep], cols[keep], t[keep]
        del c, flat
        values = np.ones(cols.size, dtype=np.float32)
        is_direct = direct[t]
        d = np.flatnonzero(is_direct)
        if d.size:
            values[d] = _zero_truncated(rng, th_flat[t[d]], p_direct[t[d]])
        rem = np.flatnonzero(~is_direct)
        tr = t[rem]
        v = rng.random(rem.size)
        k = 0
        while rem.size:
            if k == len(tables):
                pk *= (k + theta) / (k + 1) * q
                cdf += pk
                tables.append(np.divide(cdf, not_zero, out=np.ones_like(cdf),
                                        where=not_zero > 0).astype(np.float32).ravel())
            up = v >= tables[k][tr]
            if k > 10_000:  # cannot happen for finite means; guards a float corner
                break
            rem, v, tr = rem[up], v[up], tr[up]
            values[rem] += 1
            k += 1
        if used + values.size > room:
            room = int(1.25 * (used + values.size))
            data, indices = np.resize(data, room), np.resize(indices, room)
        data[used:used + values.size] = values
        indices[used:used + values.size] = cols
        used += values.size
        per_row[start:stop] = np.bincount(rows, minlength=stop - start)
    indptr = np.zeros(ncells + 1, dtype=np.int64)
    np.cumsum(per_row, out=indptr[1:])
    index = np.int32 if used <= np.iinfo(np.int32).max else np.int64
    return sp.csr_array((data[:used], indices[:used].astype(index, copy=False),
                         indptr.astype(index)), shape=(ncells, ngenes))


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
