"""Benchmark rows for the viewer cell order."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

import _accel
from harness import Matrix, Row, median_time
from reference import hilbert_keys_vectorised, lattice_cells_vectorised, positions_vectorised

GRID = 1024
LARGE_CELLS = 1_000_000


def wanted(name: str, only: list[str] | None) -> bool:
    return only is None or any(o in name for o in only)


def cells(m: Matrix) -> tuple[np.ndarray, np.ndarray]:
    """Codes and a 2-D embedding: the matrix's own for "small", 1M cells of 30 clusters else."""
    if m.name == "small":
        return m.groups, m.emb
    rng = np.random.default_rng(7)
    codes = rng.integers(0, 30, size=LARGE_CELLS).astype(np.int32)
    emb = rng.normal(0, 10, size=(30, 2))[codes] + rng.normal(0, 1, size=(LARGE_CELLS, 2))
    return codes, emb


def rows(m: Matrix, only: list[str] | None) -> Iterator[Row]:
    codes, emb = cells(m)
    n = len(codes)
    in_bytes = codes.nbytes + emb.nbytes

    name = "viewer_cell_order"
    if wanted(name, only):
        rivals = {}

        def numpy_rival() -> object:
            # The tests' reference in its NumPy form: lattice cells, xy2d keys, one stable sort.
            return positions_vectorised(codes, hilbert_keys_vectorised(emb, GRID))

        ours = _accel.viewer_cell_order(codes, emb, GRID)
        np.testing.assert_array_equal(ours, numpy_rival())
        rivals["numpy"] = median_time(numpy_rival, 3)
        try:
            from hilbertsfc import hilbert_encode_2d

            nbits = GRID.bit_length() - 1

            def hilbertsfc_rival() -> object:
                cx, cy = (lattice_cells_vectorised(emb[:, k], GRID) for k in (0, 1))
                keys = hilbert_encode_2d(cx.astype(np.uint32), cy.astype(np.uint32), nbits=nbits)
                return positions_vectorised(codes, keys)

            rivals["hilbertsfc"] = median_time(hilbertsfc_rival, 3)
        except ImportError:
            pass
        yield Row(name, m.name, median_time(lambda: _accel.viewer_cell_order(codes, emb, GRID)),
                  rivals, input_bytes=in_bytes, extra={"ncells": n})

    name = "viewer_cell_order codes-only"
    if wanted(name, only):
        rivals = {"numpy": median_time(lambda: positions_vectorised(codes), 3)}
        yield Row(name, m.name, median_time(lambda: _accel.viewer_cell_order(codes)), rivals,
                  input_bytes=codes.nbytes, extra={"ncells": n})
