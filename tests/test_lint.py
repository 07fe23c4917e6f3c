"""The Python code passes ruff (pyflakes, pycodestyle, import order) as configured in
pyproject.toml."""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.slow  # a lint run over the tree

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_ruff_is_clean():
    beside = pathlib.Path(sys.executable).parent / "ruff"  # the test environment's own
    ruff = str(beside) if beside.exists() else shutil.which("ruff")
    if ruff is None:
        pytest.skip("ruff is not installed (pip install '.[test]')")
    r = subprocess.run([ruff, "check", "python", "tests", "benchmarks"], cwd=ROOT,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
