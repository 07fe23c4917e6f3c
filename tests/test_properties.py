"""Generated inputs for every kernel.

Valid inputs (every accepted dtype, empty and tiny shapes, explicit zeros, duplicate and unsorted
indices, NaN and infinities, arrays of any shape where only element counts matter, non-contiguous
and byte-swapped arrays) must give exactly the result of a small, slow, independent reference
written from the documented definitions. Malformed inputs (random offsets, indices and group
codes out of range, arrays shorter than their offsets need, extreme sizes) must give the
documented message, or else a correct result or a clean ValueError/MemoryError: never a crash, a
read outside an array, or an unrelated exception.

Example counts come from the hypothesis profile chosen in conftest.py.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import pytest
from hypothesis import event, given, note
from hypothesis import strategies as st

import _accel
import reference as ref
from conftest import SANITIZED
from reference import Unreadable

pytestmark = pytest.mark.slow  # deep generated cases

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
I32_MIN, I32_MAX = -(2**31), 2**31 - 1
# Outputs larger than this many elements are not modelled: the call must fail cleanly.
MODEL_LIMIT = 1 << 20


# ---------------------------------------------------------------------------------------------
# Comparison and IEEE helpers


def same(got, want):
    """Same dtype, shape and values; NaNs agree, and so do the signs of zeros."""
    if isinstance(want, (int, float)):
        assert type(got) is type(want) and got == want, (got, want)
        return
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype, (got.dtype, want.dtype)
    assert got.shape == want.shape, (got.shape, want.shape)
    if got.dtype.kind == "f":
        assert np.array_equal(got, want, equal_nan=True), (got, want)
        numbers = ~np.isnan(want)
        assert np.array_equal(np.signbit(got[numbers]), np.signbit(want[numbers])), (got, want)
    else:
        assert np.array_equal(got, want), (got, want)


def same_all(got, want):
    assert isinstance(got, tuple) and len(got) == len(want)
    for g, w in zip(got, want):
        same(g, w)


# ---------------------------------------------------------------------------------------------
# Outcomes of malformed calls


class Documented(Exception):
    """The call must raise exactly this exception kind and message."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind, self.message = kind, message


def check_outcome(call, model):
    """Runs the kernel and its model; the kernel's outcome must be one the model allows."""
    try:
        want = model()
    except (Documented, Unreadable) as e:
        want = e
    try:
        got = call()
    except (RuntimeError, ValueError, TypeError, MemoryError, OverflowError, IndexError) as e:
        got = e
    note(f"model: {want!r}\nkernel: {got!r}")
    event(f"kernel: {type(got).__name__ if isinstance(got, Exception) else 'result'}")
    if isinstance(want, Documented):
        assert type(got) is want.kind and str(got) == want.message
    elif isinstance(got, Exception):
        # A malformed input may be refused even where a reading exists (a negative offset that
        # covers nothing, say); but only as a structural error, never a RuntimeError.
        assert isinstance(got, (ValueError, MemoryError)), got
        assert str(got), "the exception names the fault"
    else:
        assert not isinstance(want, Unreadable), f"a result where the reading fails: {want}"
        if isinstance(want, tuple):
            same_all(got, want)
        else:
            same(got, want)


# ---------------------------------------------------------------------------------------------
# Strategies

VALUE_DTYPES = ["<f8", ">f8", "<f4", ">f4", "<f2", "g", "<i4", "<i8", "u1", "?"]
OFFSET_DTYPES = ["<i8", ">i8", "<i4", "<u4", "<f8"]
INDEX_DTYPES = ["<i4", ">i4", "<i8", "<i2", "<u2", "<f8"]
WILD = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([I64_MIN, I64_MIN + 1, -(2**62), I32_MIN, I32_MAX, 2**31, 2**40, 2**62,
                     I64_MAX - 1, I64_MAX]),
)
# Lengths of vectors a kernel allocates: small, negative, or far beyond any memory. (A length
# such as 2^31 doubles could really be allocated, and filling it would exhaust the machine.)
# Under the sanitizer a failing operator new aborts instead of throwing std::bad_alloc, so only
# lengths that fail before allocating (beyond a vector's maximum size) are drawn there.
SIZES = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([I64_MIN, I64_MIN + 1, -(2**62), I32_MIN, 2**62, I64_MAX - 1, I64_MAX]
                    + ([] if SANITIZED else [2**46])),
)


def maybe(draw, good, bad: st.SearchStrategy):
    """`good` three times in four, else a draw from `bad`: most cases break one thing at a time."""
    return draw(bad) if draw(st.integers(0, 3)) == 0 else good


def values_of(dtype) -> st.SearchStrategy:
    dt = np.dtype(dtype)
    if dt.kind == "b":
        return st.booleans()
    if dt.kind == "u":
        return st.integers(0, 255)
    if dt.kind == "i":
        return st.integers(-20, 40)
    width = {2: 16, 4: 32}.get(dt.itemsize, 64)
    return st.one_of(st.just(0.0), st.integers(-2, 30).map(float), st.floats(width=width))


def layout(draw, a: np.ndarray, *, any_shape: bool) -> np.ndarray:
    """The same elements (read row-major) in another layout: a strided view, or 2-D."""
    kinds = ["flat", "strided"] + (["2d", "2d-fortran"] if any_shape else [])
    kind = draw(st.sampled_from(kinds))
    if kind == "strided":
        buf = np.zeros(2 * len(a), dtype=a.dtype)
        buf[::2] = a
        return buf[::2]
    if kind.startswith("2d"):
        rows = draw(st.sampled_from([d for d in (1, 2, 3) if len(a) % d == 0]))
        b = a.reshape(rows, len(a) // rows)
        return np.asfortranarray(b) if kind.endswith("fortran") else b
    return a


@dataclass
class Compressed:
    """A compressed sparse matrix: `nslots` slots of indices in [0, nminor)."""

    nslots: int
    nminor: int
    data: np.ndarray  # any accepted value dtype
    indices: np.ndarray  # int64
    indptr: np.ndarray  # int64


@st.composite
def compressed(draw, *, prefix=True, max_slots=6, max_minor=7):
    """Unsorted and duplicate indices, explicit zeros, empty slots, and (optionally) entries
    before indptr[0] and after the last offset, which are never read."""
    nminor = draw(st.integers(0, max_minor))
    nslots = draw(st.integers(0, max_slots))
    slots = [draw(st.lists(st.integers(0, nminor - 1), max_size=4)) if nminor else []
             for _ in range(nslots)]
    head = draw(st.integers(0, 2)) if prefix else 0
    tail = draw(st.integers(0, 2))
    junk = st.integers(nminor, nminor + 60)  # out of range: must never be looked at
    indices = (draw(st.lists(junk, min_size=head, max_size=head)) + [i for s in slots for i in s]
               + draw(st.lists(junk, min_size=tail, max_size=tail)))
    dtype = np.dtype(draw(st.sampled_from(VALUE_DTYPES)))
    values = draw(st.lists(values_of(dtype), min_size=len(indices), max_size=len(indices)))
    indptr = head + np.concatenate([[0], np.cumsum([len(s) for s in slots], dtype=np.int64)])
    return Compressed(nslots, nminor, np.array(values, dtype=dtype),
                      np.array(indices, dtype=np.int64), indptr.astype(np.int64))


def index_array(draw, a: np.ndarray, dtypes=INDEX_DTYPES, *, any_shape=True) -> np.ndarray:
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    return layout(draw, a.astype(dtype), any_shape=any_shape)


def as_f64(a) -> np.ndarray:
    """`data` as the kernels read it: float32 widened, anything else cast to float64."""
    return np.asarray(a).astype(np.float64).ravel()


def value_type_of(a) -> np.dtype:
    dt = np.asarray(a).dtype
    return np.dtype(np.float32) if dt.kind == "f" and dt.itemsize == 4 else np.dtype(np.float64)


@st.composite
def mutated(draw, m: Compressed):
    """A matrix with a few structural faults: offsets and indices replaced by wild values,
    arrays cut short."""
    indptr, indices, data = m.indptr.copy(), m.indices.copy(), as_f64(m.data)
    for fault in draw(st.lists(st.sampled_from(["offset", "index", "data", "indices"]),
                               max_size=3)):
        if fault == "offset" and len(indptr):
            indptr[draw(st.integers(0, len(indptr) - 1))] = draw(WILD)
        elif fault == "index" and len(indices):
            indices[draw(st.integers(0, len(indices) - 1))] = draw(WILD)
        elif fault == "data":
            data = data[: draw(st.integers(0, len(data)))]
        elif fault == "indices":
            indices = indices[: draw(st.integers(0, len(indices)))]
    if draw(st.booleans()) and np.all((indices >= I32_MIN) & (indices <= I32_MAX)):
        indices = indices.astype(np.int32)  # read in place by some kernels
    return indptr, indices, data


# ---------------------------------------------------------------------------------------------
# col_mean_var


def ref_col_mean_var(x, indptr, nrows, lognorm):
    return ref.col_mean_var(x, indptr, nrows, lognorm)


NROWS = st.one_of(st.integers(-3, 12), st.sampled_from([I64_MIN, I64_MIN + 1, I64_MAX, 2**53 + 1]))


@given(m=compressed(), data=st.data())
def test_col_mean_var_valid(m, data):
    nrows = data.draw(st.one_of(st.just(m.nminor), NROWS))
    n_threads = data.draw(st.sampled_from([0, 1, 2, 3, -1]))
    lognorm = data.draw(st.booleans())
    values = layout(data.draw, m.data, any_shape=True)
    indptr = index_array(data.draw, m.indptr, OFFSET_DTYPES, any_shape=False)
    got = _accel.col_mean_var(values, indptr, nrows, n_threads=n_threads, lognorm=lognorm)
    same_all(got, ref_col_mean_var(as_f64(m.data), m.indptr, nrows, lognorm))


@given(m=compressed(), data=st.data())
def test_col_mean_var_malformed(m, data):
    indptr, _, values = data.draw(mutated(m))
    if data.draw(st.integers(0, 9)) == 0:
        indptr = data.draw(st.sampled_from([indptr[:0], indptr.reshape(1, -1)]))
    nrows = maybe(data.draw, m.nminor, WILD)
    lognorm = data.draw(st.booleans())

    def model():
        if indptr.ndim != 1 or indptr.size < 1:
            raise Documented(RuntimeError, "indptr must be a 1-D integer array of length ncols+1")
        return ref_col_mean_var(values, indptr, nrows, lognorm)

    check_outcome(lambda: _accel.col_mean_var(values, indptr, nrows, lognorm=lognorm), model)


# ---------------------------------------------------------------------------------------------
# csc_to_csr


def ref_csc_to_csr(x, indices, indptr, nrows, ncols, value_type):
    if nrows < 0 or nrows >= MODEL_LIMIT or ncols < 0 or len(indptr) < ncols + 1:
        raise Unreadable("sizes")
    return ref.csc_to_csr(x, indices, indptr, nrows, ncols, value_type)


@given(m=compressed(prefix=False), data=st.data())
def test_csc_to_csr_valid(m, data):
    values = layout(data.draw, m.data, any_shape=True)
    indices = index_array(data.draw, m.indices)
    indptr = index_array(data.draw, m.indptr, OFFSET_DTYPES)
    got = _accel.csc_to_csr(values, indices, indptr, m.nminor, m.nslots)
    vt = value_type_of(m.data)
    want = ref_csc_to_csr(m.data.astype(vt), m.indices, m.indptr, m.nminor, m.nslots, vt)
    same_all(got, want)
    assert got[0].tobytes() == want[0].tobytes()  # values moved bit for bit


@given(m=compressed(prefix=False), data=st.data())
def test_csc_to_csr_malformed(m, data):
    indptr, indices, values = data.draw(mutated(m))
    nrows = maybe(data.draw, m.nminor, SIZES)
    ncols = maybe(data.draw, m.nslots, WILD)
    check_outcome(
        lambda: _accel.csc_to_csr(values, indices, indptr, nrows, ncols),
        lambda: ref_csc_to_csr(values, indices, indptr, nrows, ncols, np.float64))


# ---------------------------------------------------------------------------------------------
# col_sum_by_group


def ref_col_sum_by_group(x, indptr, indices, nrows, ncols, groups, ngroups, lognorm):
    if len(indptr) != ncols + 1:
        raise Documented(RuntimeError, "indptr must have length ncols+1")
    if len(groups) != nrows:
        raise Documented(RuntimeError, "group_of_cell must have length nrows")
    if ngroups < 0 or ncols < 0 or ngroups * ncols >= MODEL_LIMIT:
        raise Unreadable("sizes")
    return ref.col_sum_by_group(x, indptr, indices, nrows, ncols, groups, ngroups, lognorm)


GROUP_DTYPES = ["<i4", "<i8", ">i4", "<i2", "<f8"]


@given(m=compressed(), data=st.data())
def test_col_sum_by_group_valid(m, data):
    ngroups = data.draw(st.integers(0, 4))
    codes = np.array(data.draw(st.lists(
        st.one_of(st.integers(-2, ngroups + 1), st.sampled_from([I32_MIN, I32_MAX])),
        min_size=m.nminor, max_size=m.nminor)), dtype=np.int64)
    gdtype = data.draw(st.sampled_from(GROUP_DTYPES))
    if np.dtype(gdtype).itemsize < 4:
        codes = np.clip(codes, -100, 100)
    lognorm = data.draw(st.booleans())
    n_threads = data.draw(st.sampled_from([0, 1, 2, 3]))
    got = _accel.col_sum_by_group(
        layout(data.draw, m.data, any_shape=True), index_array(data.draw, m.indptr, OFFSET_DTYPES),
        index_array(data.draw, m.indices), m.nminor, m.nslots,
        index_array(data.draw, codes, [gdtype]), ngroups, lognorm=lognorm, n_threads=n_threads)
    want = ref_col_sum_by_group(as_f64(m.data), m.indptr, m.indices, m.nminor, m.nslots,
                                codes, ngroups, lognorm)
    same_all(got, want)


@given(m=compressed(), data=st.data())
def test_col_sum_by_group_malformed(m, data):
    indptr, indices, values = data.draw(mutated(m))
    nrows = maybe(data.draw, m.nminor, WILD)
    ncols = maybe(data.draw, m.nslots, WILD)
    ncodes = maybe(data.draw, m.nminor, st.integers(0, 8))
    codes = np.array(data.draw(st.lists(
        st.one_of(st.integers(-2, 5), st.sampled_from([I32_MIN, I32_MAX])),
        min_size=ncodes, max_size=ncodes)), dtype=np.int32)
    # Negative counts must fail; a huge count would allocate for real, so none is drawn.
    ngroups = maybe(data.draw, data.draw(st.integers(0, 5)), st.sampled_from([-2, -1, I32_MIN]))
    lognorm = data.draw(st.booleans())
    check_outcome(
        lambda: _accel.col_sum_by_group(values, indptr, indices, nrows, ncols, codes, ngroups,
                                        lognorm=lognorm),
        lambda: ref_col_sum_by_group(values, indptr, indices, nrows, ncols, codes, ngroups,
                                     lognorm))


# ---------------------------------------------------------------------------------------------
# subsample_de_rank


def ref_subsample_de_rank(x, indptr, indices, nrows, ngenes, membership, lognorm):
    if len(indptr) != nrows + 1:
        raise Documented(RuntimeError, "indptr must have length nrows+1 (CSR cell-major)")
    if len(membership) != nrows:
        raise Documented(RuntimeError, "membership must have length nrows")
    if ngenes < 0:
        raise Documented(ValueError, "vector too long")
    if ngenes >= MODEL_LIMIT:
        raise Unreadable("sizes")
    return ref.subsample_de_rank(x, indptr, indices, nrows, ngenes, membership, lognorm)


MEMBERSHIP = st.one_of(st.integers(-3, 3), st.sampled_from([I32_MIN, I32_MAX, 100]))


@given(m=compressed(), data=st.data())
def test_subsample_de_rank_valid(m, data):
    membership = np.array(data.draw(st.lists(MEMBERSHIP, min_size=m.nslots, max_size=m.nslots)),
                          dtype=np.int64)
    lognorm = data.draw(st.booleans())
    got = _accel.subsample_de_rank(
        layout(data.draw, m.data, any_shape=True), index_array(data.draw, m.indptr, OFFSET_DTYPES),
        index_array(data.draw, m.indices), m.nslots, m.nminor,
        index_array(data.draw, membership, GROUP_DTYPES[:3]), lognorm=lognorm)
    same_all(got, ref_subsample_de_rank(as_f64(m.data), m.indptr, m.indices, m.nslots, m.nminor,
                                        membership, lognorm))


@given(m=compressed(), data=st.data())
def test_subsample_de_rank_malformed(m, data):
    indptr, indices, values = data.draw(mutated(m))
    nrows = maybe(data.draw, m.nslots, WILD)
    nmember = maybe(data.draw, m.nslots, st.integers(0, 8))
    membership = np.array(data.draw(st.lists(MEMBERSHIP, min_size=nmember, max_size=nmember)),
                          dtype=np.int32)
    ngenes = maybe(data.draw, m.nminor, SIZES)
    lognorm = data.draw(st.booleans())
    check_outcome(
        lambda: _accel.subsample_de_rank(values, indptr, indices, nrows, ngenes, membership,
                                         lognorm=lognorm),
        lambda: ref_subsample_de_rank(values, indptr, indices, nrows, ngenes, membership,
                                      lognorm))


# ---------------------------------------------------------------------------------------------
# markers_one_vs_rest


def ref_markers(S, NE, nper, ncells):
    if S is None or S.ndim != 2:
        raise Documented(RuntimeError, "S must be a 2-D (ngroups, ngenes) array")
    if NE is None or NE.shape != S.shape:
        raise Documented(RuntimeError, "NE must match S shape")
    G, K = S.shape
    if nper is None or nper.size != G:
        raise Documented(RuntimeError, "nper must have length ngroups")
    return ref.markers_from_sums(S, NE, nper, ncells)


SUMS = st.one_of(st.integers(0, 40).map(float), st.floats(width=64), st.floats(-1e3, 1e3))
NCELLS = st.one_of(st.integers(-5, 60), st.sampled_from([I64_MIN, I64_MAX, 2**53 + 1]))


@given(data=st.data())
def test_markers_one_vs_rest_valid(data):
    G, K = data.draw(st.integers(0, 4)), data.draw(st.integers(0, 5))
    S = np.array(data.draw(st.lists(SUMS, min_size=G * K, max_size=G * K)),
                 dtype=np.float64).reshape(G, K)
    NE = np.array(data.draw(st.lists(st.one_of(st.integers(-2, 30).map(float), st.floats()),
                                     min_size=G * K, max_size=G * K))).reshape(G, K)
    nper = np.array(data.draw(st.lists(st.one_of(st.integers(0, 50), WILD), min_size=G,
                                       max_size=G)), dtype=np.int64)
    ncells = data.draw(NCELLS)

    def shown(a):  # another dtype or layout holding the same values
        kind = data.draw(st.sampled_from(["c", "fortran", "strided", "big-endian", "float32"]))
        if kind == "fortran":
            return np.asfortranarray(a)
        if kind == "strided":
            return np.repeat(a, 2, axis=1)[:, ::2]
        if kind == "big-endian":
            return a.astype(">f8")
        with np.errstate(over="ignore"):
            single = a.astype(np.float32)
        if kind == "float32" and np.array_equal(single.astype(np.float64), a, equal_nan=True):
            return single
        return a

    nper_shape = data.draw(st.sampled_from([(G,), (G, 1), (1, G)]))
    got = _accel.markers_one_vs_rest(shown(S), shown(NE), nper.reshape(nper_shape), ncells)
    same_all(got, ref_markers(S, NE, nper, ncells))


@given(data=st.data())
def test_markers_one_vs_rest_malformed(data):
    shapes = st.lists(st.integers(0, 3), min_size=0, max_size=3).map(tuple)
    S_shape = maybe(data.draw, data.draw(st.tuples(st.integers(0, 3), st.integers(0, 4))), shapes)
    NE_shape = maybe(data.draw, S_shape, shapes)
    nper_len = maybe(data.draw, S_shape[0] if S_shape else 0, st.integers(0, 4))
    S = np.array(data.draw(st.lists(SUMS, min_size=math.prod(S_shape),
                                    max_size=math.prod(S_shape)))).reshape(S_shape)
    NE = np.array(data.draw(st.lists(st.floats(), min_size=math.prod(NE_shape),
                                     max_size=math.prod(NE_shape)))).reshape(NE_shape)
    nper = np.array(data.draw(st.lists(WILD, min_size=nper_len, max_size=nper_len)),
                    dtype=np.int64)
    ncells = data.draw(NCELLS)
    check_outcome(lambda: _accel.markers_one_vs_rest(S, NE, nper, ncells),
                  lambda: ref_markers(S, NE, nper, ncells))


# ---------------------------------------------------------------------------------------------
# overdispersion: loose properties (the exact reference is long)


def usable(mean, var, nobs):
    with np.errstate(invalid="ignore"):
        return (nobs >= 3) & (mean > 0) & (var > 0)


def check_scores(score, mean, var, nobs):
    assert score.dtype == np.float64 and score.shape == (mean.size,)
    assert np.all(np.isfinite(score))
    # Minus the log of a probability: never below 0 (-0.0 is allowed), whatever nobs.
    assert not np.any(score < 0)
    ok = usable(mean.ravel(), var.ravel(), nobs.ravel())
    zeros = score[~ok] if ok.sum() >= 11 else score
    assert np.all(zeros == 0) and not np.any(np.signbit(zeros))


GENE_MEANS = st.one_of(st.floats(1e-3, 1e3), st.sampled_from([0.0, -1.0, math.nan, math.inf]))


@given(data=st.data())
def test_overdispersion_properties(data):
    G = data.draw(st.integers(0, 50))
    mean = np.array(data.draw(st.lists(GENE_MEANS, min_size=G, max_size=G)))
    factor = np.array(data.draw(st.lists(st.one_of(st.floats(0.01, 100), st.just(0.0)),
                                         min_size=G, max_size=G)))
    with np.errstate(invalid="ignore"):
        var = mean * factor
    nobs = np.array(data.draw(st.lists(st.one_of(st.integers(0, 40), WILD), min_size=G,
                                       max_size=G)), dtype=np.int64)
    score = _accel.overdispersion(mean, var, nobs)
    note(f"score={score!r}")
    check_scores(score, mean, var, nobs)

    # Any shape with the same element count and any numeric dtype read as float64/int64.
    rows = data.draw(st.sampled_from([d for d in (1, 2, 5) if G % d == 0]))
    same(_accel.overdispersion(mean.reshape(rows, -1), np.asfortranarray(var.reshape(rows, -1)),
                               nobs.astype(">i8")), score)

    # Genes carry their scores with them when they are reordered, as long as the sort that
    # the trend fit uses has no ties to break.
    ok = usable(mean, var, nobs)
    if len({math.log(m) for m in mean[ok].tolist()}) == ok.sum():  # x as the kernel has it
        perm = np.array(data.draw(st.permutations(range(G))), dtype=np.int64)
        same(_accel.overdispersion(mean[perm], var[perm], nobs[perm]), score[perm])


@given(data=st.data())
def test_overdispersion_on_a_power_law_scores_ln2(data):
    # var = c * mean^b is a line in log-log; the local linear trend reproduces it, so every
    # usable gene has observed variance equal to its trend: tail probability 1/2.
    G = data.draw(st.integers(11, 60))
    # Distinct means, at least a factor 10^(1/20) apart.
    mean = 10.0 ** (np.array(data.draw(st.lists(st.integers(-40, 60), min_size=G, max_size=G,
                                                unique=True))) / 20)
    c, b = data.draw(st.floats(0.1, 10)), data.draw(st.floats(0.5, 2.0))
    nobs = np.array(data.draw(st.lists(st.integers(3, 500), min_size=G, max_size=G)))
    score = _accel.overdispersion(mean, c * mean**b, nobs)
    np.testing.assert_allclose(score, math.log(2), rtol=0, atol=1e-6)


@given(data=st.data())
def test_overdispersion_malformed(data):
    counts = [data.draw(st.integers(0, 30)) for _ in range(3)]
    mean = np.array(data.draw(st.lists(st.one_of(GENE_MEANS, st.floats()), min_size=counts[0],
                                       max_size=counts[0])))
    var = np.array(data.draw(st.lists(st.one_of(GENE_MEANS, st.floats()), min_size=counts[1],
                                      max_size=counts[1])))
    nobs = np.array(data.draw(st.lists(WILD, min_size=counts[2], max_size=counts[2])),
                    dtype=np.int64)
    if counts[0] != counts[1] or counts[0] != counts[2]:
        with pytest.raises(RuntimeError, match=r"^mean/var/nobs length mismatch$"):
            _accel.overdispersion(mean, var, nobs)
    else:
        check_scores(_accel.overdispersion(mean, var, nobs), mean, var, nobs)


# ---------------------------------------------------------------------------------------------
# viewer_cell_order


def ref_viewer_cell_order(codes, emb, grid):
    codes = np.asarray(codes)
    if codes.ndim != 1:
        raise Documented(RuntimeError, "primary_code must be a 1-D int array")
    n = codes.size
    if emb is not None:
        e = np.asarray(emb, dtype=np.float64)
        if e.ndim != 2 or e.shape[1] < 2:
            raise Documented(RuntimeError, "emb must be (ncells, >=2)")
        if e.shape[0] != n:
            raise Documented(RuntimeError, "emb rows must equal ncells")
        if grid > 2**31:
            raise Unreadable("grid")  # refused with ValueError: keys would not fit in 64 bits
    return ref.viewer_cell_order(codes, emb, grid)


GRID = st.sampled_from([I64_MIN, -1, 0, 1, 2, 3, 4, 5, 7, 8, 16, 33, 1000, 1024, 2**16 + 1,
                        2**31, 2**31 + 1, I64_MAX])
COORD = st.one_of(st.integers(-3, 3).map(float), st.floats(-10, 10), st.floats())
CODE_DTYPES = ["<i4", ">i4", "<i8", "<i2", "<f8", "<u2"]


@given(data=st.data())
def test_viewer_cell_order_valid(data):
    n = data.draw(st.integers(0, 40))
    cdtype = np.dtype(data.draw(st.sampled_from(CODE_DTYPES)))
    low = 0 if cdtype.kind == "u" else -3
    codes = np.array(data.draw(st.lists(st.integers(low, 3), min_size=n, max_size=n)),
                     dtype=cdtype)
    if cdtype == np.float64 and n:
        codes = codes + data.draw(st.sampled_from([0.0, 0.25, 0.75]))  # truncated by the cast
    grid = data.draw(GRID.filter(lambda g: g <= 2**31))
    cols = data.draw(st.integers(2, 4))
    emb = np.array(data.draw(st.lists(COORD, min_size=n * cols, max_size=n * cols)),
                   dtype=np.float64).reshape(n, cols)
    kind = data.draw(st.sampled_from(["none", "c", "fortran", "strided", "float32", "list"]))
    if kind == "list" and n == 0:
        kind = "c"  # an empty nested list is 1-D
    with np.errstate(over="ignore"):
        single = emb.astype(np.float32)
    given_emb = {
        "none": None, "c": emb, "fortran": np.asfortranarray(emb),
        "strided": np.repeat(emb, 2, axis=0)[::2], "float32": single, "list": emb.tolist(),
    }[kind]
    if kind == "float32":
        emb = single.astype(np.float64)
    got = _accel.viewer_cell_order(layout(data.draw, codes, any_shape=False), given_emb, grid)
    same(got, ref_viewer_cell_order(codes, None if kind == "none" else emb, grid))


@given(data=st.data())
def test_viewer_cell_order_malformed(data):
    n = data.draw(st.integers(0, 6))
    codes_shape = maybe(data.draw, (n,), st.sampled_from([(n, 1), (), (1, n)]))
    codes = np.array(data.draw(st.lists(st.integers(I32_MIN, I32_MAX), min_size=math.prod(
        codes_shape), max_size=math.prod(codes_shape))), dtype=np.int32).reshape(codes_shape)
    emb_shape = maybe(data.draw, data.draw(st.sampled_from([None, (n, 2), (n, 3)])),
                      st.sampled_from([(n, 1), (n,), (n + 1, 2), (max(n - 1, 0), 2), (n, 2, 1)]))
    emb = None if emb_shape is None else np.array(data.draw(st.lists(
        COORD, min_size=math.prod(emb_shape), max_size=math.prod(emb_shape)))).reshape(emb_shape)
    grid = data.draw(GRID)
    check_outcome(lambda: _accel.viewer_cell_order(codes, emb, grid),
                  lambda: ref_viewer_cell_order(codes, emb, grid))
