"""Benchmark rows for the package's functions on both orientations of the same matrix.

Each row times a `corvane` function on the CSR form (cells as rows, as AnnData usually holds
them) and shows the same call on the CSC form as the rival column: the ratio is what the
orientation costs (a conversion where the kernel reads the other one)."""

from __future__ import annotations

from collections.abc import Callable, Iterator

import corvane
from harness import Matrix, Row, median_time


def wanted(name: str, only: list[str] | None) -> bool:
    return only is None or any(o in name for o in only)


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    groups = m.groups
    ncells = m.shape[0]
    in_a, in_b = groups == 0, groups == 1
    calls: dict[str, Callable[[object], object]] = {
        "gene_stats": lambda X: corvane.gene_stats(X),
        "gene_stats lognorm": lambda X: corvane.gene_stats(X, lognorm=True),
        "to_csr": lambda X: corvane.to_csr(X),
        "group_stats": lambda X: corvane.group_stats(X, groups),
        "markers": lambda X: corvane.markers(X, groups),
        "compare_groups": lambda X: corvane.compare_groups(X, in_a, in_b, subsample=1000, seed=0),
        "overdispersion_scores": lambda X: corvane.overdispersion_scores(X),
        "highly_variable": lambda X: corvane.highly_variable(X, n_top=2000),
    }
    for name, call in calls.items():
        label = f"api {name}"
        if not wanted(label, only):
            continue
        csr = median_time(lambda: call(m.csr), 3)
        csc = median_time(lambda: call(m.csc), 3)
        yield Row(f"{label} (CSR input)", m.name, csr, {"CSC input": csc},
                  input_bytes=m.input_bytes, nvalues=m.csc.nnz)
    if wanted("api cell_order", only):
        yield Row("api cell_order", m.name,
                  median_time(lambda: corvane.cell_order(groups, m.emb), 3),
                  {}, nvalues=ncells)
