"""Peak memory growth of streamed statistics against `memory_budget`, and their time.

    python benchmarks/stream_memory.py big.h5ad [--budgets 64M 256M 1G] [--groups leiden]

For each budget, a fresh interpreter opens the file backed (obs and var loaded, X left on disk),
runs both calls on a 100-cell slice held in memory (the library's one-time costs: lazy
imports, the OpenMP thread team), then for ``corvane.gene_stats`` and ``corvane.group_stats``
with that budget in turn reads its resident set size, resets the peak
(``/proc/self/clear_refs``), runs the call and reads the peak again (``VmHWM``): the growth
is what the call added at its highest, against the budget (the target: within the budget +
10%). Times are wall seconds (CPU seconds beside them); the last
column is each budget's time over the largest budget's (the target: at most 1.3 at 64 MB).
The load average is printed beside every row: the machine may be shared.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, os, sys, time
import anndata
import corvane

path, budget, groups = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

adata = anndata.read_h5ad(path, backed="r")
labels = adata.obs[groups]
# The library's one-time costs (lazy imports, the OpenMP thread team) on a small matrix first:
# they are paid once per process, not per call.
small = anndata.AnnData(adata.X[:100].astype("float32"), obs=adata.obs.iloc[:100])
corvane.gene_stats(small)
corvane.group_stats(small, groups)
out = {}
for name, call in (("gene_stats", lambda: corvane.gene_stats(adata, memory_budget=budget)),
                   ("group_stats", lambda: corvane.group_stats(adata, groups,
                                                               memory_budget=budget))):
    with open("/proc/self/clear_refs", "w") as f:  # the peak starts again from here
        f.write("5")
    before = status("VmRSS")
    t0, c0 = time.perf_counter(), time.process_time()
    result = call()
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    out[name] = dict(growth=status("VmHWM") - before, wall=wall, cpu=cpu)
    del result
print(json.dumps(out))
"""


def parse_size(text: str) -> int:
    units = {"K": 2**10, "M": 2**20, "G": 2**30}
    return int(float(text[:-1]) * units[text[-1].upper()]) if text[-1].isalpha() else int(text)


def load() -> str:
    return "load {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("path")
    ap.add_argument("--budgets", nargs="+", default=["64M", "256M", "1G"])
    ap.add_argument("--groups", default="leiden")
    a = ap.parse_args()
    rows = []
    for text in a.budgets:
        budget = parse_size(text)
        before = load()
        done = subprocess.run([sys.executable, "-c", CHILD, a.path, str(budget), a.groups],
                              check=True, capture_output=True, text=True)
        rows.append((text, budget, json.loads(done.stdout.strip().splitlines()[-1]), before,
                     load()))
    slowest = {name: rows[-1][2][name]["wall"] for name in ("gene_stats", "group_stats")}
    print(f"{'call':12} {'budget':>7} {'growth':>10} {'/budget':>8} {'wall s':>7} {'cpu s':>7} "
          f"{'/last':>6}  load before -> after")
    for text, budget, r, before, after in rows:
        for name, m in r.items():
            print(f"{name:12} {text:>7} {m['growth'] / 2**20:8.1f}MB {m['growth'] / budget:8.2f} "
                  f"{m['wall']:7.2f} {m['cpu']:7.2f} {m['wall'] / slowest[name]:6.2f}  "
                  f"{before} -> {after}")


if __name__ == "__main__":
    main()
