"""Main-thread script time of the viewer's page per pan/zoom frame, in headless Chromium, at a
million cells (synthetic coordinates in a dozen blobs, a categorical column, a small matrix).

Software WebGL (SwiftShader) makes frame times meaningless here: the rasterisation of a
million points runs on the CPU. What carries over to a real GPU is the script time on the
page's main thread, read from the DevTools protocol (``Performance.getMetrics``,
``ScriptDuration``) around a series of drags and wheel zooms, divided by the frames drawn.
Also printed: the bytes of the first paint, and the page's one-off JS costs at that size
(the hover grid, a lasso over a quarter of the cells, the bitset).

    python benchmarks/view_frame_time.py [--cells 1000000] [--steps 60]

Needs the `view` extra, playwright and Debian's chromium.
"""

from __future__ import annotations

import argparse
import os
import shutil
import time

import numpy as np
import pandas as pd
import scipy.sparse as sp

from corvane.report.readers import from_matrix
from corvane.view import ViewData, create_app, start

FLAGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--no-sandbox",
         "--disable-dev-shm-usage"]


def dataset(n_cells: int, n_genes: int = 50, k: int = 12, seed: int = 0):
    rng = np.random.default_rng(seed)
    cluster = rng.integers(k, size=n_cells)
    centre = rng.normal(scale=10.0, size=(k, 2))
    xy = centre[cluster] + rng.normal(size=(n_cells, 2))
    X = sp.random(n_cells, n_genes, density=0.1, format="csr", dtype=np.float32, rng=rng)
    X.data = np.ceil(X.data * 5)
    obs = pd.DataFrame({"cluster": pd.Categorical.from_codes(
        cluster, categories=[f"c{i}" for i in range(k)])})
    return from_matrix(X, obs=obs, obsm={"X_umap": xy}, source=f"{n_cells:,} synthetic cells",
                       default_groups="cluster", default_embedding="X_umap")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--steps", type=int, default=60, help="pan moves and wheel zooms, each")
    args = ap.parse_args()
    from playwright.sync_api import sync_playwright

    browser_path = shutil.which("chromium")
    if browser_path is None:
        raise SystemExit("needs Debian's chromium (apt-get install chromium)")
    t0 = time.perf_counter()
    running = start(create_app(ViewData.from_dataset(dataset(args.cells))))
    print(f"{args.cells:,} cells; server ready in {time.perf_counter() - t0:.1f} s; "
          f"load average {os.getloadavg()[0]:.2f}")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        with sync_playwright() as pw:
            browser = pw.chromium.launch(executable_path=browser_path, headless=True,
                                         args=FLAGS, env=env)
            page = browser.new_page(viewport={"width": 1280, "height": 800})
            received: list[int] = []
            page.on("requestfinished", lambda r: received.append(r.sizes()["responseBodySize"]))
            t0 = time.perf_counter()
            page.goto(running.url)
            page.wait_for_function("document.body.dataset.ready === '1'", timeout=600_000)
            print(f"first paint: {time.perf_counter() - t0:.1f} s (software rendering), "
                  f"{sum(received):,} bytes received ({sum(received) / args.cells:.1f} per cell)")

            once = page.evaluate("""async () => {
                const v = corvaneView, s = v.state, t = () => performance.now();
                const xy = s.xy;
                let a = t();
                const g = new (s.grid.constructor)(xy);
                const grid = t() - a;
                const b = v.scatter.bounds, cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
                const poly = [];
                for (let i = 0; i < 200; i++) {  // a wobbly circle of 200 vertices
                    const r = (0.25 + 0.03 * Math.sin(7 * i)) * (b.x1 - b.x0);
                    const u = (i * Math.PI) / 100;
                    poly.push(cx + r * Math.cos(u), cy + r * Math.sin(u));
                }
                a = t();
                v.select({ poly: Float64Array.from(poly) });
                const lasso = t() - a;
                return { grid, lasso, selected: s.nA };
            }""")
            print(f"one-off JS at {args.cells:,} cells: hover grid {once['grid']:.0f} ms; lasso "
                  f"of 200 vertices selecting {once['selected']:,} cells (flags, counts, "
                  f"upload) {once['lasso']:.0f} ms")
            page.wait_for_function("document.body.dataset.pending === '0'", timeout=600_000)

            cdp = page.context.new_cdp_session(page)
            cdp.send("Performance.enable")
            box = page.locator("#overlay").bounding_box()
            x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
            page.click("[data-tool=pan]")

            def measure(label, gesture):
                frames0 = page.evaluate("corvaneView.scatter.frames")
                m0 = {m["name"]: m["value"] for m in cdp.send("Performance.getMetrics")["metrics"]}
                t0 = time.perf_counter()
                gesture()
                wall = time.perf_counter() - t0
                m1 = {m["name"]: m["value"] for m in cdp.send("Performance.getMetrics")["metrics"]}
                frames = page.evaluate("corvaneView.scatter.frames") - frames0
                script = (m1["ScriptDuration"] - m0["ScriptDuration"]) * 1000
                task = (m1["TaskDuration"] - m0["TaskDuration"]) * 1000
                print(f"{label}: {frames} frames in {wall:.1f} s; main-thread script "
                      f"{script / max(frames, 1):.2f} ms per frame (all main-thread tasks "
                      f"{task / max(frames, 1):.1f} ms per frame)")

            def pan():
                page.mouse.move(x, y)
                page.mouse.down()
                for i in range(args.steps):
                    page.mouse.move(x + 150 * np.sin(i / 9), y + 100 * np.cos(i / 7))
                page.mouse.up()

            def zoom():
                page.mouse.move(x + 40, y - 30)
                for i in range(args.steps):
                    page.mouse.wheel(0, -60 if (i // 15) % 2 == 0 else 60)

            measure("pan (drag)", pan)
            measure("zoom (wheel)", zoom)
            browser.close()
    finally:
        running.stop()


if __name__ == "__main__":
    main()
