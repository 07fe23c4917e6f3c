"""`corvane view` in a real browser: Debian's Chromium (software WebGL2) driven by Playwright,
against the real server on a loopback port, on the built-in dataset. What a person would do:
open the page, draw around a cluster, search a gene, hide a category from the legend, name a
selection and find it again after a restart. Pictures are checked on their pixels."""

from __future__ import annotations

import io
import os
import pathlib
import shutil
import urllib.parse

import numpy as np
import pytest

from corvane.report.datasets import synthetic

BROWSER = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    BROWSER is None and not os.environ.get("CORVANE_REQUIRE_BROWSER"),
    reason="no `chromium` on PATH (apt-get install chromium); CI installs it and runs these")

if os.environ.get("CORVANE_REQUIRE_BROWSER"):
    import playwright.sync_api as playwright_api
else:
    playwright_api = pytest.importorskip("playwright.sync_api",
                                         reason="needs playwright (the `test` extra)")
mpl_image = pytest.importorskip("matplotlib.image")

# software WebGL2: the page needs it, and the machines here have no GPU
CHROMIUM_FLAGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--no-sandbox",
                  "--disable-dev-shm-usage"]
VIEWPORT = {"width": 1280, "height": 800}


def launch(pw):
    assert BROWSER is not None, "CORVANE_REQUIRE_BROWSER is set: install chromium"
    # the browser runs without the sanitizer runtime the test process may have preloaded
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    return pw.chromium.launch(executable_path=BROWSER, headless=True, args=CHROMIUM_FLAGS,
                              env=env)


def serve(dataset, annotations, token=None):
    """The viewer's real server over ``dataset`` on a free loopback port, in a thread."""
    from corvane.view import ViewData, create_app, start

    app = create_app(ViewData.from_dataset(dataset), annotations=annotations, token=token)
    return start(app, token=token)


@pytest.fixture(scope="module")
def dataset():
    return synthetic()


@pytest.fixture(scope="module")
def server(dataset, tmp_path_factory):
    running = serve(dataset, tmp_path_factory.mktemp("view") / "annotations.tsv")
    yield running
    running.stop()


@pytest.fixture(scope="module")
def browser():
    # Playwright's driver (a Node.js program) and the browser run without the sanitizer
    # runtime the test process may have preloaded: they inherit the environment at start.
    saved = {k: os.environ.pop(k) for k in ("LD_PRELOAD", "PYTHONMALLOC") if k in os.environ}
    try:
        pw = playwright_api.sync_playwright().start()
    finally:
        os.environ.update(saved)
    try:
        b = launch(pw)
        yield b
        b.close()
    finally:
        pw.stop()


class Page:
    """A page of the viewer with what it logged: console errors, uncaught exceptions and
    every request's URL."""

    def __init__(self, browser, url, **context):
        self.context = browser.new_context(viewport=VIEWPORT, **context)
        self.page = self.context.new_page()
        self.errors: list[str] = []
        self.requests: list[str] = []
        self.responses = []
        self.page.on("console", lambda m: m.type == "error" and self.errors.append(m.text))
        self.page.on("pageerror", lambda e: self.errors.append(str(e)))
        self.page.on("request", lambda r: self.requests.append(r.url))
        self.page.on("response", self.responses.append)
        self.page.goto(url)
        self.page.wait_for_function("document.body.dataset.ready === '1'", timeout=60_000)
        self.settle()

    def settle(self):
        """Waits until no request is in flight and a frame has been drawn since."""
        self.page.wait_for_function("document.body.dataset.pending === '0'", timeout=60_000)
        self.page.evaluate("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")

    def js(self, expr, arg=None):
        return self.page.evaluate(expr, arg)

    def to_client(self, xy):
        return self.js("pts => pts.map(([x, y]) => corvaneView.toClient(x, y))",
                       np.asarray(xy, dtype=float).tolist())

    def plot_pixels(self):
        """The plot's pixels (RGB, 0-255) without its toolbar; the pointer moved away so that
        no hover ring shows."""
        self.page.mouse.move(1, 1)
        self.settle()
        toolbar = "document.getElementById('toolbar').style.visibility"
        self.js(f"{toolbar} = 'hidden'")
        png = self.page.locator("#plot").screenshot()
        self.js(f"{toolbar} = ''")
        return (mpl_image.imread(io.BytesIO(png), format="png")[..., :3] * 255).round()

    def close(self):
        self.context.close()


def near(pixels, hex_color, tol=12):
    """How many pixels have the colour ``hex_color`` (within ``tol`` per channel)."""
    rgb = np.array([int(hex_color[i:i + 2], 16) for i in (1, 3, 5)], dtype=float)
    return int((np.abs(pixels - rgb).max(axis=-1) <= tol).sum())


def cluster_polygon(dataset, label, grow=0.06):
    """The convex hull of a planted cluster's cells in the embedding, grown a little around
    its centre so that the cells on the hull fall inside."""
    from scipy.spatial import ConvexHull

    xy = dataset.obsm["X_embedding"][np.asarray(dataset.obs["cluster"] == label)]
    hull = xy[ConvexHull(xy).vertices]
    centre = xy.mean(axis=0)
    return centre + (hull - centre) * (1 + grow)


def drag(page, points, steps=4, close=True):
    """Presses the mouse at the first point, moves through the others (and back to the first
    when ``close``) and releases."""
    m = page.page.mouse
    m.move(*points[0])
    m.down()
    for p in points[1:] + (points[:1] if close else []):
        m.move(*p, steps=steps)
    m.up()


def meta_column(dataset, name):
    c = dataset.obs[name]
    return list(c.cat.categories), np.bincount(c.cat.codes, minlength=len(c.cat.categories))


def test_page_loads_and_stays_on_this_machine(browser, server, dataset):
    p = Page(browser, server.url)
    try:
        assert p.errors == []
        hosts = {urllib.parse.urlsplit(u).hostname for u in p.requests
                 if not u.startswith(("data:", "blob:"))}
        assert hosts == {"127.0.0.1"}
        # the first paint: the page's files, meta, one embedding and one column, in binary
        sizes = {urllib.parse.urlsplit(r.url).path: len(r.body()) for r in p.responses
                 if r.ok and "/api/" in r.url}
        n = dataset.shape[0]
        assert sizes["/api/embedding/X_embedding"] == 8 * n
        assert sizes["/api/column/cluster"] == n
        # every cluster is drawn in its legend colour
        levels, counts = meta_column(dataset, "cluster")
        colors = p.js("corvaneView.state.column.colors")
        pixels = p.plot_pixels()
        assert all(near(pixels, c) > 50 for c in colors)
        legend = p.page.locator("ul.legend li").all_inner_texts()
        assert [t.split() for t in legend] == [[lv, f"{c:,}"] for lv, c in zip(levels, counts)]
        # the canvas's backing store follows the device pixel ratio
        assert p.js("corvaneView.scatter.canvas.width") == round(
            p.js("corvaneView.scatter.canvas.clientWidth"))
    finally:
        p.close()
    hi = Page(browser, server.url, device_scale_factor=2)
    try:
        assert hi.js("corvaneView.scatter.canvas.width") == 2 * round(
            hi.js("corvaneView.scatter.canvas.clientWidth"))
        assert hi.errors == []
    finally:
        hi.close()


def test_with_a_token_every_request_carries_it(browser, dataset, tmp_path):
    running = serve(dataset, tmp_path / "annotations.tsv", token="s3cr3t-t0ken")
    try:
        assert running.url.endswith("?token=s3cr3t-t0ken")
        p = Page(browser, running.url)
        sent = []
        p.page.on("request", lambda r: sent.append((r.url, r.headers.get("x-corvane-token"))))
        p.page.fill("#gene-search", "c1-mk01")
        p.page.press("#gene-search", "Enter")
        p.page.locator(".legend-head .gene-name", has_text="c1-mk01").wait_for()
        p.settle()
        assert p.errors == []
        api = [(u, t) for u, t in sent if "/api/" in u]
        assert api and all(t == "s3cr3t-t0ken" for _, t in api)
        # the files the browser loads itself (modules, style sheet) carry it in the URL
        static = [u for u in p.requests if "/static/" in u]
        assert len(static) >= 8 and all("token=s3cr3t-t0ken" in u for u in static)
        assert "token=s3cr3t-t0ken" in p.page.get_attribute("#annotations-link", "href")
        p.close()
    finally:
        running.stop()


def test_pan_and_zoom_move_the_view(browser, server):
    p = Page(browser, server.url)
    try:
        p.page.click("[data-tool=pan]")
        box = p.page.locator("#overlay").bounding_box()
        x, y = box["x"] + 300, box["y"] + 200
        view = "corvaneView.scatter.view"
        before = p.js(f"({{...{view}}})")
        size = p.js("corvaneView.scatter.pointSize()")
        # the wheel zooms about the pointer: the data point under it stays under it
        under = p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [300, 200])
        p.page.mouse.move(x, y)
        p.page.mouse.wheel(0, -300)
        p.settle()
        after = p.js(f"({{...{view}}})")
        assert after["k"] > 1.5 * before["k"]
        np.testing.assert_allclose(
            p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [300, 200]), under, atol=1e-4)
        assert size < p.js("corvaneView.scatter.pointSize()")  # points grow with the zoom
        # a drag carries the cells with the pointer
        grabbed = p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [300, 200])
        drag(p, [(x, y), (x + 120, y - 80)], close=False)
        p.settle()
        assert p.js(f"{view}.k") == after["k"]
        np.testing.assert_allclose(
            p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [420, 120]), grabbed, atol=1e-4)
        p.page.click("#fit")
        p.settle()
        assert p.js(f"({{...{view}}})") == before
        assert p.errors == []
    finally:
        p.close()


def test_two_finger_pinch_zooms_about_its_centre(browser, server):
    p = Page(browser, server.url, has_touch=True)
    try:
        box = p.page.locator("#overlay").bounding_box()
        cdp = p.context.new_cdp_session(p.page)
        x, y = box["x"] + 320, box["y"] + 260

        def touch(kind, spread):
            points = [] if kind == "touchEnd" else [
                {"x": x - spread, "y": y, "id": 1}, {"x": x + spread, "y": y, "id": 2}]
            cdp.send("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

        k = p.js("corvaneView.scatter.view.k")
        under = p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [320, 260])
        touch("touchStart", 40)
        for spread in range(45, 125, 5):
            touch("touchMove", spread)
        touch("touchEnd", 0)
        p.settle()
        assert p.js("corvaneView.scatter.view.k") == pytest.approx(3 * k, rel=0.05)
        np.testing.assert_allclose(
            p.js("([x, y]) => corvaneView.scatter.toData(x, y)", [320, 260]), under, atol=0.05)
        assert p.js("corvaneView.state.nA") == 0  # a pinch is no lasso
        assert p.errors == []
    finally:
        p.close()


def test_markers_of_the_column(browser, server, dataset):
    levels, counts = meta_column(dataset, "cluster")
    p = Page(browser, server.url)
    try:
        p.page.click("#markers-go")
        groups = p.page.locator(".marker-group")
        groups.first.wait_for()
        assert groups.count() == len(levels)
        for i, level in enumerate(levels):
            g = groups.nth(i)
            assert g.locator("b").inner_text() == level
            assert f"{counts[i]:,} cells" in g.inner_text()
            chips = g.locator(".chip").all_inner_texts()
            assert len(chips) == 10 and all(c.startswith(f"{level}-mk") for c in chips[:5])
        groups.nth(2).locator(".chip").first.click()
        p.page.locator(".legend-head .gene-name", has_text=f"{levels[2]}-mk").wait_for()
        assert p.errors == []
    finally:
        p.close()


def test_more_than_255_levels_and_a_second_embedding(browser, dataset, tmp_path):
    """Two-byte codes: cluster c3 is all one level past 255, some cells have no label; and an
    embedding of three columns beside the first."""
    import copy

    import pandas as pd

    rng = np.random.default_rng(1)
    n = dataset.shape[0]
    in_c3 = np.asarray(dataset.obs["cluster"] == "c3")
    codes = rng.integers(0, 290, size=n)
    codes[in_c3] = 290
    codes[~in_c3 & (rng.random(n) < 0.2)] = -1
    fine = pd.Categorical.from_codes(codes, categories=[f"L{i:03d}" for i in range(300)])
    wide = copy.copy(dataset)
    wide.obs = dataset.obs.assign(fine=fine)
    emb = dataset.obsm["X_embedding"]
    wide.obsm = {**dataset.obsm, "X_pca": np.column_stack([-emb[:, 0], emb[:, 1], emb[:, 0]])}
    running = serve(wide, tmp_path / "annotations.tsv")
    try:
        p = Page(browser, running.url)
        p.page.select_option("#column", "fine")
        p.page.locator(".legend-head", has_text="fine").wait_for()
        p.settle()
        assert p.js("corvaneView.state.codes.constructor.name") == "Uint16Array"
        items = p.page.locator("ul.legend li")
        texts = [" ".join(t.split()) for t in items.all_inner_texts()]
        used = np.bincount(codes[codes >= 0], minlength=300)
        assert len(texts) == 301  # every level and the cells without one
        assert f"L290 {in_c3.sum():,}" in texts and f"(no label) {(codes < 0).sum():,}" in texts
        assert f"L000 {used[0]:,}" in texts
        # ctrl-click selects the level's cells; a click hides them
        entry = p.page.locator("ul.legend li[data-code='290']")
        entry.click(modifiers=["Control"])
        p.page.wait_for_function(f"corvaneView.state.nA === {in_c3.sum()}")
        p.page.click("#clear-a")
        before = p.plot_pixels()
        entry.click()
        after = p.plot_pixels()
        centre = p.to_client([dataset.obsm["X_embedding"][in_c3].mean(axis=0)])[0]
        box = p.page.locator("#plot").bounding_box()
        cx, cy = int(centre[0] - box["x"]), int(centre[1] - box["y"])
        region = (slice(cy - 25, cy + 25), slice(cx - 25, cx + 25))
        assert (before[region] < 250).any(axis=-1).mean() > 0.3
        assert (after[region] == 255).all()  # the level's cells are gone, nothing else there
        p.page.locator("ul.legend li[data-code='-1']").click()
        assert (p.plot_pixels() < 250).any(axis=-1).sum() < (after < 250).any(axis=-1).sum()

        # a second embedding: the selector offers both, the first two columns are drawn
        options = p.page.locator("#embedding option").all_inner_texts()
        assert options == ["X_embedding", "X_pca (3 dims, first 2)"]
        p.page.select_option("#embedding", "X_pca")
        p.page.wait_for_function("corvaneView.state.embedding === 'X_pca'")
        p.settle()
        xs = np.array(p.js("Array.from(corvaneView.state.xy.filter((_, i) => i % 2 === 0))"))
        np.testing.assert_array_equal(np.sort(xs), np.sort((-emb[:, 0]).astype(np.float32)))
        assert p.errors == []
        p.close()
    finally:
        running.stop()


def test_hover_names_the_cell_under_the_pointer(browser, server, dataset):
    xy = dataset.obsm["X_embedding"]
    # the most isolated cell, so that the one under the pointer is unambiguous
    d2 = ((xy[:, None, :] - xy[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    i = int(d2.min(axis=1).argmax())
    p = Page(browser, server.url)
    try:
        (x, y), = p.to_client([xy[i]])
        p.page.mouse.move(x + 1, y + 1)
        tip = p.page.locator("#tooltip")
        tip.get_by_text(dataset.cell_names[i]).wait_for(timeout=10_000)
        assert f"cluster: {dataset.obs['cluster'].iloc[i]}" in tip.inner_text()
        p.page.mouse.move(1, 1)
        tip.wait_for(state="hidden")
        assert p.errors == []
    finally:
        p.close()


@pytest.mark.parametrize("k", [2, 5])
def test_lasso_around_a_cluster_ranks_its_markers_first(browser, server, dataset, k):
    levels, counts = meta_column(dataset, "cluster")
    p = Page(browser, server.url)
    try:
        p.page.click("[data-tool=lasso]")
        drag(p, p.to_client(cluster_polygon(dataset, f"c{k}")))
        p.page.locator("table.results tbody tr").first.wait_for()
        p.settle()
        assert p.js("corvaneView.state.nA") == counts[k]
        genes = p.page.locator("table.results td.gene").all_inner_texts()
        assert len(genes) == 50
        assert all(g.startswith(f"c{k}-mk") for g in genes[:10]), genes[:10]
        info = p.page.locator("#results-info").inner_text()
        assert f"{counts[k]:,}" in info and "per group" in info  # the subsample cap is shown
        # the README's picture: CORVANE_VIEW_SCREENSHOT=docs/view.png pytest -k lasso
        if k == 2 and (shot := os.environ.get("CORVANE_VIEW_SCREENSHOT")):
            p.page.mouse.move(*p.to_client([dataset.obsm["X_embedding"][0]])[0])
            p.page.locator("#tooltip b").wait_for()
            p.page.screenshot(path=shot)

        # the table downloads as TSV, built in the page
        with p.page.expect_download() as dl:
            p.page.click("#download-tsv")
        rows = [r.split("\t") for r in pathlib.Path(dl.value.path()).read_text().splitlines()]
        assert rows[0] == ["name", "id", "mean_a", "mean_b", "diff", "frac_a", "frac_b"]
        assert [r[0] for r in rows[1:]] == genes
        diffs = [float(r[4]) for r in rows[1:]]
        assert diffs == sorted(diffs, reverse=True)

        # a fewer rows on request; then a box around another cluster becomes B: A vs B
        p.page.fill("#top", "12")
        p.page.press("#top", "Enter")
        p.page.wait_for_function("document.querySelectorAll('table.results tbody tr').length === 12")
        j = (k + 1) % len(levels)
        box = cluster_polygon(dataset, f"c{j}")
        p.page.click("[data-tool=box]")
        p.page.click("[data-target='2']")
        (x0, y0), (x1, y1) = p.to_client([box.min(axis=0), box.max(axis=0)])
        drag(p, [(x0, y0), (x1, y1)], steps=8, close=False)
        # the cells in the box, from the coordinates as the page holds them (float32)
        ax, ay, bx, by = p.js("""([a, b]) => {
            const r = corvaneView.scatter.canvas.getBoundingClientRect();
            return [...corvaneView.scatter.toData(a[0] - r.left, a[1] - r.top),
                    ...corvaneView.scatter.toData(b[0] - r.left, b[1] - r.top)];
        }""", [[x0, y0], [x1, y1]])
        bx0, bx1, by0, by1 = min(ax, bx), max(ax, bx), min(ay, by), max(ay, by)
        xy = dataset.obsm["X_embedding"].astype(np.float32).astype(float)
        in_box = int(((xy[:, 0] >= bx0) & (xy[:, 0] <= bx1) & (xy[:, 1] >= by0)
                      & (xy[:, 1] <= by1)).sum())
        assert in_box >= counts[j]
        p.page.wait_for_function(f"corvaneView.state.results?.n_b === {in_box}")
        p.settle()
        assert p.page.locator("#against").inner_text() == "A vs B"
        genes = p.page.locator("table.results td.gene").all_inner_texts()
        assert all(g.startswith(f"c{k}-mk") for g in genes[:8]), genes
        p.page.click("[data-side=b]")  # the other side of the comparison: B's markers
        p.page.wait_for_function(f"document.querySelector('table.results td.gene').textContent.startsWith('c{j}-')")
        genes_b = p.page.locator("table.results td.gene").all_inner_texts()
        assert all(g.startswith(f"c{j}-mk") for g in genes_b[:8]), genes_b
        p.page.click("[data-side=a]")

        # a click on a row colours the cells by that gene
        p.page.locator("table.results td.gene").first.click()
        p.page.locator(".legend-head .gene-name", has_text=genes[0]).wait_for()
        assert p.errors == []
    finally:
        p.close()


def test_gene_search_recolours_the_cells(browser, server, dataset):
    p = Page(browser, server.url)
    try:
        colors = p.js("corvaneView.state.column.colors")
        before = p.plot_pixels()
        p.page.fill("#gene-search", "c3-mk0")
        p.page.locator("#gene-list li").first.wait_for()
        listed = p.page.locator("#gene-list li").all_inner_texts()
        assert listed and all(t.startswith("c3-mk0") for t in listed)
        p.page.fill("#gene-search", "c3-mk00")
        p.page.locator("#gene-list li", has_text="c3-mk00").wait_for()
        with p.page.expect_response(lambda r: "/api/gene/" in r.url) as resp:
            p.page.press("#gene-search", "Enter")
        gene = resp.value
        assert gene.ok and len(gene.body()) == dataset.shape[0]  # one byte per cell
        p.page.locator(".ramp-scale .max").wait_for()
        top = float(gene.headers["x-corvane-max"])
        assert p.page.locator(".ramp-scale .max").inner_text() == f"max {top:.3f}"
        after = p.plot_pixels()
        # the categorical colours are gone; cells that do not express the gene are grey,
        # the others on the scale, and the planted cluster c3 holds most of the colour
        assert all(near(before, c) > 50 for c in colors)
        assert all(near(after, c, tol=4) < 5 for c in colors)
        assert near(after, "#dcdcdc", tol=4) > 500
        dark = after.max(axis=-1) < 150  # the upper half of the scale
        ys, xs = np.nonzero(dark)
        cx, cy = p.to_client([dataset.obsm["X_embedding"][np.asarray(dataset.obs["cluster"] == "c3")].mean(0)])[0]
        box = p.page.locator("#plot").bounding_box()
        r = np.hypot(xs - (cx - box["x"]), ys - (cy - box["y"]))
        assert (r < 120).mean() > 0.8

        # an unknown gene: the server's message is shown in the page
        p.page.fill("#gene-search", "no-such-gene")
        p.page.press("#gene-search", "Enter")
        err = p.page.locator("#errors .error")
        err.wait_for()
        assert "no-such-gene" in err.inner_text()
    finally:
        p.close()


def test_legend_click_hides_and_shows_a_category(browser, server, dataset):
    p = Page(browser, server.url)
    try:
        colors = p.js("corvaneView.state.column.colors")
        item = p.page.locator("ul.legend li[data-code='1']")
        item.click()
        p.settle()
        hidden = p.plot_pixels()
        assert near(hidden, colors[1]) == 0
        assert all(near(hidden, c) > 50 for i, c in enumerate(colors) if i != 1)
        assert "off" in item.get_attribute("class")
        # hidden cells cannot be hovered or selected
        p.page.click("[data-tool=lasso]")
        drag(p, p.to_client(cluster_polygon(dataset, "c1")))
        p.settle()
        assert p.js("corvaneView.state.nA") == 0
        item.click()
        p.settle()
        assert near(p.plot_pixels(), colors[1]) > 50
        assert p.errors == []

        # the same category as A and as B: the server refuses, the page says why
        item.click(modifiers=["Control"])
        p.page.click("[data-target='2']")
        item.click(modifiers=["Control"])
        p.page.locator("#results .error-text").wait_for()
        message = p.page.locator("#errors .error").first.inner_text()
        assert message.strip() and p.page.locator("#results").inner_text() in message
    finally:
        p.close()


def test_an_annotation_survives_a_restart(browser, dataset, tmp_path):
    sidecar = tmp_path / "annotations.tsv"
    levels, counts = meta_column(dataset, "cluster")
    running = serve(dataset, sidecar)
    try:
        p = Page(browser, running.url)
        # ctrl-click on a legend entry selects its cells
        p.page.locator("ul.legend li[data-code='4']").click(modifiers=["Control"])
        p.page.wait_for_function(f"corvaneView.state.nA === {counts[4]}")
        p.page.fill("#annotate-column", "celltype")
        p.page.fill("#annotate-label", "my T cells")
        p.page.click("#annotate-go")
        p.page.locator(".notice", has_text="my T cells").wait_for()
        p.settle()
        assert p.page.locator("#column").input_value() == "celltype"
        assert p.errors == []
        p.close()
    finally:
        running.stop()
    assert sidecar.exists()

    running = serve(dataset, sidecar)
    try:
        p = Page(browser, running.url)
        p.page.select_option("#column", "celltype")
        p.page.locator(".legend-head", has_text="celltype").wait_for()
        p.settle()
        legend = p.page.locator("ul.legend li").all_inner_texts()
        rest = dataset.shape[0] - counts[4]
        texts = [" ".join(t.split()) for t in legend]
        assert f"my T cells {counts[4]:,}" in texts
        assert f"(no label) {rest:,}" in texts
        href = p.page.get_attribute("#annotations-link", "href")
        with p.page.expect_download() as dl:
            p.page.click("#annotations-link")
        body = pathlib.Path(dl.value.path()).read_text()
        assert href.endswith("api/annotations.tsv") and "my T cells" in body
        assert p.errors == []
        p.close()
    finally:
        running.stop()
