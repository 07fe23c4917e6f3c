"""Forked children never hang, whichever native module ran a team in the parent and whichever
runs in the child: the OpenMP runtime (and the fork it must survive) is shared by both.

Each case runs tests/fork_scenarios.py in a process of its own: that process runs a team of
the parent module, forks children that run both modules at thread counts 0 (inherited), 1, 2
and 3, and compares their results bit for bit with one-thread results. A child that hangs is
killed after a timeout and fails its case; the case's process has a timeout of its own."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SANITIZED

SCRIPT = Path(__file__).with_name("fork_scenarios.py")
# Per child; the sanitizer build runs several times slower.
CHILD_TIMEOUT = 120 if SANITIZED else 60


@pytest.mark.parametrize("loaded", ["own", "both"])
@pytest.mark.parametrize("how", ["main", "worker", "busy", "nested", "multiprocessing"])
@pytest.mark.parametrize("parent, parent_threads", [("accel", 2), ("kernels", 3)])
def test_forked_children_of_either_module_run_both(parent, parent_threads, how, loaded):
    # "own": the parent loads only its module, so the child loads the other one after the
    # fork; "both": both are loaded before it.
    env = dict(os.environ, CORVANE_FORK_TIMEOUT=str(CHILD_TIMEOUT))
    runs = 16 if how == "nested" else 8
    try:
        done = subprocess.run([sys.executable, str(SCRIPT), parent, str(parent_threads), how,
                               loaded], env=env, capture_output=True, text=True,
                              timeout=CHILD_TIMEOUT * runs + 120)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the forking process itself hung:\n{e.stdout}\n{e.stderr}")
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(": exit 0") == runs, done.stdout
