"""The package is typed: py.typed ships with it, the extension's stub matches the built
module, and mypy --strict accepts the package's own code."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import pathlib
import subprocess
import sys
import tempfile

import pytest

import _accel
import corvane

pytestmark = pytest.mark.slow  # mypy over the package

ROOT = pathlib.Path(__file__).resolve().parents[1]
pytest.importorskip("mypy")


def _mypy(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    # A cache outside the work tree keeps repeated runs fast without leaving files behind.
    cache = pathlib.Path(tempfile.gettempdir()) / "corvane-mypy-cache"
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(cache), *args],
                          cwd=cwd, capture_output=True, text=True, timeout=600)


def test_installed_package_is_marked_typed():
    assert pathlib.Path(corvane.__file__).with_name("py.typed").is_file()


def test_stub_agrees_with_the_built_module():
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_accel"],
                         cwd=pathlib.Path(_accel.__file__).parent.parent, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


@pytest.mark.skipif(importlib.util.find_spec("dask") is None
                    or importlib.util.find_spec("anndata") is None,
                    reason="the package's annotations refer to dask and anndata")
def test_mypy_strict_on_the_package():
    out = _mypy("--strict", "python/corvane", cwd=ROOT)
    assert out.returncode == 0, out.stdout + out.stderr


def test_results_are_typed_for_callers(tmp_path):
    (tmp_path / "use.py").write_text(
        "import numpy as np\n"
        "import numpy.typing as npt\n"
        "import scipy.sparse as sp\n"
        "import corvane\n"
        "X = sp.random(10, 5, density=0.5, format='csc')\n"
        "mean: npt.NDArray[np.float64] = corvane.gene_stats(X).mean\n"
        "order: npt.NDArray[np.int64] = corvane.cell_order(np.zeros(10, int))\n"
        "n: int = corvane.compare_groups(X, [0], [1]).n_a\n"
        "bad: str = corvane.gene_stats(X).nnz\n")
    out = _mypy("--strict", "use.py", cwd=tmp_path)
    # exactly the one deliberate error: the annotations reach a caller's type checker
    assert out.returncode == 1 and "use.py:9: error" in out.stdout and "Found 1 error" in out.stdout, \
        out.stdout + out.stderr


def test_users_type_checker_finds_the_extension_stub(tmp_path):
    # outside the repository's own configuration (no mypy_path): the installed stub package
    (tmp_path / "use.py").write_text(
        "import _accel\n"
        "n: int = _accel.max_threads()\n"
        "bad: str = _accel.max_threads()\n")
    out = _mypy("--strict", "use.py", cwd=tmp_path)
    assert "Cannot find implementation or library stub" not in out.stdout, out.stdout
    assert out.returncode == 1 and "use.py:3: error" in out.stdout and "Found 1 error" in out.stdout, \
        out.stdout + out.stderr


def test_one_version_and_the_license_ship_in_the_metadata():
    meta = importlib.metadata.metadata("corvane")
    assert importlib.metadata.version("corvane") == corvane.__version__
    assert meta["License-Expression"] == "BSD-3-Clause"
    files = importlib.metadata.files("corvane") or []
    licence = [f for f in files if f.name == "LICENSE"]
    assert licence and "Copyright (c) 2026, the corvane developers" in licence[0].read_text()


def test_scanpy_shaped_namespaces_are_typed_without_an_import(tmp_path):
    # corvane.pp / tl / get resolve without `import corvane.tl`, and their Literals reach
    # the caller: a misspelt method or flavour is a type error
    (tmp_path / "use.py").write_text(
        "import anndata\n"
        "import corvane\n"
        "a = anndata.AnnData()\n"
        "corvane.tl.rank_genes_groups(a, 'g', method='wilcoxon')\n"
        "corvane.pp.highly_variable_genes(a, flavor='seurat_v3')\n"
        "table = corvane.get.rank_genes_groups_df(a, None, pval_cutoff=0.05)\n"
        "corvane.tl.rank_genes_groups(a, 'g', method='wilcoxn')\n"
        "corvane.pp.highly_variable_genes(a, flavor='seurat_v4')\n")
    out = _mypy("--strict", "use.py", cwd=tmp_path)
    assert out.returncode == 1 and "Found 2 errors" in out.stdout, out.stdout + out.stderr
    assert "use.py:7: error" in out.stdout and "use.py:8: error" in out.stdout, out.stdout
