"""Run every benchmark row and print a table of ratios (rival time / our time).

    python benchmarks/run.py [--size small|large|all] [--only KERNEL ...] [--json FILE]

Rivals that are not installed (the optional `bench-rivals` extra) are skipped.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import SIZES, Row, make_matrix  # noqa: E402

AREAS = ["bench_sparse", "bench_csr", "bench_stats", "bench_stats_de", "bench_stats_od",
         "bench_viewer"]


def format_row(r: Row) -> str:
    rivals = "  ".join(f"{name}={t * 1e3:.1f}ms ({t / r.ours:.1f}x)" for name, t in r.rivals.items())
    threads = ""
    if r.ours_1thread is not None and r.ours_2threads is not None:
        threads = f"  1thr={r.ours_1thread * 1e3:.1f}ms 2thr={r.ours_2threads * 1e3:.1f}ms"
    gbps = f"  {r.gbps:.2f} GB/s" if r.input_bytes else ""
    extra = "".join(f"  {k}={v:.3g}" for k, v in r.extra.items())
    return f"{r.kernel:<34} {r.size:<6} ours={r.ours * 1e3:.1f}ms{gbps}  {rivals}{threads}{extra}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", choices=[*SIZES, "all"], default="all")
    ap.add_argument("--only", nargs="*", default=None, help="substrings of kernel names to run")
    ap.add_argument("--json", default=None, help="also write the rows to this file")
    args = ap.parse_args()

    sizes = list(SIZES) if args.size == "all" else [args.size]
    results: list[Row] = []
    for size in sizes:
        t0 = time.perf_counter()
        m = make_matrix(size, **SIZES[size])
        print(f"# {size}: {m.shape[0]} cells x {m.shape[1]} genes, nnz={m.csc.nnz} "
              f"(built in {time.perf_counter() - t0:.1f}s)", flush=True)
        for area in AREAS:
            try:
                mod = importlib.import_module(area)
            except ModuleNotFoundError as e:
                if e.name == area:
                    continue
                raise
            for row in mod.rows(m, args.only):
                print(format_row(row), flush=True)
                results.append(row)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{**r.__dict__, "gbps": r.gbps if not math.isnan(r.gbps) else None}
                       for r in results], f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
