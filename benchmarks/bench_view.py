"""The viewer's server at a million cells: what a user waits for, and what crosses the wire.

    python benchmarks/bench_view.py [--cells 1000000] [--genes 20000] [--lassos 20]
    python benchmarks/bench_view.py --h5ad big.h5ad   # a file the viewer leaves on disk

Draws a count matrix (negative-binomial counts, clusters with marker genes, a 2-D embedding
with the clusters apart) and measures, through the real application (Starlette's TestClient,
so server time without a network):

* start: from the loaded matrix to a servable app (display order, the counts check, the
  app), the time `corvane view` takes between loading and printing its URL, and when the
  gene-major copy it makes in the background is ready (the first gene colouring waits for it);
* first paint: bytes of /api/meta + the embedding + the first column;
* ranking: server time of POST /api/rank (median and 95th percentile over random lassos: a
  disc around a random cell of the embedding against the rest), beside a SciPy/NumPy rival
  computing the same means (row slice, log1p, column means) on the same drawn cells;
* gene colouring: server time and bytes of GET /api/gene (random genes and the densest one);
* memory: the peak resident size during all of the above, less the resident size with the
  matrix loaded and less the gene-major copy's own bytes.

Default size, and why: 1M cells x 20k genes at about 300 stored values per cell (3e8 values).
The matrix is float32 with int32 indices (8 bytes per value: 2.4 GB) and its gene-major copy
has int64 indices (12 bytes per value: 3.6 GB), 6 GB together, which leaves room on a 24 GB
machine shared with other work; droplet data hold 500-3000 genes per cell, so a real file of
a million cells is 2-10x larger, and the ranking's and the colouring's work grow with the
stored values of the rows drawn and of the gene read.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

os.environ.setdefault("NUMPY_MADVISE_HUGEPAGE", "0")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import corvane  # noqa: E402
from corvane.report.readers import from_matrix  # noqa: E402


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def gb(n: float) -> str:
    return f"{n / 1e9:.2f} GB"


def draw(n_cells: int, n_genes: int, clusters: int, seed: int) -> object:
    """A Dataset like the built-in one, sparser per gene so that 20k genes keep ~300 values
    per cell (the built-in draws ~15% of entries)."""
    rng = np.random.default_rng(seed)
    share = rng.dirichlet(np.full(clusters, 4.0))
    cluster = rng.choice(clusters, size=n_cells, p=share)
    base = np.exp(rng.normal(-5.4, 1.6, size=n_genes))
    fold = np.exp(rng.normal(0.0, 0.1, size=(clusters, n_genes)))
    chosen = rng.permutation(np.flatnonzero(base > 0.02))[: 20 * clusters].reshape(clusters, -1)
    for c in range(clusters):
        fold[c, chosen[c]] *= rng.uniform(3.0, 10.0, size=chosen.shape[1])
    X = corvane.negative_binomial_counts(base[None, :] * fold, rng.uniform(4, 20, n_genes),
                                         cluster.astype(np.int32), seed=seed)
    angle = 2 * np.pi * np.arange(clusters) / clusters
    centre = 10.0 * np.column_stack([np.cos(angle), np.sin(angle)])
    emb = centre[cluster] + rng.normal(size=(n_cells, 2))
    names = np.array([f"g{j}" for j in range(n_genes)], dtype=object)
    for c in range(clusters):
        for k, g in enumerate(chosen[c]):
            names[g] = f"c{c}-mk{k:02d}"
    obs = pd.DataFrame({"cluster": pd.Categorical.from_codes(
        cluster, categories=[f"c{c}" for c in range(clusters)])})
    return from_matrix(X, gene_names=names, cell_names=[f"cell{i}" for i in range(n_cells)],
                       obs=obs, obsm={"X_umap": emb}, source="bench", default_groups="cluster",
                       default_embedding="X_umap")


def pct(values: list[float], q: float) -> float:
    return float(np.percentile(np.asarray(values), q))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--clusters", type=int, default=12)
    ap.add_argument("--lassos", type=int, default=20)
    ap.add_argument("--h5ad", help="an .h5ad file to open on disk instead of drawing a matrix")
    args = ap.parse_args()
    from starlette.testclient import TestClient

    from corvane.view import ViewData, create_app

    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    t0 = time.perf_counter()
    if args.h5ad:
        from corvane.report.readers import read

        data = read(args.h5ad, stream=True)
        what = f"{args.h5ad} (left on disk)"
        matrix_bytes = 0
    else:
        data = draw(args.cells, args.genes, args.clusters, seed=1)
        X = data.X
        matrix_bytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
        what = (f"{data.shape[0]:,} cells x {data.shape[1]:,} genes, {X.nnz:,} stored values "
                f"({X.nnz / data.shape[0]:.0f} per cell), matrix {gb(matrix_bytes)}")
    print(f"data: {what}; made in {time.perf_counter() - t0:.1f} s")
    loaded = rss()
    reset_peak()

    if args.h5ad:  # the first start writes the gene-major cache; the second reuses it
        t0 = time.perf_counter()
        ViewData.from_dataset(data).close()
        print(f"first start (writes the gene-major cache): {time.perf_counter() - t0:.2f} s")
        data = read(args.h5ad, stream=True)
    t0 = time.perf_counter()
    steps: list[tuple[float, str]] = []
    view = ViewData.from_dataset(data, background=True, progress=lambda text: steps.append(
        (time.perf_counter() - t0, text)))
    app = create_app(view)
    start = time.perf_counter() - t0
    genes = view.genes.ready() if hasattr(view.genes, "ready") else view.genes
    copied = time.perf_counter() - t0
    copy_bytes = sum(getattr(genes, k).nbytes for k in ("data", "indices", "indptr")
                     if hasattr(genes, k) and isinstance(getattr(genes, k), np.ndarray))
    print(f"start (loaded matrix -> app ready, as `corvane view` prints its URL): {start:.2f}"
          f" s; gene-major copy {gb(copy_bytes)} made in the background, ready at "
          f"{copied:.2f} s")
    marks = steps + [(start, "app ready")]
    print("  " + "; ".join(f"{text} {marks[k + 1][0] - at:.2f} s"
                           for k, (at, text) in enumerate(marks[:-1])))

    client = TestClient(app)
    meta = client.get("/api/meta").content
    emb = client.get(f"/api/embedding/{view.embedding}").content
    col = client.get(f"/api/column/{view.column}").content
    n = view.n_cells
    print(f"first paint: meta {len(meta):,} + embedding {len(emb):,} + column {len(col):,} = "
          f"{len(meta) + len(emb) + len(col):,} bytes ({(len(emb) + len(col)) / n:.1f} per cell"
          f" + meta)")

    rng = np.random.default_rng(0)
    xy = np.frombuffer(emb, "<f4").reshape(-1, 2)
    server, total, rival, sizes = [], [], [], []
    for _ in range(args.lassos):
        centre = xy[rng.integers(n)]
        radius = rng.uniform(0.5, 3.0)
        inside = ((xy - centre) ** 2).sum(axis=1) < radius * radius
        body = np.packbits(inside, bitorder="little").tobytes()
        t0 = time.perf_counter()
        r = client.post("/api/rank?top=50", content=body)
        total.append((time.perf_counter() - t0) * 1000)
        got = r.json()
        server.append(got["ms"])
        sizes.append(got["n_a"])
        if not args.h5ad:
            a = view.cells_of(body)
            b = np.setdiff1d(np.arange(n), a, assume_unique=True)
            from corvane.view.data import draw as draw_cells

            ia, ib = draw_cells(a, b, view.subsample_cap, 0)
            t0 = time.perf_counter()
            ma = np.asarray(X[ia].log1p().mean(axis=0)).ravel()
            mb = np.asarray(X[ib].log1p().mean(axis=0)).ravel()
            rival.append((time.perf_counter() - t0) * 1000)
            top = [g["diff"] for g in got["genes"]]
            assert np.allclose(np.sort(ma - mb)[::-1][:50], top, rtol=1e-4, atol=1e-5)
    print(f"ranking ({args.lassos} lassos of {min(sizes):,} .. {max(sizes):,} cells, cap "
          f"{view.subsample_cap}): server median {statistics.median(server):.1f} ms, p95 "
          f"{pct(server, 95):.1f} ms; with the HTTP layer median "
          f"{statistics.median(total):.1f} ms")
    if rival:
        print(f"  SciPy rival (same drawn cells, means of log1p): median "
              f"{statistics.median(rival):.1f} ms -> ours/rival "
              f"{statistics.median(server) / statistics.median(rival):.2f}")

    nnz_per_gene = np.diff(np.asarray(genes.indptr)) if hasattr(genes, "indptr") else None
    picks = list(rng.integers(view.n_genes, size=19))
    if nnz_per_gene is not None:
        picks.append(int(np.argmax(nnz_per_gene)))
    times, nbytes = [], []
    for j in picks:
        name = view.gene_names[int(j)]
        t0 = time.perf_counter()
        r = client.get(f"/api/gene/{name}")
        times.append((time.perf_counter() - t0) * 1000)
        nbytes.append(len(r.content))
    t0 = time.perf_counter()
    client.get(f"/api/gene/{view.gene_names[picks[-1]]}")
    dense = (time.perf_counter() - t0) * 1000
    print(f"gene colouring ({len(picks)} genes): median {statistics.median(times):.1f} ms, "
          f"p95 {pct(times, 95):.1f} ms, densest gene "
          f"({int(nnz_per_gene.max()) if nnz_per_gene is not None else '?'} cells) "
          f"{dense:.1f} ms; {statistics.median(nbytes) / n:.2f} bytes per cell")

    t0 = time.perf_counter()
    client.get(f"/api/markers/{view.column}")
    print(f"markers of {view.column!r} (first call, group sums): "
          f"{time.perf_counter() - t0:.2f} s")
    beyond = peak() - loaded - copy_bytes
    print(f"memory: resident with the matrix loaded {gb(loaded)}; peak since "
          f"{gb(peak())}; beyond the matrix and its gene-major copy {gb(beyond)}")
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
