"""PNG pictures of a report, drawn with matplotlib's Agg backend (no display needed).

* ``mean_variance.png``: every gene's mean against its variance on log-log axes, the
  mean-variance trend the overdispersion scores were measured against, and the most
  overdispersed genes marked and named;
* ``markers_heatmap.png``: the group means of each group's top markers, scaled per gene;
* ``embedding.png``: the cells on the 2-D embedding coloured by group, the cells of each group
  joined in the viewer's display order.

The trend is the one the scores came from, not a second fit: a score is
``-ln I_x(a, a)`` with ``x = 1 / (1 + variance / trend)`` and ``a = nobs / 2``, so the
regularised incomplete beta function's inverse gives each gene's ``trend`` back from its
score (:func:`trend_from_scores`).
"""

from __future__ import annotations

import pathlib
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.special

from .readers import MissingDependencyError
from .run import Report

__all__ = ["require_matplotlib", "trend_from_scores", "write_plots", "PNG_FILES"]

PNG_FILES = ("mean_variance.png", "markers_heatmap.png", "embedding.png")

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


def trend_from_scores(var: npt.ArrayLike, scores: npt.ArrayLike, nobs: int) -> F64:
    """Each gene's trend variance recovered from its overdispersion score.

    Only genes whose score determines the ratio well (between 1e-6 and 600, that is, neither
    zero nor near the cap) get a value; the others are NaN.
    """
    v = np.asarray(var, dtype=np.float64)
    s = np.asarray(scores, dtype=np.float64)
    out = np.full(v.shape, np.nan)
    ok = (s > 1e-6) & (s < 600) & (v > 0) & np.isfinite(v)
    a = nobs / 2.0
    x = scipy.special.betaincinv(a, a, np.exp(-s[ok]))
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = 1.0 / x - 1.0
        out[ok] = np.where(ratio > 0, v[ok] / ratio, np.nan)
    return out


def _colours(n: int, plt: Any) -> list[Any]:
    cmap = plt.get_cmap("tab10" if n <= 10 else "tab20")
    return [cmap(i % cmap.N) for i in range(n)]


def _mean_variance(r: Report, path: pathlib.Path, plt: Any) -> None:
    assert r.stats is not None and r.scores is not None and r.od_rank is not None
    mean, var = r.stats.mean, r.stats.var
    ok = (mean > 0) & (var > 0)
    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    ax.scatter(mean[ok], var[ok], s=4, c="0.6", linewidths=0, label="genes", rasterized=True)
    trend = trend_from_scores(var, r.scores, r.data.shape[0])
    has = np.flatnonzero(np.isfinite(trend) & ok)
    if has.size >= 2:
        o = has[np.argsort(mean[has], kind="stable")]
        ax.plot(mean[o], trend[o], color="tab:blue", lw=1.5, label="trend")
    top = [j for j in r.od_rank[: min(r.options.top, 20)] if ok[j]]
    ax.scatter(mean[top], var[top], s=16, c="tab:red", linewidths=0,
               label=f"top {len(top)} overdispersed")
    for i, j in enumerate(top[:6]):  # names of the first few; more would overlap
        ax.annotate(str(r.data.gene_names[j]), (mean[j], var[j]), fontsize=7,
                    xytext=(4, 6 - 9 * (i % 2)), textcoords="offset points")
    ax.set_xscale("log")
    ax.set_yscale("log")
    unit = "log1p values" if r.lognorm else "values"
    ax.set_xlabel(f"mean ({unit})")
    ax.set_ylabel("variance")
    ax.set_title("Mean-variance of genes")
    ax.legend(loc="upper left", fontsize=8, frameon=False)
    fig.tight_layout()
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


def _embedding(r: Report, path: pathlib.Path, plt: Any) -> bool:
    if r.embedding is None or r.order is None:
        return False
    emb = r.embedding
    display = np.argsort(r.order)
    fig, ax = plt.subplots(figsize=(8.0 if r.groups is not None else 6.0, 5.6), dpi=100)
    if r.groups is not None:
        codes = np.asarray(r.groups.codes)
        labels = [str(c) for c in r.groups.categories]
    else:
        codes, labels = np.zeros(emb.shape[0], dtype=np.int64), ["cells"]
    colours = _colours(len(labels), plt)
    seq = codes[display]
    lw = 0.3 if emb.shape[0] > 5000 else 0.5
    for k, label in enumerate(labels):
        cells = display[seq == k]
        if cells.size == 0:
            continue
        ax.plot(emb[cells, 0], emb[cells, 1], color=colours[k], lw=lw, alpha=0.6)
        ax.scatter(emb[cells, 0], emb[cells, 1], s=3, color=colours[k], linewidths=0,
                   label=label, rasterized=True)
    missing = display[seq < 0]
    if missing.size:
        ax.scatter(emb[missing, 0], emb[missing, 1], s=3, color="0.7", linewidths=0,
                   label="no group")
    ax.set_title(f"{r.embedding_key}: cells joined in viewer order", fontsize=9)
    ax.set_xticks([])
    ax.set_yticks([])
    if len(labels) <= 20:
        ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=7, frameon=False,
                  markerscale=3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def write_plots(r: Report, folder: pathlib.Path) -> tuple[list[pathlib.Path], list[str]]:
    """Draw the pictures into ``folder``; returns the files written and notes on the
    pictures that could not be drawn (no groups, no embedding)."""
    plt = require_matplotlib()
    written = [folder / PNG_FILES[0]]
    notes = []
    _mean_variance(r, written[0], plt)
    if _heatmap(r, folder / PNG_FILES[1], plt):
        written.append(folder / PNG_FILES[1])
    else:
        notes.append(f"{PNG_FILES[1]} not drawn: no groups with markers")
    if _embedding(r, folder / PNG_FILES[2], plt):
        written.append(folder / PNG_FILES[2])
    else:
        notes.append(f"{PNG_FILES[2]} not drawn: no 2-D embedding (--embedding KEY)")
    return written, notes
