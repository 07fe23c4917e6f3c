"""Smoke test of an installed wheel: run it with the interpreter of a fresh environment.

Checks that both extension modules import and compute on several threads with the OpenMP
runtime the wheel carries (not one of the system's), that their results match SciPy's, and
that the command line runs a report on the built-in dataset.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import scipy.sparse as sp

import corvane


def _mapped_openmp() -> list[str]:
    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    return sorted({line.split()[-1] for line in maps if "libgomp" in line})


def main() -> int:
    rng = np.random.default_rng(0)
    X = sp.random(2000, 300, density=0.1, format="csr", random_state=rng, dtype=np.float32)
    stats = corvane.gene_stats(X, n_threads=2)
    dense = X.toarray().astype(np.float64)
    np.testing.assert_allclose(stats.mean, dense.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(stats.var, dense.var(axis=0, ddof=1), rtol=1e-10)
    groups = rng.integers(0, 4, X.shape[0])
    sums = corvane.group_stats(X.tocsc(), groups, n_threads=2).sum
    np.testing.assert_allclose(sums[1], dense[groups == 1].sum(axis=0), rtol=1e-12)

    runtimes = _mapped_openmp()
    package = pathlib.Path(corvane.__file__).resolve().parent.parent
    if not runtimes or not all(pathlib.Path(r).parent.name == "corvane.libs" for r in runtimes):
        print(f"smoke: OpenMP runtime not the wheel's own: {runtimes}", file=sys.stderr)
        return 1
    if not all(pathlib.Path(r).is_relative_to(package) for r in runtimes):
        print(f"smoke: OpenMP runtime outside {package}: {runtimes}", file=sys.stderr)
        return 1

    with tempfile.TemporaryDirectory() as out:
        cli = [sys.executable, "-m", "corvane", "report", "--cells", "600", "--genes", "200",
               "--out", out, "-q"]
        subprocess.run(cli, check=True)
        if not (pathlib.Path(out) / "genes.tsv").is_file():
            print("smoke: the report wrote no genes.tsv", file=sys.stderr)
            return 1
    print(f"smoke: corvane {corvane.__version__} from {package}, OpenMP {runtimes[0]}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
