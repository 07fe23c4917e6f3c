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
from corvane.typing import F64

from .errors import MissingDependencyError
from .run import Report

__all__ = ["require_matplotlib", "write_plots", "PNG_FILES"]

PNG_FILES = ("mean_variance.png", "markers_heatmap.png", "embedding.png", "viewer_order.png",
             "qc_violins.png", "markers_dotplot.png", "volcano.png")

# colour of cells in no group; no group's colour is grey (the palettes' greys are left out)
NO_GROUP = "#c8c8c8"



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
    # the strong shade of every hue first, then the light ones: neighbours in the list
    # (clusters 0 and 1, say) never share a hue
    t20 = no_grey("tab20")
    pool = t20[0::2] + t20[1::2]
    for name in ("tab20b", "tab20c"):
        t = no_grey(name)
        pool += t[0::4] + t[2::4] + t[1::4] + t[3::4]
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
    if r.hvg is not None and r.hvg.any():
        sel = r.hvg & ok
        ax.scatter(mean[sel], var[sel], s=5, c="tab:orange", linewidths=0, rasterized=True,
                   label=f"{int(r.hvg.sum())} selected for the PCA")
    top = [j for j in r.od_rank[: min(r.options.top, 20)] if ok[j]]
    ax.scatter(mean[top], var[top], s=16, c="tab:red", linewidths=0,
               label=f"top {len(top)} overdispersed")
    ax.set_xscale("log")
    ax.set_yscale("log")
    if top:
        # room above and right of the most variable genes (the top right corner) for their
        # names, which would otherwise pile up against the frame
        low, high = ax.get_ylim()
        ax.set_ylim(low, max(high, float(np.max(var[top]))) * 8)
        left, right = ax.get_xlim()
        ax.set_xlim(left, max(right, float(np.max(mean[top]))) * 3)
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
    # larger dots for fewer cells, so that a small cluster still shows under its label
    size = float(np.clip(12000 / max(emb.shape[0], 1), 1, 12))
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
    if r.groups is not None and len(labels) <= 80:
        _label_groups(ax, emb, codes, labels)
    _finish(fig, ax, len(labels) + int(missing.any()), path, plt)
    return True


def _label_groups(ax: Any, emb: F64, codes: npt.NDArray[np.int64], labels: list[str]) -> None:
    """Each group's name on its cells: at the cell nearest the group's median point (a
    median between two islands may fall on neither), with a white outline."""
    import matplotlib.patheffects as pe

    for k, label in enumerate(labels):
        cells = emb[codes == k]
        if cells.shape[0] == 0:
            continue
        centre = np.median(cells, axis=0)
        at = cells[np.argmin(((cells - centre) ** 2).sum(axis=1))]
        # just above that cell, so that a small group's cells stay visible under the name
        ax.annotate(label, (at[0], at[1]), xytext=(0, 4), textcoords="offset points",
                    fontsize=8, fontweight="bold", ha="center", va="bottom",
                    path_effects=[pe.withStroke(linewidth=2.5, foreground="white")])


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


def _qc_violins(r: Report, path: pathlib.Path, plt: Any) -> bool:
    if r.qc is None:
        return False
    codes, labels = _groups_of(r, r.qc.shape[0])
    names = ["all"] + (labels if r.groups is not None else [])
    colours = ["0.55"] + (palette(len(labels)) if r.groups is not None else [])
    panels = [("total_counts", "total counts"), ("n_genes_by_counts", "genes detected"),
              ("pct_counts_mt", "mitochondrial %")]
    no_mito = not bool(np.any(r.qc["pct_counts_mt"].to_numpy() > 0))
    if no_mito:  # no MT- / mt- genes (or none counted): an empty panel says nothing
        panels = panels[:2]
    width = min(max(6.0, 1.2 + 0.42 * len(names)), 18.0)
    fig, axes = plt.subplots(len(panels), 1, figsize=(width, 2.2 * len(panels)), dpi=100,
                             sharex=True)
    for ax, (col, title) in zip(axes, panels):
        v = r.qc[col].to_numpy(np.float64)
        sets = [v] + [v[codes == k] for k in range(len(labels))] if r.groups is not None \
            else [v]
        where = [i for i, x in enumerate(sets) if x.size > 1 and np.ptp(x) > 0]
        if where:
            parts = ax.violinplot([sets[i] for i in where], positions=where, widths=0.8,
                                  showextrema=False)
            for i, body in zip(where, parts["bodies"]):
                body.set_facecolor(colours[i])
                body.set_edgecolor("0.3")
                body.set_linewidth(0.5)
                body.set_alpha(0.85)
        medians = [float(np.median(x)) if x.size else np.nan for x in sets]
        ax.scatter(range(len(sets)), medians, marker="_", s=80, color="white", zorder=3,
                   linewidths=2)
        ax.scatter(range(len(sets)), medians, marker="_", s=80, color="black", zorder=4,
                   linewidths=0.8)
        ax.set_ylabel(title, fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(axis="y", color="0.9", lw=0.5)
        ax.set_axisbelow(True)
    axes[-1].set_xticks(range(len(names)), names, rotation=60 if len(names) > 8 else 0,
                        ha="right" if len(names) > 8 else "center", fontsize=7)
    axes[0].set_title("Quality control per cell" + (f", by {r.group_column}"
                                                    if r.groups is not None else "")
                      + ("; no mitochondrial (MT-) counts" if no_mito else ""), fontsize=9)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def _dotplot(r: Report, path: pathlib.Path, plt: Any) -> bool:
    t, gs = r.tests, r.group_stats
    if t is None or t.empty or gs is None:
        return False
    labels = [str(x) for x in gs.labels]
    per = 3 if len(labels) > 12 else min(r.options.top, 4)
    picked = t[t["rank"] < per]
    genes, owner = [], []
    for gene, group in zip(picked["gene_index"].tolist(), picked["group"].astype(str).tolist()):
        if gene not in genes:  # a gene picked twice is shown once, first group
            genes.append(int(gene))
            owner.append(labels.index(group))
    n = np.maximum(gs.n_cells, 1).astype(np.float64)[:, None]
    frac = gs.count[:, genes] / n
    mean = gs.mean[:, genes]
    peak = mean.max(axis=0, keepdims=True)
    scaled = np.divide(mean, peak, out=np.zeros_like(mean), where=peak > 0)
    ng = len(labels)
    fig, ax = plt.subplots(figsize=(min(3.0 + 0.24 * len(genes), 22.0),
                                    min(2.2 + 0.3 * ng, 14.0)), dpi=100)
    xx, yy = np.meshgrid(np.arange(len(genes)), np.arange(ng))
    dots = ax.scatter(xx.ravel(), yy.ravel(), s=(frac.ravel() * 11) ** 2, c=scaled.ravel(),
                      cmap="Reds", vmin=0, vmax=1, edgecolors="0.5", linewidths=0.3)
    ax.set_xticks(range(len(genes)), [str(r.data.gene_names[j]) for j in genes],
                  rotation=90, fontsize=7)
    ax.set_yticks(range(ng), labels, fontsize=7)
    ax.set_xlim(-0.7, len(genes) - 0.3)
    ax.set_ylim(ng - 0.5, -0.5 - 1.2)
    # the group each gene was picked for: a bracket over its genes, named
    colours = palette(ng)
    starts = [0] + [i for i in range(1, len(owner)) if owner[i] != owner[i - 1]]
    for a, b in zip(starts, starts[1:] + [len(owner)]):
        g = owner[a]
        ax.plot([a - 0.3, b - 0.7], [-1.0, -1.0], color=colours[g], lw=3,
                solid_capstyle="butt")
        ax.text((a + b - 1) / 2, -1.25, labels[g], ha="center", va="bottom", fontsize=8,
                rotation=0 if b - a >= 2 or len(labels[g]) <= 3 else 90)
        ax.axvline(b - 0.5, color="0.88", lw=0.5, zorder=0)
    ax.set_xlabel("top markers, grouped by the group they were picked for", fontsize=8)
    ax.set_ylabel(r.group_column or "group", fontsize=8)
    bar = fig.colorbar(dots, ax=ax, fraction=0.03, pad=0.01)
    bar.set_label("mean / highest group mean", fontsize=7)
    bar.ax.tick_params(labelsize=6)
    for f in (0.25, 0.5, 1.0):  # the size key
        ax.scatter([], [], s=(f * 11) ** 2, c="0.6", edgecolors="0.5", linewidths=0.3,
                   label=f"{int(f * 100)}%")
    ax.legend(title="cells storing", title_fontsize=7, fontsize=7, frameon=False,
              loc="upper left", bbox_to_anchor=(1.08, 1.0), labelspacing=1.2)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def _volcano(r: Report, path: pathlib.Path, plt: Any) -> bool:
    ct = r.comparison_test
    if ct is None or r.compared is None or ct.empty:
        return False
    a, b = r.compared
    lfc = ct["log2fc"].to_numpy(np.float64)
    p = ct["p_adj"].to_numpy(np.float64)
    y = -np.log10(np.maximum(p, 1e-300))
    ok = np.isfinite(lfc) & np.isfinite(y)
    fig, ax = plt.subplots(figsize=(6.4, 5.6), dpi=100)
    strong = ok & (p < 0.05) & (np.abs(lfc) >= 1)
    ax.scatter(lfc[ok & ~strong], y[ok & ~strong], s=4, c="0.7", linewidths=0,
               rasterized=True, label="other genes")
    up, down = strong & (lfc > 0), strong & (lfc < 0)
    ax.scatter(lfc[up], y[up], s=6, c="tab:red", linewidths=0, rasterized=True,
               label=f"higher in {a} ({int(up.sum())})")
    ax.scatter(lfc[down], y[down], s=6, c="tab:blue", linewidths=0, rasterized=True,
               label=f"higher in {b} ({int(down.sum())})")
    # genes absent from one group have fold changes near +-30 (the 1e-9 of the ratio): the
    # axis spans the significant genes, and the rest sit on its edges as triangles
    sig = ok & (p < 0.05)
    span = float(np.max(np.abs(lfc[sig]))) if sig.any() else 2.0
    span = max(2.0, min(span, 12.0)) * 1.12
    out = ok & (np.abs(lfc) > span)
    if out.any():
        ax.scatter([], [], s=12, marker=">", c="0.55", linewidths=0,
                   label=f"fold change beyond the axis ({int(out.sum())})")
        for side in (-1, 1):
            m = out & (np.sign(lfc) == side)
            if m.any():
                ax.scatter(np.full(int(m.sum()), side * span * 0.985), y[m], s=12,
                           marker=">" if side > 0 else "<", c="0.55", linewidths=0)
    ax.set_xlim(-span, span)
    ax.axhline(-np.log10(0.05), color="0.5", lw=0.6, ls="--")
    for v in (-1, 1):
        ax.axvline(v, color="0.5", lw=0.6, ls="--")
    ax.set_xlabel(f"log2 fold change, {a} over {b}")
    ax.set_ylabel("-log10 adjusted p-value")
    ax.set_title(f"Comparison {a} vs {b}", fontsize=9)
    # under the axes: inside, it would cover the most significant genes' labels
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.13), fontsize=7, frameon=False,
              ncols=2)
    fig.tight_layout()
    k = min(r.options.top, 10)
    inside = ok & ~out
    named = [int(i) for i in np.flatnonzero(inside & (ct["t"].to_numpy() > 0))[:k]]
    named += [int(i) for i in np.flatnonzero(inside & (ct["t"].to_numpy() < 0))[::-1][:k]]
    place_labels(ax, lfc[named], y[named], [str(ct["gene"].iloc[i]) for i in named])
    fig.savefig(path)
    plt.close(fig)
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
    for draw, name in ((_qc_violins, "qc_violins.png"), (_dotplot, "markers_dotplot.png"),
                       (_volcano, "volcano.png")):
        if draw(r, folder / name, plt):
            written.append(folder / name)
    drawers = [(_embedding, PNG_FILES[2])] + ([(_viewer_order, PNG_FILES[3])] if order else [])
    for draw, name in drawers:
        if draw(r, folder / name, plt):
            written.append(folder / name)
        else:
            notes.append(f"{name} not drawn: no 2-D embedding (--embedding KEY)")
    return written, notes
