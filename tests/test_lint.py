"""The Python code passes ruff (pyflakes, pycodestyle, import order) as configured in
pyproject.toml, and the C++ is laid out as .clang-format says."""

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


def _tool(name: str) -> str:
    beside = pathlib.Path(sys.executable).parent / name  # the test environment's own
    found = str(beside) if beside.exists() else shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed (pip install '.[test]')")
    return found


def test_cpp_is_formatted():
    files = subprocess.run(["git", "ls-files", "src/*.cpp", "src/*.hpp", "src/*.h",
                            "tests/native/*.cpp"], cwd=ROOT, capture_output=True, text=True)
    if files.returncode != 0:
        pytest.skip("not a git checkout")
    r = subprocess.run([_tool("clang-format"), "--dry-run", "--Werror", *files.stdout.split()],
                       cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[:4000]
