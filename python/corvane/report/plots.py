"""PNG pictures of a report, drawn with matplotlib's Agg backend (no display needed).

* ``mean_variance.png``: every gene's mean against its variance on log-log axes, the
  mean-variance trend the overdispersion scores were measured against, and the most
  overdispersed genes marked and named;
* ``markers_heatmap.png``: the group means of each group's top markers, scaled per gene;
* ``embedding.png``: the cells on the 2-D embedding coloured by group (axes named after the
  embedding; cells in no group in light grey, a colour no group gets);
* ``viewer_order.png`` (on request): each group's cells joined in the viewer's display order,
  within each connected piece of the group only, so the lines show the walk through an
  island rather than jumps between islands.

The trend is the one the scores came from, not a second fit: the overdispersion kernel returns
it beside the scores.
"""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np
import numpy.typing as npt

from corvane import _kernels

from .errors import MissingDependencyError
from .run import Report

__all__ = ["require_matplotlib", "write_plots", "PNG_FILES"]

PNG_FILES = ("mean_variance.png", "markers_heatmap.png", "embedding.png", "viewer_order.png")

# colour of cells in no group; no group's colour is grey (the palettes' greys are left out)
NO_GROUP = "#c8c8c8"

F64 = npt.NDArray[np.float64]


def require_matplotlib() -> Any:
    """matplotlib.pyplot on the Agg backend, or MissingDependencyError."""
    try:
        import matplotlib
    except ImportError:
        raise MissingDependencyError(
            "--plot needs matplotlib: pip install 'corvane[report]' (or pip install "
            "matplotlib)") from None
    matplotlib.use("Agg", force=True)
    import matplotlib.pyplot as plt
    return plt


def palette(n: int) -> list[Any]:
    """``n`` distinct group colours, none of them grey: tab10, then tab20, tab20b and
    tab20c, without their greys; evenly spaced hues beyond that."""
    from matplotlib import colormaps
    from matplotlib.colors import hsv_to_rgb, to_hex

    def no_grey(name: str) -> list[str]:
        cmap = colormaps[name]
        colours = [to_hex(cmap(i)) for i in range(cmap.N)]
        return [c for c in colours if len({c[1:3], c[3:5], c[5:7]}) > 1]

    if n <= 9:
        return no_grey("tab10")[:n]
    pool = no_grey("tab20") + no_grey("tab20b") + no_grey("tab20c")
    if n <= len(pool):
        return pool[:n]
    hues: Any = hsv_to_rgb([(k / n, 0.65 if k % 2 else 0.9, 0.85 if k % 3 else 0.6)
                            for k in range(n)])
    return [to_hex(tuple(rgb)) for rgb in hues.tolist()]


def place_labels(ax: Any, x: F64, y: F64, names: list[str], fontsize: float = 7) -> list[Any]:
    """Name every point (x, y) with a label that overlaps no other label and stays inside
    the axes: each label takes the nearest free place on rings of growing distance around
    its point, joined to it by a thin line when it had to move away."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()
    frame = ax.get_window_extent(renderer)
    points = ax.transData.transform(np.column_stack([x, y]))
    taken: list[Any] = []
    texts = []
    # in the given order: the best-ranked genes get the places nearest their points
    for (px, py), name, xi, yi in zip(points, names, x, y):
        text = ax.annotate(name, (xi, yi), xytext=(0, 0), textcoords="offset points",
                           fontsize=fontsize, ha="left", va="bottom")
        best = None
        for radius in (4, 10, 16, 24, 34, 46, 60, 76, 94, 114):
            for angle in np.deg2rad(np.arange(0, 360, 30) + 45):
                dx, dy = radius * np.cos(angle), radius * np.sin(angle)
                text.set_position((dx, dy))
                text.set_ha("left" if dx >= 0 else "right")
                box = text.get_window_extent(renderer).expanded(1.05, 1.1)
                inside = (box.x0 >= frame.x0 and box.x1 <= frame.x1 and box.y0 >= frame.y0
                          and box.y1 <= frame.y1)
                if inside and not any(box.overlaps(b) for b in taken):
                    best = (dx, dy, box)
                    break
            if best is not None:
                break
        if best is None:  # no free place: the label sits by its point
            best = (4.0, 4.0, text.get_window_extent(renderer))
            text.set_position(best[:2])
            text.set_ha("left")
        else:
            text.set_position(best[:2])
            text.set_ha("left" if best[0] >= 0 else "right")
        if np.hypot(best[0], best[1]) > 12:
            ax.annotate("", (xi, yi), xytext=(best[0], best[1]), textcoords="offset points",
                        arrowprops={"arrowstyle": "-", "lw": 0.5, "color": "0.4",
                                    "shrinkA": 0, "shrinkB": 2})
        taken.append(best[2])
        texts.append(text)
    return texts


def _mean_variance(r: Report, path: pathlib.Path, plt: Any) -> None:
    assert r.stats is not None and r.scores is not None and r.od_rank is not None
    mean, var = r.stats.mean, r.stats.var
    ok = (mean > 0) & (var > 0)
    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    ax.scatter(mean[ok], var[ok], s=4, c="0.6", linewidths=0, label="genes", rasterized=True)
    _, trend = _kernels.overdispersion_trend(mean, var, np.full(mean.shape, r.data.shape[0]))
    has = np.flatnonzero(np.isfinite(trend) & ok)
    if has.size >= 2:
        o = has[np.argsort(mean[has], kind="stable")]
        ax.plot(mean[o], trend[o], color="tab:blue", lw=1.5, label="trend")
    top = [j for j in r.od_rank[: min(r.options.top, 20)] if ok[j]]
    ax.scatter(mean[top], var[top], s=16, c="tab:red", linewidths=0,
               label=f"top {len(top)} overdispersed")
    ax.set_xscale("log")
    ax.set_yscale("log")
    unit = "log1p values" if r.lognorm else "values"
    ax.set_xlabel(f"mean ({unit})")
    ax.set_ylabel("variance")
    ax.set_title("Mean-variance of genes")
    ax.legend(loc="upper left", fontsize=8, frameon=False)
    fig.tight_layout()
    # labels last: their free places are found in the final layout
    place_labels(ax, mean[top], var[top], [str(r.data.gene_names[j]) for j in top])
    fig.savefig(path)
    plt.close(fig)


def _heatmap(r: Report, path: pathlib.Path, plt: Any) -> bool:
    if r.group_stats is None or r.top_markers is None or r.top_markers.empty:
        return False
    gs = r.group_stats
    per = min(r.options.top, 5)
    tm = r.top_markers[r.top_markers["rank"] < per]
    genes = list(dict.fromkeys(tm["gene_index"].tolist()))  # group by group, no repeats
    means = gs.mean[:, genes].T  # genes x groups
    peak = means.max(axis=1, keepdims=True)
    scaled = np.divide(means, peak, out=np.zeros_like(means), where=peak > 0)
    ngroups = len(gs.labels)
    fig, ax = plt.subplots(figsize=(min(2.5 + 0.45 * ngroups, 12),
                                    min(1.5 + 0.16 * len(genes), 14)), dpi=100)
    im = ax.imshow(scaled, aspect="auto", cmap="viridis", vmin=0, vmax=1,
                   interpolation="nearest")
    ax.set_xticks(range(ngroups), [str(x) for x in gs.labels], rotation=60, ha="right",
                  fontsize=7)
    ax.set_yticks(range(len(genes)), [str(r.data.gene_names[j]) for j in genes], fontsize=6)
    ax.set_title(f"Top {per} markers per group", fontsize=9)
    bar = fig.colorbar(im, ax=ax, fraction=0.05)
    bar.set_label("group mean / highest group mean", fontsize=7)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def axis_names(key: str | None) -> tuple[str, str]:
    """Axis titles after the embedding: X_umap -> UMAP1, UMAP2; X_pca -> PC1, PC2."""
    base = (key or "").removeprefix("X_")
    known = {"umap": "UMAP", "tsne": "tSNE", "pca": "PC", "draw_graph_fr": "FR",
             "phate": "PHATE", "diffmap": "DC"}
    name = known.get(base.lower(), base or "dimension ")
    return f"{name}1", f"{name}2"


def _groups_of(r: Report, n: int) -> tuple[npt.NDArray[np.int64], list[str]]:
    if r.groups is None:
        return np.zeros(n, dtype=np.int64), ["cells"]
    return np.asarray(r.groups.codes, dtype=np.int64), [str(c) for c in r.groups.categories]


def _embedding_axes(r: Report, plt: Any, title: str) -> tuple[Any, Any]:
    fig, ax = plt.subplots(figsize=(8.0 if r.groups is not None else 6.0, 5.6), dpi=100)
    x_name, y_name = axis_names(r.embedding_key)
    ax.set_xlabel(x_name)
    ax.set_ylabel(y_name)
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_title(title, fontsize=9)
    return fig, ax


def _finish(fig: Any, ax: Any, ngroups: int, path: pathlib.Path, plt: Any) -> None:
    if ngroups <= 30:
        ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=7, frameon=False,
                  markerscale=3, ncols=1 if ngroups <= 15 else 2)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def _embedding(r: Report, path: pathlib.Path, plt: Any) -> bool:
    if r.embedding is None:
        return False
    emb = r.embedding
    codes, labels = _groups_of(r, emb.shape[0])
    colours = palette(len(labels))
    fig, ax = _embedding_axes(r, plt, f"{r.embedding_key}, coloured by "
                              f"{r.group_column or 'nothing (no groups)'}")
    size = 3 if emb.shape[0] <= 20000 else 1
    missing = codes < 0
    if missing.any():  # underneath the groups
        ax.scatter(emb[missing, 0], emb[missing, 1], s=size, color=NO_GROUP, linewidths=0,
                   label="no group", rasterized=True)
    # cells in a seeded random order, so no group is hidden under the one drawn last
    shown = np.flatnonzero(~missing)
    shown = shown[np.random.default_rng(0).permutation(shown.size)]
    ax.scatter(emb[shown, 0], emb[shown, 1], s=size, c=np.asarray(colours)[codes[shown]],
               linewidths=0, rasterized=True)
    for k, label in enumerate(labels):  # legend entries only
        ax.scatter([], [], s=size, color=colours[k], label=label)
    _finish(fig, ax, len(labels) + int(missing.any()), path, plt)
    return True


def pieces(points: F64, jump: float) -> npt.NDArray[np.intp]:
    """Where a path through ``points`` (in order) breaks: positions i with a step from
    point i - 1 to point i longer than ``jump``, plus 0 and the end."""
    step = np.hypot(*np.diff(points, axis=0).T) if len(points) > 1 else np.zeros(0)
    return np.concatenate([[0], np.flatnonzero(step > jump) + 1, [len(points)]]).astype(np.intp)


def _viewer_order(r: Report, path: pathlib.Path, plt: Any) -> bool:
    if r.embedding is None or r.order is None:
        return False
    from matplotlib.collections import LineCollection

    emb = r.embedding
    display = np.argsort(r.order)
    codes, labels = _groups_of(r, emb.shape[0])
    colours = palette(len(labels))
    fig, ax = _embedding_axes(r, plt, f"viewer order on {r.embedding_key}: each group's cells "
                              f"joined in display order within connected pieces")
    extent = float(np.hypot(*np.ptp(emb, axis=0))) or 1.0
    # a longer step leaves the piece: 2% of the embedding's diagonal
    jump = 0.02 * extent
    seq = codes[display]
    for k, label in enumerate(labels):
        cells = display[seq == k]
        if cells.size == 0:
            continue
        path_xy = emb[cells]
        cuts = pieces(path_xy, jump)
        lines = [path_xy[a:b] for a, b in zip(cuts[:-1], cuts[1:]) if b - a > 1]
        ax.add_collection(LineCollection(lines, colors=colours[k], linewidths=0.4, alpha=0.8))
        ax.scatter(path_xy[:, 0], path_xy[:, 1], s=1, color=colours[k], linewidths=0,
                   label=label, rasterized=True)
    ax.autoscale_view()
    _finish(fig, ax, len(labels), path, plt)
    return True


def write_plots(r: Report, folder: pathlib.Path,
                order: bool = False) -> tuple[list[pathlib.Path], list[str]]:
    """Draw the pictures into ``folder`` (``viewer_order.png`` too when ``order``); returns
    the files written and notes on the pictures that could not be drawn (no groups, no
    embedding)."""
    plt = require_matplotlib()
    written = [folder / PNG_FILES[0]]
    notes = []
    _mean_variance(r, written[0], plt)
    if _heatmap(r, folder / PNG_FILES[1], plt):
        written.append(folder / PNG_FILES[1])
    else:
        notes.append(f"{PNG_FILES[1]} not drawn: no groups with markers")
    drawers = [(_embedding, PNG_FILES[2])] + ([(_viewer_order, PNG_FILES[3])] if order else [])
    for draw, name in drawers:
        if draw(r, folder / name, plt):
            written.append(folder / name)
        else:
            notes.append(f"{name} not drawn: no 2-D embedding (--embedding KEY)")
    return written, notes
