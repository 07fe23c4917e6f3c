"""viewer_cell_order: cells by code, then Hilbert key of their embedding point, then index."""

from __future__ import annotations

import numpy as np
import pytest

import _accel
from reference import hilbert_keys, hilbert_keys_vectorised, positions, positions_vectorised, xy2d

order = _accel.viewer_cell_order


def check_result(got: np.ndarray, want: np.ndarray) -> None:
    assert got.dtype == np.int64 and got.ndim == 1
    np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------------------------
# Ordering


def test_worked_examples():
    check_result(order(np.array([1, 0, 0])), np.array([2, 0, 1]))
    emb = np.array([[1.0, 0.0], [0.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    check_result(order(np.zeros(4, dtype=np.int32), emb, grid=2), np.array([3, 0, 2, 1]))


@pytest.mark.parametrize("grid", [2, 4, 8, 16, 32])
def test_power_of_two_grid_walks_a_hilbert_curve(grid):
    # One cell per lattice point, shuffled: the order is the curve's visiting sequence, which
    # starts at (0, 0), ends at (grid - 1, 0) and moves one lattice step at a time.
    rng = np.random.default_rng(grid)
    pts = np.array([(x, y) for x in range(grid) for y in range(grid)], dtype=np.float64)
    pts = pts[rng.permutation(len(pts))]
    pos = order(np.zeros(len(pts), dtype=np.int32), pts, grid=grid)
    seq = np.empty_like(pts)
    seq[pos] = pts
    assert tuple(seq[0]) == (0, 0) and tuple(seq[-1]) == (grid - 1, 0)
    assert np.all(np.abs(np.diff(seq, axis=0)).sum(axis=1) == 1)
    want = [xy2d(grid, int(x), int(y)) for x, y in pts]
    check_result(pos, positions([0] * len(pts), want))


@pytest.mark.parametrize("grid", [2, 3, 5, 6, 7, 12, 100, 1000, 1024, 4096, 2**20 + 1, 2**31 - 1,
                                  2**31])
def test_keys_match_plain_python_xy2d(grid):
    # A single code: the order is the order of the keys (ties by index), so the keys are checked
    # through it. Coordinates are random reals; a few cells share a point to make key ties.
    rng = np.random.default_rng(grid % 1000)
    emb = rng.normal(size=(400, 2)) * [3.0, 0.5] + [10.0, -7.0]
    emb[::37] = emb[1]
    codes = np.zeros(len(emb), dtype=np.int32)
    keys = hilbert_keys(emb, grid)
    check_result(order(codes, emb, grid=grid), positions(codes, keys))
    # The NumPy form of the same keys, which the larger cases below rely on.
    np.testing.assert_array_equal(hilbert_keys_vectorised(emb, grid), keys)


def test_codes_then_keys_then_index_against_numpy():
    rng = np.random.default_rng(5)
    # Code spreads from 1 to 20 bits and lattices from 1 to 20 key bits: one to four radix passes.
    for n, ncodes, grid in [(1, 3, 1024), (2, 1, 2), (50, 3, 3), (3000, 30, 1024),
                            (20000, 7, 64), (2000, 200, 1000), (5000, 2**19, 1024),
                            (5000, 2**12, 2**10 + 1)]:
        codes = rng.integers(-ncodes, ncodes, size=n).astype(np.int32)
        emb = rng.normal(size=(n, 2))
        emb[rng.random(n) < 0.1] = emb[0]  # key ties settle by index
        got = order(codes, emb, grid=grid)
        keys = hilbert_keys_vectorised(emb, grid)
        check_result(got, positions_vectorised(codes, keys))
        if n <= 3000:  # the NumPy sort against the plain one
            check_result(positions(codes, keys.tolist()), positions_vectorised(codes, keys))
        np.testing.assert_array_equal(np.sort(got), np.arange(n))
        check_result(order(codes), positions_vectorised(codes))


@pytest.mark.parametrize("grid", [1024, 2**20, 2**31])
def test_codes_over_the_whole_int32_range(grid):
    # Negative codes come first; wide codes with a fine lattice need more than 64 sort bits.
    rng = np.random.default_rng(11)
    n = 5000
    codes = rng.choice(np.array([-(2**31), -5, -1, 0, 1, 2**31 - 1], dtype=np.int32), size=n)
    emb = rng.uniform(-1, 1, size=(n, 2))
    check_result(order(codes, emb, grid=grid), positions_vectorised(codes, hilbert_keys_vectorised(emb, grid)))
    pos = order(codes)
    check_result(pos, positions_vectorised(codes))
    assert pos[codes == -(2**31)].max() < pos[codes == -5].min()
    assert pos[codes == -1].max() < pos[codes == 0].min()


def test_large_input_against_numpy():
    # Enough cells and bits for several radix passes.
    rng = np.random.default_rng(3)
    n = 300_000
    codes = rng.integers(0, 30, size=n).astype(np.int32)
    emb = rng.normal(size=(30, 2))[codes] * 10 + rng.normal(size=(n, 2))
    check_result(order(codes, emb), positions_vectorised(codes, hilbert_keys_vectorised(emb, 1024)))
    check_result(order(codes, emb, grid=1000), positions_vectorised(codes, hilbert_keys_vectorised(emb, 1000)))


# ---------------------------------------------------------------------------------------------
# Embedding edge cases


def test_nan_coordinate_lands_in_cell_zero_and_leaves_the_box_alone():
    rng = np.random.default_rng(2)
    emb = rng.uniform(2, 9, size=(200, 2))
    codes = np.zeros(200, dtype=np.int32)
    with_nan = emb.copy()
    with_nan[[3, 50], 0] = np.nan
    with_nan[[7, 50], 1] = np.nan
    # The same as moving those coordinates onto the minimum of the others (lattice cell 0).
    moved = emb.copy()
    moved[[3, 50], 0] = np.delete(emb[:, 0], [3, 50]).min()
    moved[[7, 50], 1] = np.delete(emb[:, 1], [7, 50]).min()
    got = order(codes, with_nan, grid=64)
    check_result(got, order(codes, moved, grid=64))
    check_result(got, positions(codes, hilbert_keys(with_nan, 64)))


@pytest.mark.parametrize("emb", [
    [[np.nan, np.nan]] * 4,
    [[np.inf, 0.0], [1.0, -np.inf], [0.0, 1.0], [2.0, 2.0]],
    [[1e305, -1e305], [2e305, 1e305], [3e305, 0.0]],  # beyond the starting box, and wx = inf
    [[-1e308, 5.0], [1e308, 6.0], [0.0, 7.0]],
])
def test_extreme_coordinates_follow_the_box_rule(emb):
    emb = np.array(emb)
    codes = np.zeros(len(emb), dtype=np.int32)
    check_result(order(codes, emb, grid=16), positions(codes, hilbert_keys(emb, 16)))


def test_all_cells_on_one_point_order_by_code_then_index():
    codes = np.array([2, 0, 1, 0, 2, 1], dtype=np.int32)
    emb = np.full((6, 2), 3.5)
    check_result(order(codes, emb), positions_vectorised(codes))


def test_extra_columns_and_layouts_change_nothing():
    rng = np.random.default_rng(4)
    codes = rng.integers(0, 4, size=300).astype(np.int32)
    emb = rng.normal(size=(300, 2))
    want = order(codes, emb, grid=128)
    check_result(want, positions_vectorised(codes, hilbert_keys_vectorised(emb, 128)))
    wide = np.column_stack([emb, rng.normal(size=(300, 3))])
    check_result(order(codes, wide, grid=128), want)
    check_result(order(codes, np.asfortranarray(wide), grid=128), want)
    check_result(order(codes, wide[:, ::-1][:, 3:][:, ::-1], grid=128), want)  # strided view
    check_result(order(codes, emb.astype(np.float32).astype(np.float64), grid=128),
                 order(codes, emb.astype(np.float32), grid=128))
    check_result(order(codes, emb.tolist(), grid=128), want)  # nested list
    check_result(order(codes.astype(np.float64) + 0.25, emb, grid=128), want)  # cast codes
    check_result(order(codes[::-1].copy()[::-1], emb, grid=128), want)  # non-contiguous codes


def test_float_codes_are_cast():
    check_result(order(np.array([1.7, 0.2])), np.array([1, 0]))
    check_result(order(np.array([True, False, True])), np.array([1, 0, 2]))


@pytest.mark.parametrize("grid", [1, 0, -1, -(2**63)])
def test_grid_below_two_orders_by_code_then_index(grid):
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 3, size=100).astype(np.int32)
    emb = rng.normal(size=(100, 2))
    check_result(order(codes, emb, grid=grid), positions_vectorised(codes))
    with pytest.raises(RuntimeError, match=r"^emb rows must equal ncells$"):
        order(codes, emb[:5], grid=grid)  # the embedding is still validated


def test_grid_above_two_to_the_31_is_rejected():
    # Keys of such lattices do not fit in 64 bits; 2^31 itself is the finest lattice accepted.
    codes = np.zeros(3, dtype=np.int32)
    emb = np.array([[0.0, 0.0], [1.0, 1.0], [0.5, 0.25]])
    for grid in (2**31 + 1, 2**32, 2**63 - 1):
        message = rf"^grid must be at most 2\^31 = 2147483648, got {grid}$"
        with pytest.raises(ValueError, match=message):
            order(codes, emb, grid=grid)
        check_result(order(codes, grid=grid), np.arange(3))  # no embedding: grid is unused
    check_result(order(codes, emb, grid=2**31), positions([0] * 3, hilbert_keys(emb, 2**31)))


def test_empty_input():
    check_result(order(np.zeros(0, dtype=np.int32)), np.zeros(0, dtype=np.int64))
    check_result(order(np.zeros(0), np.zeros((0, 2))), np.zeros(0, dtype=np.int64))
    check_result(order(np.zeros(0), np.zeros((0, 5)), grid=3), np.zeros(0, dtype=np.int64))


# ---------------------------------------------------------------------------------------------
# Errors, in check order


CODE_MSG = r"^primary_code must be a 1-D int array$"
EMB_MSG = r"^emb must be \(ncells, >=2\)$"
ROWS_MSG = r"^emb rows must equal ncells$"
good_emb = np.zeros((3, 2))


@pytest.mark.parametrize("codes, emb, message", [
    (np.zeros((3, 1), dtype=np.int32), None, CODE_MSG),
    (np.array(5), None, CODE_MSG),
    (np.array(["a", "b", "c"]), None, CODE_MSG),
    (np.array([{}, [], 1], dtype=object), good_emb, CODE_MSG),
    (np.zeros((3, 2)), np.zeros(4), CODE_MSG),  # codes are checked before emb
    (np.zeros(3), np.zeros(6), EMB_MSG),
    (np.zeros(3), np.zeros((3, 1)), EMB_MSG),
    (np.zeros(3), np.zeros((3, 2, 1)), EMB_MSG),
    (np.zeros(3), np.array([["a", "b"]] * 3), EMB_MSG),
    (np.zeros(3), [[0.0, 1.0], [2.0], [3.0, 4.0]], EMB_MSG),  # ragged: NumPy's error replaced
    (np.zeros(3), "emb", EMB_MSG),
    (np.zeros(3), 1.5, EMB_MSG),
    (np.zeros(3), np.zeros((5, 1)), EMB_MSG),  # shape before rows
    (np.zeros(3), np.zeros((4, 2)), ROWS_MSG),
    (np.zeros(3), np.zeros((0, 2)), ROWS_MSG),
])
def test_error_messages_in_check_order(codes, emb, message):
    with pytest.raises(RuntimeError, match=message) as info:
        order(codes, emb)
    assert info.value.__cause__ is None and info.value.__context__ is None
    with pytest.raises(RuntimeError, match=message):
        order(codes, emb, grid=2**40)  # the size of the lattice is checked last


@pytest.mark.parametrize("args, kwargs", [
    (([1, 0],), {}),  # primary_code must already be an ndarray
    ((np.zeros(2),), {"grid": 2.0}),
    ((np.zeros(2),), {"grid": 2**63}),
    ((np.zeros(2),), {"bins": 4}),
])
def test_argument_kinds_refused_by_dispatch(args, kwargs):
    with pytest.raises(TypeError):
        order(*args, **kwargs)


def test_signature():
    first = order.__doc__.splitlines()[0]
    assert first.startswith("viewer_cell_order(primary_code: numpy.ndarray, emb: object = None,")
    assert first.endswith("= 1024) -> numpy.typing.NDArray[numpy.int64]")


def test_keywords_and_masked_codes():
    codes = np.ma.masked_array([2, 0, 1], mask=[False, True, False])
    check_result(order(primary_code=codes, emb=None, grid=np.int64(8)), np.array([2, 0, 1]))
