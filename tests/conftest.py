"""Shared test settings: hypothesis profiles, exhaustive runs and native drivers."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# Generated cases are reproducible (derandomized, no example database) and bounded, so a CI run
# takes a predictable time. CORVANE_HYPOTHESIS_PROFILE=deep runs thousands per test; under the
# sanitizer build (CORVANE_SANITIZED=1) every call is several times slower, so fewer are run.
_common = dict(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile("ci", max_examples=80, **_common)
settings.register_profile("sanitized", max_examples=25, **_common)
settings.register_profile("deep", max_examples=3000, **_common)
SANITIZED = os.environ.get("CORVANE_SANITIZED") == "1"
settings.load_profile(
    os.environ.get("CORVANE_HYPOTHESIS_PROFILE") or ("sanitized" if SANITIZED else "ci"))

# Exhaustive checks run once per CI run (in the normal build; the sanitizer build would take
# hours) or when asked for with CORVANE_EXHAUSTIVE=1.
RUN_EXHAUSTIVE = not SANITIZED and os.environ.get("CORVANE_EXHAUSTIVE") == "1"


def native_env() -> dict[str, str]:
    """The environment for a native driver: the sanitizer run preloads its runtime into the
    interpreter, while a driver links its own."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def build_native_check(directory: Path, driver: str, *sources: str) -> Path:
    """Builds tests/native/DRIVER with the kernel SOURCES (paths under src/) into DIRECTORY, as
    the project builds its kernels (under the sanitizers in a sanitized run); returns the
    executable."""
    root = Path(__file__).resolve().parent.parent
    exe = directory / Path(driver).stem
    extra = ["-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"] if SANITIZED else []
    subprocess.run(["c++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off",
                    "-fno-fast-math", "-fopenmp", *extra, f"-I{root / 'src'}",
                    str(root / "tests" / "native" / driver),
                    *(str(root / "src" / s) for s in sources), "-o", str(exe)],
                   check=True, env=native_env())
    return exe


def run_native_check(tmp_path: Path, driver: str, *sources: str) -> str:
    """Builds a native driver (build_native_check), runs it and returns what it printed; fails
    the test when it exits non-zero."""
    exe = build_native_check(tmp_path, driver, *sources)
    proc = subprocess.run([str(exe)], capture_output=True, text=True, env=native_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def pytest_collection_modifyitems(config, items):
    if RUN_EXHAUSTIVE:
        return
    skip = pytest.mark.skip(reason="exhaustive: set CORVANE_EXHAUSTIVE=1 (CI does)")
    for item in items:
        if "exhaustive" in item.keywords:
            item.add_marker(skip)
