"""The Python examples of the README and of docs/ run, and say what they print; the README's
links lead to files.

Each page's ```python blocks run in order in one namespace, as a reader would paste them. A
line whose comment is ``# True`` must be true, and one whose comment is a literal list or
``array([...])`` must give those values, so a changed function or a changed result shows here
rather than in a reader's session.
"""

from __future__ import annotations

import ast
import pathlib
import re
import warnings

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = ["README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# a comment stating the value of the line's expression
CLAIM = re.compile(r"^(?P<code>\S.*?)\s+#\s*(?:[\w ]+:\s*)?"
                   r"(?P<claim>True|\[[-\d, ]*\]|array\(\[[-\d, ]*\]\))\s*$")


def blocks(page: str) -> list[str]:
    return BLOCK.findall((ROOT / page).read_text())


def with_checks(source: str) -> str:
    """The block with every stated value turned into an assertion."""
    lines = []
    for line in source.splitlines():
        m = CLAIM.match(line)
        if m:
            claim = m["claim"]
            if claim == "True":
                line = f"assert bool({m['code']}), {m['code']!r}"
            else:
                want = claim.removeprefix("array(").removesuffix(")")
                line = (f"assert np.array_equal(np.asarray({m['code']}), {want}), "
                        f"({m['code']!r}, {m['code']})")
        lines.append(line)
    return "\n".join(lines)


def test_claims_are_found():
    # the checks above must see the claims the pages make, or they check nothing
    kernels = "\n".join(blocks("docs/kernels.md"))
    checked = with_checks(kernels)
    assert checked.count("assert ") == kernels.count("# True") + kernels.count("# array([")
    assert ast.parse(checked)
    tutorial = with_checks(blocks("docs/python.md")[0])
    assert "assert np.array_equal(np.asarray(hv.genes[:5]), [16, 5, 17, 3, 15])" in tutorial


def big_h5ad(folder: pathlib.Path) -> dict[str, object]:
    """The file and the AnnData that the streaming page's example reads."""
    import anndata
    import pandas as pd

    from corvane.report import datasets

    d = datasets.synthetic(3000, 400, n_clusters=3, seed=1)
    cluster = d.obs["cluster"].cat.rename_categories(["B", "NK", "T"])
    adata = anndata.AnnData(d.X, obs=pd.DataFrame({"cluster": cluster.to_numpy()},
                                                  index=[f"c{i}" for i in range(d.X.shape[0])]))
    adata.write_h5ad(folder / "big.h5ad")
    return {"adata": adata}


def python_tutorial(folder: pathlib.Path) -> dict[str, object]:
    """The names the dask page's example takes from the Python API page's tutorial."""
    namespace: dict[str, object] = {}
    exec(blocks("docs/python.md")[0], namespace)
    return namespace


SETUP = {"docs/streaming.md": big_h5ad, "docs/dask.md": python_tutorial}
# pages whose examples fit a map (UMAP's compilation takes tens of seconds)
SLOW = {"docs/scanpy.md"}


@pytest.mark.parametrize("page", [
    pytest.param(p, marks=[pytest.mark.slow] if p in SLOW else [])
    for p in PAGES if blocks(p)
])
def test_examples_run(page, tmp_path, monkeypatch, capsys):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"np": np}
    namespace.update(SETUP[page](tmp_path) if page in SETUP else {})
    for i, source in enumerate(blocks(page)):
        code = compile(with_checks(source), f"{page}, example {i + 1}", "exec")
        # the examples call scanpy and its plots, whose own deprecation notes are not ours
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exec(code, namespace)
    plt.close("all")


def test_readme_links_lead_to_files():
    # the README is read on the repository's web view, where no build checks its links
    readme = (ROOT / "README.md").read_text()
    targets = [t for t in re.findall(r"\]\(([^)\s]+)\)", readme) if "://" not in t]
    assert "docs/api.md" in targets
    for target in targets:
        path = target.split("#")[0]
        assert (ROOT / path).is_file(), target
