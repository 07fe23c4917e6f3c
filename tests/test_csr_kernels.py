"""Cell-major kernels (corvane._kernels): the column kernels' bits on CSR input, running
accumulators over row chunks, and malformed input."""

from __future__ import annotations

import ast
import pathlib

import numpy as np
import pytest
import scipy.sparse as sp

import _accel
from corvane import _kernels
from reference import random_csc


def same_bits(a, b):
    """Equal bit for bit; NaNs only need to be NaN in both (their sign bits follow operand
    order, which the IEEE standard leaves open)."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    if a.dtype.kind == "f":
        nan = np.isnan(a)
        assert np.array_equal(nan, np.isnan(b))
        a, b = np.where(nan, 0, a), np.where(nan, 0, b)
    assert a.tobytes() == b.tobytes()


def make_csr(rng, case, value_dtype, index_dtype):
    """A canonical CSR matrix of one of the named shapes."""
    nrows, ngenes = {"one row": (1, 30), "one gene": (40, 1), "empty": (0, 5)}.get(case, (60, 25))
    X = random_csc(rng, nrows, ngenes, density=0.3).tocsr().astype(np.float64)
    if case == "empty rows and genes" and nrows > 4:
        X = X.tolil()
        X[::4, :] = 0
        X = X.tocsr()
        X.eliminate_zeros()
    if case == "zero values":
        X.data[:] = 0.0
    if case == "negative and nan":
        X.data[::3] *= -0.25
        X.data[::7] = -1.0 if value_dtype == np.float32 else np.nan
        X.data[1::11] = -3.0  # log1p below -1: NaN
    X = sp.csr_matrix((X.data.astype(value_dtype), X.indices.astype(index_dtype),
                       X.indptr.astype(np.int64)), shape=X.shape)
    return X


CASES = ["plain", "empty rows and genes", "one row", "one gene", "zero values",
         "negative and nan", "empty"]


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
@pytest.mark.parametrize("index_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("lognorm", [False, True])
def test_csr_kernels_give_the_column_kernels_bits(case, value_dtype, index_dtype, lognorm):
    rng = np.random.default_rng(len(case))
    X = make_csr(rng, case, value_dtype, index_dtype)
    nrows, ngenes = X.shape
    C = X.tocsc()
    C.sort_indices()
    codes = rng.integers(-1, 4, size=nrows).astype(np.int32)
    want = _accel.col_mean_var(C.data, C.indptr, nrows, lognorm=lognorm)
    want_g = _accel.col_sum_by_group(C.data, C.indptr, C.indices, nrows, ngenes, codes, 4,
                                     lognorm=lognorm)
    for threads in (1, 2, 3, 8):
        got = _kernels.csr_mean_var(X.data, X.indices, X.indptr, ngenes, lognorm=lognorm,
                                    n_threads=threads)
        for w, g in zip(want, got):
            same_bits(w, g)
        got_g = _kernels.csr_sum_by_group(X.data, X.indices, X.indptr, ngenes, codes, 4,
                                          lognorm=lognorm, n_threads=threads)
        for w, g in zip(want_g, got_g):
            same_bits(w, g)


def chunk_cuts(nrows, kind):
    if kind == "whole":
        return [0, nrows]
    if kind == "uneven":
        return sorted({0, nrows, *(c for c in (1, 2, 9, 30, 31) if c < nrows)})
    step = {"1": 1, "7": 7}[kind]
    return [*range(0, nrows, step), nrows]


@pytest.mark.parametrize("kind", ["1", "7", "uneven", "whole"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_accumulators_over_row_chunks_equal_one_call(kind, lognorm):
    rng = np.random.default_rng(5)
    X = make_csr(rng, "negative and nan", np.float32, np.int32)
    nrows, ngenes = X.shape
    codes = rng.integers(-1, 3, size=nrows).astype(np.int32)
    mean, var, nnz = _kernels.csr_mean_var(X.data, X.indices, X.indptr, ngenes, lognorm=lognorm)
    whole = _kernels.csr_sum_by_group(X.data, X.indices, X.indptr, ngenes, codes, 3,
                                      lognorm=lognorm)
    cuts = chunk_cuts(nrows, kind)
    chunks = [X[a:b] for a, b in zip(cuts, cuts[1:])]
    sums, counts, sq_dev = np.zeros(ngenes), np.zeros(ngenes, np.int64), np.zeros(ngenes)
    acc = tuple(np.zeros((3, ngenes)) for _ in range(3))
    for (a, b), c in zip(zip(cuts, cuts[1:]), chunks):
        _kernels.csr_gene_sums(c.data, c.indices, c.indptr, ngenes, sums, counts,
                               lognorm=lognorm, n_threads=2)
        out = _kernels.csr_sum_by_group(c.data, c.indices, c.indptr, ngenes, codes[a:b], 3,
                                        lognorm=lognorm, out=acc)
        assert all(o is x for o, x in zip(out, acc))
    with np.errstate(invalid="ignore"):
        m = sums / nrows
    for c in chunks:
        _kernels.csr_gene_sq_dev(c.data, c.indices, c.indptr, ngenes, m, sq_dev, lognorm=lognorm)
    with np.errstate(invalid="ignore"):
        v = ((nrows - counts) * (m * m) + sq_dev) / (nrows - 1)
    same_bits(m, mean)
    same_bits(v, var)
    same_bits(counts, nnz)
    # The finishing steps the streaming engine calls are the kernels' own.
    same_bits(_kernels.finish_mean(sums, nrows), mean)
    same_bits(_kernels.finish_var(m, counts, sq_dev, nrows), var)
    for w, g in zip(whole, acc):
        same_bits(w, g)


@pytest.mark.parametrize("nrows", [0, 1, 2, 5])
def test_finishing_steps_follow_the_formula_for_any_cell_count(nrows):
    sums, nnz, sq_dev = np.array([3.0, -1.5, 0.0]), np.array([2, 1, 0]), np.array([0.5, 0.0, 0.0])
    with np.errstate(divide="ignore", invalid="ignore"):
        want_mean = sums / nrows
    mean = _kernels.finish_mean(sums, nrows)
    same_bits(mean, want_mean)
    want_var = ([((nrows - k) * (m * m) + d) / (nrows - 1) for m, k, d in zip(mean, nnz, sq_dev)]
                if nrows > 1 else [0.0] * 3)
    same_bits(_kernels.finish_var(mean, nnz, sq_dev, nrows), np.array(want_var))


@pytest.mark.parametrize("args, message", [
    ((np.zeros(3), np.zeros(2, np.int64), np.zeros(3), 4), "nnz must be a 1-D array of 3"),
    ((np.zeros(3), np.zeros(3, np.int64), np.zeros((3, 1)), 4), "sq_dev must be a 1-D array"),
])
def test_finish_var_checks_its_lengths(args, message):
    with pytest.raises(ValueError, match=message):
        _kernels.finish_var(*args)


def long_rows(rng, nrows=420, ngenes=10_400):
    """Rows of ~5,000 stored values over genes of very unequal frequency, long enough for the
    kernels to cut them into a lane per thread for up to five threads, and enough rows for many
    steps per lane."""
    p = np.clip(rng.lognormal(np.log(0.4), 1.0, ngenes), 0.0, 1.0)
    dense = rng.random((nrows, ngenes)) < p
    values = rng.integers(1, 40, size=(nrows, ngenes)).astype(np.float32)
    values[::7] *= np.float32(0.37)  # some rows not counts
    X = sp.csr_matrix(np.where(dense, values, 0.0).astype(np.float32))
    X.indptr = X.indptr.astype(np.int64)
    return X


@pytest.mark.parametrize("lognorm", [False, True])
def test_lanes_on_long_rows_give_the_column_kernels_bits(lognorm):
    # Lanes cut where a sample puts equal numbers of values, each advanced step by step by
    # whichever thread is free: every gene must still get its rows in order.
    rng = np.random.default_rng(5)
    X = long_rows(rng)
    nrows, ngenes = X.shape
    C = X.tocsc()
    C.sort_indices()
    codes = rng.integers(-1, 7, size=nrows).astype(np.int32)
    want = _accel.col_mean_var(C.data, C.indptr, nrows, lognorm=lognorm)
    want_g = _accel.col_sum_by_group(C.data, C.indptr, C.indices, nrows, ngenes, codes, 7,
                                     lognorm=lognorm)
    for threads in (1, 2, 3, 5):
        got = _kernels.csr_mean_var(X.data, X.indices, X.indptr, ngenes, lognorm=lognorm,
                                    n_threads=threads)
        for w, g in zip(want, got):
            same_bits(w, g)
        got_g = _kernels.csr_sum_by_group(X.data, X.indices, X.indptr, ngenes, codes, 7,
                                          lognorm=lognorm, n_threads=threads)
        for w, g in zip(want_g, got_g):
            same_bits(w, g)
        # The same passes fed as uneven row chunks.
        sums, nnz, sq_dev = np.zeros(ngenes), np.zeros(ngenes, np.int64), np.zeros(ngenes)
        cuts = [0, 3, 150, 151, nrows]
        for a, b in zip(cuts[:-1], cuts[1:]):
            c = X[a:b]
            _kernels.csr_gene_sums(c.data, c.indices, c.indptr, ngenes, sums, nnz,
                                   lognorm=lognorm, n_threads=threads)
        mean = sums / nrows
        for a, b in zip(cuts[:-1], cuts[1:]):
            c = X[a:b]
            _kernels.csr_gene_sq_dev(c.data, c.indices, c.indptr, ngenes, mean, sq_dev,
                                     lognorm=lognorm, n_threads=threads)
        same_bits(mean, want[0])
        same_bits(nnz, want[2])


@pytest.mark.parametrize("where", ["descending", "out of range"])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_fault_deep_in_a_late_lane_is_named(where, threads):
    # A fault in the upper genes of row 333: met by a lane other than the first, many steps in.
    rng = np.random.default_rng(9)
    X = long_rows(rng)
    lo, hi = X.indptr[333], X.indptr[334]
    p = int(hi - 5)
    indices = X.indices.copy()
    if where == "descending":
        indices[p] = indices[p - 1]
        message = rf"indices\[{p - 1}\] = {indices[p - 1]} >= indices\[{p}\]"
    else:
        indices[p] = X.shape[1] + 4
        message = rf"indices\[{p}\] = {X.shape[1] + 4} is outside"
    assert lo < p - 1
    with pytest.raises(ValueError, match=message):
        _kernels.csr_mean_var(X.data, indices, X.indptr, X.shape[1], n_threads=threads)
    with pytest.raises(ValueError, match=message):
        _kernels.csr_sum_by_group(X.data, indices, X.indptr, X.shape[1],
                                  np.zeros(X.shape[0], np.int32), 1, n_threads=threads)


GOOD_INDPTR = np.array([0, 2, 3], np.int64)


@pytest.mark.parametrize("indices, indptr, message", [
    ([0, 2, 1], [0, 2, 1], "indptr must be non-decreasing"),
    ([0, 2, 1], [0, 2, 5], r"indptr\[-1\] = 5 points past the end of data"),
    ([0, 2, 1], [-1, 2, 3], r"indptr\[0\] must be >= 0"),
    ([0, 5, 1], [0, 2, 3], r"indices\[1\] = 5 is outside \[0, ngenes = 5\)"),
    ([-1, 2, 1], [0, 2, 3], r"indices\[0\] = -1 is outside"),
    ([2, 0, 1], [0, 2, 3], r"indices must ascend strictly within each row.*indices\[1\]"),
    ([2, 2, 1], [0, 2, 3], "indices must ascend strictly"),
])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_malformed_csr_raises_value_error(indices, indptr, message, threads):
    data = np.ones(3)
    ix = np.array(indices, np.int32)
    ip = np.array(indptr, np.int64)
    for call in (
        lambda: _kernels.csr_mean_var(data, ix, ip, 5, n_threads=threads),
        lambda: _kernels.csr_gene_sums(data, ix, ip, 5, np.zeros(5), np.zeros(5, np.int64),
                                       n_threads=threads),
        lambda: _kernels.csr_gene_sq_dev(data, ix, ip, 5, np.zeros(5), np.zeros(5),
                                         n_threads=threads),
        lambda: _kernels.csr_sum_by_group(data, ix, ip, 5, np.zeros(ip.size - 1, np.int32), 1,
                                          n_threads=threads),
    ):
        with pytest.raises(ValueError, match=message):
            call()


def test_rows_outside_every_group_are_not_read():
    # Row 0 holds an index far out of range, but its cell is in no group.
    data, indices, indptr = np.ones(3), np.array([99, 0, 1], np.int32), GOOD_INDPTR
    s, _, c = _kernels.csr_sum_by_group(data, indices, indptr, 2, np.array([-1, 0], np.int32), 1)
    assert s.tolist() == [[0.0, 1.0]] and c.tolist() == [[0.0, 1.0]]
    with pytest.raises(ValueError, match="outside"):
        _kernels.csr_sum_by_group(data, indices, indptr, 2, np.array([0, 0], np.int32), 1)



@pytest.mark.parametrize("threads", [1, 2])
def test_group_sums_name_the_first_fault_in_storage_order(threads):
    # Rows are read group by group: row 1 (group 0) before row 0 (group 1). Both are faulty;
    # the message still names row 0's fault, the first in storage order.
    data, indices = np.ones(5), np.array([2, 0, 1, 3, 3], np.int32)
    indptr, codes = np.array([0, 2, 5], np.int64), np.array([1, 0], np.int32)
    with pytest.raises(ValueError, match=r"indices\[0\] = 2 >= indices\[1\] = 0"):
        _kernels.csr_sum_by_group(data, indices, indptr, 4, codes, 2, n_threads=threads)

def test_no_genes_with_stored_entries_is_malformed():
    with pytest.raises(ValueError, match="outside"):
        _kernels.csr_mean_var(np.ones(1), np.zeros(1, np.int32), np.array([0, 1]), 0)
    mean, var, nnz = _kernels.csr_mean_var(np.ones(0), np.zeros(0, np.int32), np.array([0, 0]), 0)
    assert mean.shape == var.shape == nnz.shape == (0,)


@pytest.mark.parametrize("bad", [
    np.zeros(4), np.zeros(5, np.float32), np.zeros((5, 2))[:, 0], np.zeros(5)[::-1].copy()[:4],
])
def test_accumulators_must_be_writable_in_place(bad):
    with pytest.raises(ValueError, match="sums must be a writeable C-contiguous float64"):
        _kernels.csr_gene_sums(np.ones(3), np.array([0, 2, 1], np.int32), GOOD_INDPTR, 5, bad,
                               np.zeros(5, np.int64))
    ro = np.zeros(5)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="writeable"):
        _kernels.csr_gene_sums(np.ones(3), np.array([0, 2, 1], np.int32), GOOD_INDPTR, 5, ro,
                               np.zeros(5, np.int64))


def test_group_sum_arguments_are_checked():
    data, indices = np.ones(3), np.array([0, 2, 1], np.int32)
    with pytest.raises(ValueError, match="group_of_cell must hold one code per row"):
        _kernels.csr_sum_by_group(data, indices, GOOD_INDPTR, 5, np.zeros(3, np.int32), 1)
    with pytest.raises(ValueError, match="out must be a tuple"):
        _kernels.csr_sum_by_group(data, indices, GOOD_INDPTR, 5, np.zeros(2, np.int32), 1,
                                  out=(np.zeros((1, 5)),))
    with pytest.raises(ValueError, match=r"out\[1\] \(sumsq\)"):
        _kernels.csr_sum_by_group(data, indices, GOOD_INDPTR, 5, np.zeros(2, np.int32), 1,
                                  out=(np.zeros((1, 5)), np.zeros((2, 5)), np.zeros((1, 5))))


def test_inputs_are_read_in_place_and_left_unchanged():
    X = make_csr(np.random.default_rng(1), "plain", np.float32, np.int32)
    for a in (X.data, X.indices, X.indptr):
        a.setflags(write=False)
    _kernels.csr_mean_var(X.data, X.indices, X.indptr, X.shape[1], lognorm=True)
    _kernels.csr_sum_by_group(X.data, X.indices, X.indptr, X.shape[1],
                              np.zeros(X.shape[0], np.int32), 1, lognorm=True)


def test_stub_matches_the_module():
    stub = pathlib.Path(_kernels.__file__).with_name("_kernels.pyi")
    tree = ast.parse(stub.read_text())
    fns = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    public = {k for k in vars(_kernels) if not k.startswith("_")}
    assert set(fns) == public
    for name, fn in fns.items():
        args = fn.args.args
        defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
        parts = [f"{a.arg}: {ast.unparse(a.annotation)}" + ("" if d is None else
                 f" = {ast.unparse(d)}") for a, d in zip(args, defaults)]
        signature = f"{name}({', '.join(parts)}) -> {ast.unparse(fn.returns)}"
        assert getattr(_kernels, name).__doc__.splitlines()[0] == signature


def _csr_calls(data, ix, ip, codes, mean):
    """Every kernel of the module that reads a CSR matrix, with its other arguments valid."""
    return {
        "csr_mean_var": lambda: _kernels.csr_mean_var(data, ix, ip, 5),
        "csr_gene_sums": lambda: _kernels.csr_gene_sums(data, ix, ip, 5, np.zeros(5),
                                                        np.zeros(5, np.int64)),
        "csr_gene_sq_dev": lambda: _kernels.csr_gene_sq_dev(data, ix, ip, 5, mean, np.zeros(5)),
        "csr_sum_by_group": lambda: _kernels.csr_sum_by_group(data, ix, ip, 5, codes, 2),
    }


# What NumPy's casting would make of each: parse digit strings, turn None into NaN, drop the
# imaginary part, truncate floats. None of them is a number of the argument's kind.
NOT_REAL = [np.array(["1", "2", "3"]), np.array([1.0, None, 2.0], dtype=object),
            np.array([1 + 2j, 1, 1])]
NOT_INTEGER = NOT_REAL + [np.array([0.0, 1.9, 2.0]), np.array([True, False, True])]


def _refusals(real, integer):
    return ([(a, bad) for a in real for bad in NOT_REAL]
            + [(a, bad) for a in integer for bad in NOT_INTEGER])


@pytest.mark.parametrize("argument, bad", _refusals(["data", "mean"],
                                                    ["indices", "indptr", "group_of_cell"]))
def test_arguments_of_another_kind_are_refused_by_name(argument, bad):
    args = {"data": np.ones(3), "ix": np.array([0, 2, 1], np.int32),
            "ip": np.array([0, 2, 3], np.int64), "codes": np.array([0, 1], np.int32),
            "mean": np.zeros(5)}
    key = {"data": "data", "indices": "ix", "indptr": "ip", "group_of_cell": "codes",
           "mean": "mean"}[argument]
    if argument == "indptr":
        bad = bad[:3]
    elif argument == "group_of_cell":
        bad = bad[:2]
    elif argument == "mean":
        bad = np.resize(bad, 5)
    args[key] = bad
    calls = _csr_calls(**args)
    if argument == "group_of_cell":
        calls = {"csr_sum_by_group": calls["csr_sum_by_group"]}
    elif argument == "mean":
        calls = {"csr_gene_sq_dev": calls["csr_gene_sq_dev"]}
    kind = "an integer array" if argument not in ("data", "mean") else "real numbers"
    for name, call in calls.items():
        with pytest.raises(TypeError, match=rf"^{argument} must (be|hold) {kind}.*got dtype"):
            call()


@pytest.mark.parametrize("code, dtype", [(2**32, np.int64), (2**32 + 1, np.uint64),
                                         (-(2**31) - 1, np.int64), (2**31, np.uint32),
                                         (2**63, np.uint64)])
def test_codes_outside_int32_are_refused_not_wrapped(code, dtype):
    # 2**32 would wrap to 0 (group A, the first kind) in a cast to int32
    data, ix, ip = np.ones(3), np.array([0, 2, 1], np.int32), np.array([0, 2, 3], np.int64)
    codes = np.array([1, code], dtype=dtype)
    with pytest.raises(ValueError, match=rf"^group_of_cell\[1\] = {code} is outside the int32"):
        _kernels.csr_sum_by_group(data, ix, ip, 5, codes, 2)
    with pytest.raises(ValueError, match=rf"^kind_of_cell\[1\] = {code} is outside the int32"):
        _kernels.negative_binomial_counts(np.full((2, 3), 0.5), np.full((2, 3), 0.5),
                                          np.ones(3), codes)
    # codes of any integer type within int32 are read as they are
    within = np.array([1, 0], dtype=dtype)
    got = _kernels.csr_sum_by_group(data, ix, ip, 5, within, 2)
    want = _kernels.csr_sum_by_group(data, ix, ip, 5, within.astype(np.int32), 2)
    for g, w in zip(got, want):
        same_bits(g, w)


@pytest.mark.parametrize("argument, bad", _refusals(["p0", "q", "theta"], ["kind_of_cell"]))
def test_sampler_arguments_of_another_kind_are_refused_by_name(argument, bad):
    args = {"p0": np.full((2, 3), 0.5), "q": np.full((2, 3), 0.5), "theta": np.ones(3),
            "kind_of_cell": np.array([0, 1, 1], np.int32)}
    args[argument] = bad if argument in ("theta", "kind_of_cell") else np.resize(bad, (2, 3))
    kind = "an integer array" if argument == "kind_of_cell" else "real numbers"
    with pytest.raises(TypeError, match=rf"^{argument} must (be|hold) {kind}"):
        _kernels.negative_binomial_counts(**args)


def _first_noncanonical_model(indices, indptr, bound):
    for s in range(len(indptr) - 1):
        for p in range(indptr[s], indptr[s + 1]):
            j = indices[p]
            if j < 0 or j >= bound or (p > indptr[s] and j <= indices[p - 1]):
                return p
    return -1


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_first_noncanonical_finds_the_first_fault_in_storage_order(dtype):
    rng = np.random.default_rng(5)
    for _ in range(300):
        nslots, bound = int(rng.integers(0, 6)), int(rng.integers(0, 9))
        indptr = np.concatenate([[0], np.cumsum(rng.integers(0, 5, nslots))]).astype(np.int64)
        indices = rng.integers(-2, bound + 2, int(indptr[-1])).astype(dtype)
        if rng.random() < 0.5:  # mostly canonical: sorted unique rows in range
            for s in range(nslots):
                a, b = indptr[s], indptr[s + 1]
                indices[a:b] = np.sort(rng.choice(max(bound, b - a), b - a, replace=False))
        want = _first_noncanonical_model(indices.tolist(), indptr.tolist(), bound)
        assert _kernels.first_noncanonical(indices, indptr, bound) == want


@pytest.mark.parametrize("call", ["gene sums", "squared deviations", "group sums, kept",
                                  "group sums, checked first"])
@pytest.mark.parametrize("threads", [1, 3])
def test_a_chunk_that_raises_adds_nothing_to_the_accumulators(call, threads):
    """Running values from earlier chunks stay bit for bit as they were when a chunk with a
    damaged index raises, wherever in the chunk the fault lies."""
    rng = np.random.default_rng(11)
    ngroups = 2 if call == "group sums, kept" else 40  # out= smaller or larger than the chunk
    X = random_csc(rng, 50, 12, density=0.4).tocsr()
    indices = X.indices.astype(np.int64)
    indices[-1] = 99  # the last row's last value: every other row is read first
    codes = (np.arange(50) % ngroups).astype(np.int32)
    running = [rng.random(12), rng.integers(0, 9, 12).astype(np.int64),
               rng.random((ngroups, 12)), rng.random((ngroups, 12)), rng.random((ngroups, 12))]
    before = [a.copy() for a in running]
    args = (X.data, indices, X.indptr, 12)
    with pytest.raises(ValueError, match="indices"):
        if call == "gene sums":
            _kernels.csr_gene_sums(*args, running[0], running[1], n_threads=threads)
        elif call == "squared deviations":
            _kernels.csr_gene_sq_dev(*args, np.zeros(12), running[0], n_threads=threads)
        else:
            _kernels.csr_sum_by_group(*args, codes, ngroups, n_threads=threads,
                                      out=tuple(running[2:]))
    for a, b in zip(running, before):
        same_bits(a, b)


def row_scan_model(data, indptr):
    """Each row's values added one after another from 0.0 in Python floats (IEEE doubles, no
    compensation), its count of values other than 0, and the summary of all values."""
    values = [float(v) for v in data]
    sums, detected = [], []
    for r in range(len(indptr) - 1):
        acc, nz = 0.0, 0
        for v in values[indptr[r]:indptr[r + 1]]:
            acc += v
            nz += v != 0
        sums.append(acc)
        detected.append(nz)
    real = [v for v in values if v == v]
    summary = (min(real, default=np.inf), max(real, default=-np.inf),
               any(v != v for v in values), any(abs(v) == np.inf for v in values),
               all(np.floor(v) == v for v in real), len(values))
    return np.array(sums), np.array(detected, dtype=np.int64), summary


@pytest.mark.parametrize("case", ["counts", "fractions", "NaN, inf and -inf", "below zero",
                                  "empty rows", "nothing stored"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int64])
@pytest.mark.parametrize("threads", [1, 2, 3])
def test_row_scan_against_a_plain_model(case, dtype, threads):
    rng = np.random.default_rng(5)
    X = random_csc(rng, 50, 40, density=0.3).tocsr()
    X.data = rng.integers(0, 30, X.nnz).astype(np.float64)  # stored zeros too
    if case == "fractions":
        X.data *= 1.37
    elif case == "NaN, inf and -inf":
        X.data[[3, 50, -1]] = [np.nan, np.inf, -np.inf]
    elif case == "below zero":
        X.data[::7] -= 40
    elif case == "empty rows":
        X = sp.csr_array(sp.diags((np.arange(50) % 3 != 0).astype(float)) @ X)
        X.eliminate_zeros()
    elif case == "nothing stored":
        X = sp.csr_array(X.shape)
    if dtype == np.int64 and not np.isfinite(X.data).all():
        pytest.skip("no NaN or infinity among integers")
    data = X.data.astype(dtype) if dtype == np.int64 else np.asarray(X.data, dtype=dtype)
    indptr = X.indptr.astype(np.int64)
    sums, detected = np.full(50, 7.0), np.full(50, 7, np.int64)  # written, not added to
    found = _kernels.csr_row_scan(data, indptr, sums, detected, n_threads=threads)
    ref_sums, ref_detected, ref = row_scan_model(data, indptr)
    same_bits(sums, ref_sums)
    np.testing.assert_array_equal(detected, ref_detected)
    assert found == ref
    # the per-row sums are those of the column group-sum kernel on the transposed arrays
    if dtype != np.int64 and X.nnz:
        part, _, _ = _accel.col_sum_by_group(data, indptr, np.zeros(X.nnz, np.int32), 1, 50,
                                             np.zeros(1, np.int32), 1)
        same_bits(sums, part[0])


@pytest.mark.parametrize("args, error, message", [
    (dict(indptr=np.array([0, 3, 2])), ValueError, "indptr must be non-decreasing"),
    (dict(indptr=np.array([0, 2, 9])), ValueError, "indptr"),
    (dict(indptr=np.array([[0, 1]])), ValueError, "1-D integer array"),
    (dict(indptr=np.array([0.0, 1.5, 3.0])), TypeError, "indptr must"),
    (dict(data=np.array(["1", "2", "3"])), TypeError, "data must"),
    (dict(sums=np.zeros(3)), ValueError, "sums must be a writeable C-contiguous float64"),
    (dict(sums=np.zeros(2, np.float32)), ValueError, "sums must be"),
    (dict(detected=np.zeros(2)), ValueError, "detected must be a writeable C-contiguous int64"),
    (dict(sums=[0.0, 0.0]), TypeError, "sums must be a NumPy array"),
])
def test_row_scan_refuses_bad_arguments(args, error, message):
    given = dict(data=np.ones(3), indptr=np.array([0, 2, 3]), sums=np.zeros(2),
                 detected=np.zeros(2, np.int64)) | args
    with pytest.raises(error, match=message):
        _kernels.csr_row_scan(**given)


@pytest.mark.parametrize("odd", [0.5, np.nan, np.inf, -3.0, 2.0**23 + 2, 2.0**-130])
def test_row_scan_sees_one_odd_value_wherever_it_stands(odd):
    # every position of a 21-value row: the vector lanes of the first 16 values and the tail
    for dtype in (np.float32, np.float64):
        for at in range(21):
            data = np.full(21, 4.0, dtype=dtype)
            data[at] = odd
            found = _kernels.csr_row_scan(data, np.array([0, 21]), np.zeros(1),
                                          np.zeros(1, np.int64))
            assert found == row_scan_model(data, [0, 21])[2], (dtype, at)
