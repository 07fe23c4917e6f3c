"""The built-in dataset's draw time against an earlier version of its generator, side by side.

    python benchmarks/bench_dataset.py [--cells 50000] [--genes 20000] [--base f976ba8]

The earlier generator is read from git (``git show BASE:PATH``) into a temporary module, so
both run in this process on the same machine state; each is timed once on the CPU clock (the
system's share shown) and the wall clock (the old one takes minutes at the default size).
Printed: seconds, stored values, ns per stored value and the ratio old / new.
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import types
from collections.abc import Callable
from typing import Any

# as in harness.py: fresh arrays in ordinary pages on both sides
os.environ.setdefault("NUMPY_MADVISE_HUGEPAGE", "0")

from corvane.report import datasets, readers  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
# where the generator lived before the report became its own package
OLD_PATH = "python/corvane/datasets.py"


def old_generator(base: str) -> Callable[..., Any]:
    """``synthetic`` as it was at commit ``base``, its reader import pointed at today's."""
    source = subprocess.run(["git", "-C", str(ROOT), "show", f"{base}:{OLD_PATH}"],
                            check=True, capture_output=True, text=True).stdout
    source = source.replace("from .io import", "from corvane.report.readers import")
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "old_datasets.py"
        path.write_text(source)
        module = types.ModuleType("old_datasets")
        module.__dict__["__file__"] = str(path)
        exec(compile(source, str(path), "exec"), module.__dict__)
    assert module.__dict__["Dataset"] is readers.Dataset
    return module.synthetic


def timed(draw: Callable[..., Any], cells: int, genes: int) -> tuple[float, float, float, int]:
    """CPU, wall and system seconds of one draw, and its stored values."""
    gc.collect()
    sys0 = resource.getrusage(resource.RUSAGE_SELF).ru_stime
    cpu, wall = time.process_time(), time.perf_counter()
    data = draw(cells, genes)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    system = resource.getrusage(resource.RUSAGE_SELF).ru_stime - sys0
    nnz = int(data.X.nnz)
    del data
    return cpu, wall, system, nnz


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--base", default="f976ba8", help="commit of the earlier generator")
    args = ap.parse_args()
    old = old_generator(args.base)
    print(f"built-in dataset, {args.cells} cells x {args.genes} genes")
    rows = {}
    for name, draw in ((f"old ({args.base})", old), ("new", datasets.synthetic)):
        cpu, wall, system, nnz = timed(draw, args.cells, args.genes)
        rows[name] = cpu, wall
        print(f"  {name:<16} cpu {cpu:8.2f} s (system {system:6.2f} s)  wall {wall:8.2f} s  "
              f"{nnz} stored values  "
              f"{1e9 * cpu / max(nnz, 1):6.1f} ns/value (cpu)", flush=True)
    (oc, ow), (nc, nw) = rows.values()
    print(f"  old / new: cpu {oc / nc:.1f}x, wall {ow / nw:.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
