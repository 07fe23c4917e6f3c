"""Forks a process after one native module ran a team, and runs kernels in the children.

Run by tests/test_fork.py, one process per case, so that a child that hangs fails its case
rather than the test run:

    python fork_scenarios.py PARENT PARENT_THREADS HOW LOADED

PARENT ("accel" or "kernels") is the module that runs a team of PARENT_THREADS before the
fork; LOADED is "own" (only that module is loaded before the fork, the other one first in the
child) or "both". HOW is where the fork comes from: "main" (the main thread), "worker" (a
thread that ran the team itself), "busy" (the main thread, while another thread runs teams),
"nested" (each child forks a grandchild in turn) or "multiprocessing" (its fork context).
Every child runs both modules' kernels at several thread counts and must reproduce the
one-thread results bit for bit. Prints one line per child and exits 0 when every child did,
1 when one differed, died or hung (killed after the timeout).
"""

from __future__ import annotations

import importlib.util
import os
import pickle
import signal
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np

# Forking a process with threads draws a DeprecationWarning; the fork is what is tested.
warnings.simplefilter("ignore", DeprecationWarning)

TIMEOUT = float(os.environ.get("CORVANE_FORK_TIMEOUT", "60"))
CHILD_RUNS = [(module, n) for module in ("accel", "kernels") for n in (0, 1, 2, 3)]

_modules: dict[str, Any] = {}


def module(name: str) -> Any:
    """_accel, or corvane._kernels loaded by itself (without the package, which would load
    _accel first), so that either module can be the first of the process."""
    if name not in _modules:
        if name == "accel":
            import _accel
            _modules[name] = _accel
        else:
            spec = importlib.util.find_spec("corvane")
            assert spec is not None and spec.submodule_search_locations
            where = Path(list(spec.submodule_search_locations)[0])
            path = next(where.glob("_kernels*.so"))
            kspec = importlib.util.spec_from_file_location("corvane._kernels", path)
            assert kspec is not None and kspec.loader is not None
            mod = importlib.util.module_from_spec(kspec)
            kspec.loader.exec_module(mod)
            _modules[name] = mod
    return _modules[name]


def _matrix() -> tuple[np.ndarray, ...]:
    rng = np.random.default_rng(7)
    nrows, ngenes = 600, 300
    dense = rng.poisson(0.4, size=(nrows, ngenes)).astype(np.float64)
    rows, cols = np.nonzero(dense)  # row-major: CSR order
    csr_ptr = np.searchsorted(rows, np.arange(nrows + 1)).astype(np.int64)
    order = np.lexsort((rows, cols))  # column-major: CSC order
    csc_ptr = np.searchsorted(cols[order], np.arange(ngenes + 1)).astype(np.int64)
    return (dense[rows, cols], cols.astype(np.int32), csr_ptr,
            dense[rows, cols][order], csc_ptr, np.int64(nrows), np.int64(ngenes))


M = _matrix()


def run(name: str, n_threads: int) -> tuple[np.ndarray, ...]:
    data, cols, csr_ptr, csc_data, csc_ptr, nrows, ngenes = M
    if name == "accel":
        return tuple(module("accel").col_mean_var(csc_data, csc_ptr, int(nrows),
                                                  n_threads=n_threads))
    return tuple(module("kernels").csr_mean_var(data, cols, csr_ptr, int(ngenes),
                                                n_threads=n_threads))


def same(a: tuple[np.ndarray, ...], b: tuple[np.ndarray, ...]) -> bool:
    return all(x.dtype == y.dtype and x.tobytes() == y.tobytes() for x, y in zip(a, b))


def child_code(want: dict[str, tuple[np.ndarray, ...]], runs: list[tuple[str, int]]) -> int:
    for name, n in runs:
        if not same(run(name, n), want[name]):
            return 3
    return 0


def wait(pid: int, label: str) -> bool:
    """Waits for a child up to the timeout; a child still running then is killed."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            print(f"{label}: exit {code}", flush=True)
            return code == 0
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print(f"{label}: hung, killed after {TIMEOUT:.0f} s", flush=True)
            return False
        time.sleep(0.01)


def fork_child(want: dict[str, tuple[np.ndarray, ...]], runs: list[tuple[str, int]],
               then: Any = None) -> int:
    """Forks a child that runs `runs` (and `then()`, whose code it exits with if non-zero)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = child_code(want, runs)
            if code == 0 and then is not None:
                code = then()
        finally:
            os._exit(code)
    return pid


def main() -> int:
    parent, parent_threads, how, loaded = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    module(parent)
    if loaded == "both":
        module("kernels" if parent == "accel" else "accel")
    # The one-thread results start no team; every child must reproduce them.
    want = {name: run(name, 1) for name in ("accel", "kernels")} if loaded == "both" else {}
    if loaded == "own":
        want[parent] = run(parent, 1)
        # The other module's reference, from a child that loads it: the parent stays as it was.
        r, w = os.pipe()
        other = "kernels" if parent == "accel" else "accel"
        pid = os.fork()
        if pid == 0:
            os.close(r)
            with os.fdopen(w, "wb") as f:
                pickle.dump(run(other, 1), f)
            os._exit(0)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            want[other] = pickle.load(f)
        os.waitpid(pid, 0)
    ok = True

    if how == "worker":
        results: list[bool] = []

        def from_worker() -> None:
            run(parent, parent_threads)
            for name, n in CHILD_RUNS:
                results.append(wait(fork_child(want, [(name, n)]), f"{name} n={n}"))

        t = threading.Thread(target=from_worker)
        t.start()
        t.join()
        return 0 if results and all(results) else 1

    run(parent, parent_threads)
    if how in ("main", "busy"):
        stop = threading.Event()

        def compute() -> None:
            while not stop.is_set():
                run(parent, parent_threads)

        busy = threading.Thread(target=compute) if how == "busy" else None
        if busy is not None:
            busy.start()
        try:
            for name, n in CHILD_RUNS:
                ok &= wait(fork_child(want, [(name, n)]), f"{name} n={n}")
        finally:
            stop.set()
            if busy is not None:
                busy.join()
    elif how == "nested":
        for name, n in CHILD_RUNS:
            other = "kernels" if name == "accel" else "accel"

            def grandchild(other: str = other, n: int = n) -> int:
                # the child has run a team of its own (n != 1) before it forks again
                return 0 if wait(fork_child(want, [(other, n), (name, n)]),
                                 f"  grandchild {other} n={n}") else 1

            ok &= wait(fork_child(want, [(name, n)], grandchild), f"{name} n={n}, then fork")
    elif how == "multiprocessing":
        import multiprocessing

        ctx = multiprocessing.get_context("fork")
        for name, n in CHILD_RUNS:
            p = ctx.Process(target=lambda name=name, n=n: sys.exit(child_code(want, [(name, n)])))
            p.start()
            p.join(TIMEOUT)
            if p.exitcode is None:
                p.kill()
                p.join()
                print(f"{name} n={n}: hung, killed after {TIMEOUT:.0f} s", flush=True)
                ok = False
            else:
                print(f"{name} n={n}: exit {p.exitcode}", flush=True)
                ok &= p.exitcode == 0
    else:
        raise SystemExit(f"unknown HOW {how!r}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
