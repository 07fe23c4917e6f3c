"""What `corvane report` shows a person: legends under the tables, truthful columns and
totals, the pictures, and report.html opened in a real headless browser."""

from __future__ import annotations

import html.parser
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from corvane.report import cli
from corvane.report.datasets import synthetic

mpl_image = pytest.importorskip("matplotlib.image")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """One full run of the built-in dataset with every picture; (stdout, folder)."""
    out = tmp_path_factory.mktemp("report") / "out"
    env = dict(os.environ, OMP_NUM_THREADS="2")
    r = subprocess.run([sys.executable, "-m", "corvane", "report", "--cells", "1500",
                        "--genes", "600", "--seed", "2", "--out", str(out), "--plot",
                        "--plot-order"], capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, r.stderr
    return r.stdout, out


def printed_tables(stdout: str) -> dict[str, list[str]]:
    """Title -> the table's lines (header, rule, rows, legend), from plain-text output."""
    blocks = [b.splitlines() for b in stdout.split("\n\n") if b.strip()]
    return {b[0]: b[1:] for b in blocks if len(b) > 2 and set(b[2]) <= {"-", " "}}


def test_every_table_has_a_legend_and_truthful_columns(run):
    stdout, out = run
    found = printed_tables(stdout)
    assert len(found) == 9
    for title, lines in found.items():
        legend = lines[-1]
        # the legend is a sentence under the rows, not a row
        assert len(legend.split()) > 8 and "  " not in legend.strip(), title
    (comparison,) = [t for t in found if t.startswith("Comparison")]
    # the comparison's figures per gene, on log-normalised counts
    assert found[comparison][0].split()[-3:] == ["t", "p", "adj"]
    assert "log1p of normalised counts" in found[comparison][-1]

    # total per cell: the mean count depth of the group's cells, not of their log1p values
    d = synthetic(1500, 600, seed=2)
    groups = pd.read_csv(out / "groups.tsv", sep="\t", dtype={"group": str})
    depth = pd.Series(d.X.toarray().astype(np.float64).sum(axis=1)).groupby(
        np.asarray(d.obs["cluster"]), observed=True).mean()
    np.testing.assert_allclose(groups["total_per_cell"], depth.to_numpy(), rtol=1e-12)


def test_comparison_column_without_log1p(tmp_path, capsys):
    assert cli.main(["report", "--cells", "200", "--genes", "60", "--no-lognorm"]) == 0
    found = printed_tables(capsys.readouterr().out)
    (comparison,) = [t for t in found if t.startswith("Comparison")]
    assert "(log1p)" not in found[comparison][0] and "mean of values" in found[comparison][-1]


def test_steps_total_is_the_wall_time_with_writing_and_drawing(run):
    stdout, _ = run
    lines = printed_tables(stdout)["Steps"]
    times = {}
    for line in lines[2:-1]:
        m = re.match(r"(.+?)\s{2,}([\d.]+) (ms|s)\b", line)
        times[m.group(1).strip()] = float(m.group(2)) / (1000 if m.group(3) == "ms" else 1)
    total = times.pop("total")
    assert {"load", "write TSV", "draw"} <= set(times)
    # every step inside it, and the time between steps too: at least their sum
    assert total >= sum(times.values()) * 0.999


def test_pictures(run):
    _, out = run
    for name in ("mean_variance.png", "markers_heatmap.png", "embedding.png",
                 "viewer_order.png"):
        img = mpl_image.imread(out / name)
        assert img.shape[0] > 100 and img[..., :3].std() > 0.01, name


def test_labels_name_every_point_without_overlap():
    from corvane.report.plots import place_labels, require_matplotlib

    plt = require_matplotlib()
    fig, ax = plt.subplots(figsize=(6.4, 4.8), dpi=100)
    rng = np.random.default_rng(1)
    # a tight crowd of 20 points, as the top genes of a mean-variance plot are
    x, y = 1 + 0.05 * rng.random(20), 1 + 0.05 * rng.random(20)
    ax.scatter(x, y)
    ax.set_xlim(0, 2)
    ax.set_ylim(0, 2)
    names = [f"GENE-{k:02d}" for k in range(20)]
    texts = place_labels(ax, x, y, names)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in texts]
    frame = ax.get_window_extent(renderer)
    assert [t.get_text() for t in texts] == names
    for i, a in enumerate(boxes):
        assert frame.x0 <= a.x0 and a.x1 <= frame.x1 and frame.y0 <= a.y0 and a.y1 <= frame.y1
        assert not any(a.overlaps(b) for b in boxes[i + 1:]), names[i]
    plt.close(fig)


@pytest.mark.parametrize("n", [3, 9, 10, 40, 80])
def test_palette_is_distinct_and_never_grey(n):
    from matplotlib.colors import to_rgb

    from corvane.report.plots import NO_GROUP, palette

    colours = palette(n)
    assert len(colours) == n and len(set(colours)) == n and NO_GROUP not in colours
    rgb = np.array([to_rgb(c) for c in colours])
    assert np.all(rgb.max(axis=1) - rgb.min(axis=1) > 0.05)  # some hue, not a grey


def test_viewer_order_lines_stay_within_pieces():
    from corvane.report.plots import axis_names, pieces

    path = np.array([[0, 0], [0.1, 0], [0.2, 0.1], [5, 5], [5.1, 5], [0.3, 0.1]])
    assert pieces(path, 1.0).tolist() == [0, 3, 5, 6]
    assert pieces(path[:1], 1.0).tolist() == [0, 1]
    assert axis_names("X_umap") == ("UMAP1", "UMAP2")
    assert axis_names("X_pca") == ("PC1", "PC2")
    assert axis_names("X_draw") == ("draw1", "draw2")


class _Refs(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs: list[tuple[str, str, str]] = []
        self.tags: list[str] = []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        for k, v in attrs:
            if k in ("src", "href"):
                self.refs.append((tag, k, v))


def test_html_is_one_self_contained_file(run):
    _, out = run
    page = _Refs()
    page.feed((out / "report.html").read_text(encoding="utf-8"))
    assert "script" not in page.tags and "link" not in page.tags
    images = [v for t, k, v in page.refs if k == "src"]
    assert len(images) == 7 and all(v.startswith("data:image/png;base64,") for v in images)
    links = sorted(v for t, k, v in page.refs if k == "href")
    assert links == sorted([p.name for p in out.glob("*.tsv")] + ["analysis.h5ad"])
    assert page.tags.count("table") == 10  # the parameters and the nine tables


def _browser() -> str | None:
    return next((p for n in ("chromium", "chromium-browser", "google-chrome")
                 if (p := shutil.which(n))), None)


_CHECK = """<script>
window.addEventListener("load", () => {
  const bad = [...document.images].filter(i => !(i.complete && i.naturalWidth > 0));
  document.body.setAttribute("data-images", document.images.length + " " + bad.length);
});
</script></body>"""


def open_in_browser(page: pathlib.Path, tmp: pathlib.Path) -> tuple[str, str, np.ndarray]:
    """(DOM after load, console messages, screenshot) of ``page`` in headless Chromium. A
    copy of the page gets a script that records how many images decoded."""
    browser = _browser()
    assert browser is not None
    tmp.mkdir(exist_ok=True)
    checked = tmp / "checked.html"
    checked.write_text(page.read_text(encoding="utf-8").replace("</body>", _CHECK),
                       encoding="utf-8")
    # the browser runs without the sanitizer runtime the test process may have preloaded
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    flags = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             f"--user-data-dir={tmp / 'profile'}", "--virtual-time-budget=5000"]
    dom = subprocess.run(flags + ["--enable-logging=stderr", "--v=0", "--dump-dom",
                                  checked.as_uri()],
                         capture_output=True, text=True, timeout=120, env=env)
    # console messages and failed loads of the page itself (not Chromium's own chatter)
    console = "\n".join(line for line in dom.stderr.splitlines()
                        if "CONSOLE" in line or "Failed to load" in line
                        or "Uncaught" in line)
    shot = tmp / "shot.png"
    subprocess.run(flags + ["--window-size=1200,1600", f"--screenshot={shot}", page.as_uri()],
                   capture_output=True, timeout=120, env=env)
    return dom.stdout, console, mpl_image.imread(shot)


@pytest.mark.skipif(_browser() is None and not os.environ.get("CORVANE_REQUIRE_BROWSER"),
                    reason="no Chromium on this machine")
def test_html_renders_in_a_browser(run, tmp_path):
    assert _browser() is not None, "CI runs this test in Chromium; install it"
    _, out = run
    dom, console, shot = open_in_browser(out / "report.html", tmp_path)
    assert 'data-images="7 0"' in dom  # seven pictures, none broken
    assert console == ""
    assert "Per-group summaries" in dom and "<td" in dom
    assert shot.shape[0] >= 1000 and shot[..., :3].std() > 0.05  # text and tables drawn

    # the check sees a broken page: a missing picture and a script error
    broken = tmp_path / "broken.html"
    broken.write_text('<!DOCTYPE html><html><body><img src="missing.png">'
                      "<script>notDefined()</script></body></html>")
    dom, console, _ = open_in_browser(broken, tmp_path / "b")
    assert 'data-images="1 1"' in dom and "notDefined" in console
