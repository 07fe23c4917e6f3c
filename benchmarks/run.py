"""Run every benchmark row and print a table of ratios (rival time / our time).

    python benchmarks/run.py [--size small|large|all] [--only KERNEL ...] [--json FILE]
    python benchmarks/run.py --growth     # ns per stored value at 1M, 10M and 100M values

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
# The benchmarks check their results against the tests' references.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))

from harness import GROWTH, SIZES, Row, make_matrix  # noqa: E402

AREAS = ["bench_sparse", "bench_csr", "bench_lognorm", "bench_stats_de", "bench_stats_od",
         "bench_viewer", "bench_api"]
# Areas whose growth_rows(m) add lines to the growth table.
GROWTH_AREAS = ["bench_sparse", "bench_csr"]


def format_row(r: Row) -> str:
    rivals = "  ".join(f"{name}={t * 1e3:.1f}ms ({t / r.ours:.1f}x)"
                       for name, t in r.rivals.items())
    threads = ""
    if r.ours_1thread is not None and r.ours_2threads is not None:
        threads = f"  1thr={r.ours_1thread * 1e3:.1f}ms 2thr={r.ours_2threads * 1e3:.1f}ms"
    gbps = f"  {r.gbps:.2f} GB/s" if r.input_bytes else ""
    if r.nvalues:
        gbps += f"  {r.ns_per_value:.2f} ns/value"
    extra = "".join(f"  {k}={v:.3g}" for k, v in r.extra.items())
    return f"{r.kernel:<34} {r.size:<6} ours={r.ours * 1e3:.1f}ms{gbps}  {rivals}{threads}{extra}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", choices=[*SIZES, "all"], default="all")
    ap.add_argument("--only", nargs="*", default=None, help="substrings of kernel names to run")
    ap.add_argument("--json", default=None, help="also write the rows to this file")
    ap.add_argument("--growth", action="store_true",
                    help="time the per-value kernels on matrices of 1M, 10M and 100M values")
    args = ap.parse_args()
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"# load average {load} on {os.cpu_count()} cores", flush=True)
    if args.growth:
        return growth()

    sizes = list(SIZES) if args.size == "all" else [args.size]
    results: list[Row] = []
    for size in sizes:
        t0 = time.perf_counter()
        m = make_matrix(size, **SIZES[size])
        print(f"# {size}: {m.shape[0]} cells x {m.shape[1]} genes, nnz={m.csc.nnz} "
              f"(built in {time.perf_counter() - t0:.1f}s)", flush=True)
        for mod in areas(AREAS):
            for row in mod.rows(m, args.only):
                print(format_row(row), flush=True)
                results.append(row)
    print(f"# load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{**r.__dict__, "gbps": r.gbps if not math.isnan(r.gbps) else None}
                       for r in results], f, indent=1)
    return 0


def areas(names: list[str]):
    for area in names:
        try:
            yield importlib.import_module(area)
        except ModuleNotFoundError as e:
            if e.name != area:
                raise


def growth() -> int:
    table: dict[str, dict[str, float]] = {}
    for size, shape in GROWTH.items():
        m = make_matrix(size, **shape)
        print(f"# {size}: {m.shape[0]} cells x {m.shape[1]} genes, nnz={m.csc.nnz}", flush=True)
        for mod in areas(GROWTH_AREAS):
            if hasattr(mod, "growth_rows"):
                for row in mod.growth_rows(m):
                    print(format_row(row), flush=True)
                    table.setdefault(row.kernel, {})[size] = row.ns_per_value
        del m
    print("\nns per stored value")
    print(f"{'kernel':<24}" + "".join(f"{s:>10}" for s in GROWTH) + "   100M/10M")
    for kernel, ns in table.items():
        ratio = ns.get("100M", math.nan) / ns.get("10M", math.nan)
        print(f"{kernel:<24}" + "".join(f"{ns.get(s, math.nan):>10.2f}" for s in GROWTH)
              + f"{ratio:>11.2f}")
    print(f"# load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
