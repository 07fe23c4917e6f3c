"""CSR input read in place by the API, and streamed statistics (stream_stats, .h5ad paths and
backed AnnData) against one in-memory call."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time

import anndata
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import _accel
import corvane
from corvane import stream
from reference import random_csc
from test_csr_kernels import same_bits


@pytest.fixture(scope="module")
def matrix():
    rng = np.random.default_rng(3)
    X = random_csc(rng, 300, 45, density=0.25).tocsr().astype(np.float32)
    X.data[::13] = 0.0
    groups = pd.Categorical(rng.choice(["a", "b", "c"], size=300))
    return X, groups


def same_stats(a, b):
    for x, y in zip(a, b):
        same_bits(x, y)


def same_groups(a, b):
    for f in ("sum", "sumsq", "count", "n_cells"):
        same_bits(getattr(a, f), getattr(b, f))
    assert list(a.labels) == list(b.labels)


@pytest.fixture
def no_transpose(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the matrix was transposed")
    monkeypatch.setattr(_accel, "csc_to_csr", refuse)


@pytest.mark.parametrize("lognorm", [False, True])
@pytest.mark.parametrize("container", [sp.csr_matrix, sp.csr_array])
def test_api_reads_csr_in_place_with_the_csc_bits(matrix, lognorm, container, no_transpose):
    X, groups = matrix
    C = X.tocsc()
    R = container(X)
    same_stats(corvane.gene_stats(R, lognorm=lognorm), corvane.gene_stats(C, lognorm=lognorm))
    same_groups(corvane.group_stats(R, groups, lognorm=lognorm),
                corvane.group_stats(C, groups, lognorm=lognorm))
    m_r, m_c = corvane.markers(R, groups, lognorm=lognorm), corvane.markers(C, groups,
                                                                            lognorm=lognorm)
    same_bits(m_r.diff, m_c.diff)
    same_bits(m_r.score, m_c.score)
    pd.testing.assert_frame_equal(corvane.top_markers(R, groups, n=4),
                                  corvane.top_markers(C, groups, n=4))
    same_bits(corvane.overdispersion_scores(R, lognorm=lognorm),
              corvane.overdispersion_scores(C, lognorm=lognorm))
    same_bits(corvane.highly_variable(R, n_top=7).genes, corvane.highly_variable(C, n_top=7).genes)
    adata = anndata.AnnData(R, obs=pd.DataFrame({"g": groups}, index=[str(i) for i in range(300)]))
    same_groups(corvane.group_stats(adata, "g"), corvane.group_stats(C, groups))


def cuts_for(kind, n):
    return {"1": 1, "7": 7, "whole": None, "uneven": None}[kind], (
        1000 if kind == "uneven" else None)


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("chunks", ["1", "7", "uneven", "whole"])
@pytest.mark.parametrize("lognorm", [False, True])
def test_stream_stats_equals_one_call(matrix, fmt, chunks, lognorm):
    X, groups = matrix
    source = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[fmt]
    if fmt == "dense":  # a dense matrix stores no zeros
        X = X.copy()
        X.eliminate_zeros()
    chunk_size, budget = cuts_for(chunks, X.shape[0])
    rng = np.random.default_rng(0)
    ia = np.sort(rng.choice(np.flatnonzero(groups == "a"), 20, replace=False))
    ib = np.flatnonzero(groups == "c")
    seen = []
    s = stream.stream_stats(source, groups, in_a=ia, in_b=ib, lognorm=lognorm,
                            chunk_size=chunk_size, memory_budget=budget, progress=seen.append)
    same_stats(s.genes, corvane.gene_stats(X.tocsc(), lognorm=lognorm))
    same_groups(s.groups, corvane.group_stats(X.tocsc(), groups, lognorm=lognorm))
    cmp = corvane.compare_groups(X, ia, ib, lognorm=lognorm)
    same_stats(s.comparison, cmp)
    passes = 2 if fmt == "csr" else 1  # a dense matrix in memory becomes CSC
    assert [p.pass_index for p in seen] == sorted(p.pass_index for p in seen)
    assert {p.n_passes for p in seen} == {passes}
    assert seen[-1].done == seen[-1].total == len(seen) // passes
    if chunks == "1":
        assert seen[-1].total == (X.shape[0] if fmt == "csr" else X.shape[1])


def test_stream_stats_without_groups_or_comparison(matrix):
    X, _ = matrix
    s = stream.stream_stats(X, chunk_size=50)
    assert s.groups is None and s.comparison is None
    same_stats(s.genes, corvane.gene_stats(X))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(chunk_size=0), ValueError, "chunk_size must be None or a positive int"),
    (dict(memory_budget=1.5), TypeError, "memory_budget must be None or a positive int"),
    (dict(in_a=[0]), TypeError, "give both in_a and in_b"),
    (dict(in_a=[0, 1], in_b=[1]), ValueError, "in_a and in_b share 1 cells"),
])
def test_stream_stats_checks_its_arguments(matrix, kwargs, error, message):
    with pytest.raises(error, match=message):
        stream.stream_stats(matrix[0], **kwargs)


@pytest.fixture(scope="module")
def h5ad_files(matrix, tmp_path_factory):
    X, groups = matrix
    folder = tmp_path_factory.mktemp("h5ad")
    obs = pd.DataFrame({"g": groups}, index=[f"c{i}" for i in range(X.shape[0])])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(X.shape[1])])
    paths = {}
    for fmt, M in (("csr", X), ("csc", X.tocsc()), ("dense", X.toarray())):
        paths[fmt] = folder / f"{fmt}.h5ad"
        anndata.AnnData(M, obs=obs, var=var).write_h5ad(paths[fmt])
    return paths, anndata.AnnData(X, obs=obs, var=var)


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("how", ["path", "str", "backed"])
def test_h5ad_on_disk_equals_in_memory(h5ad_files, fmt, how):
    paths, adata = h5ad_files
    ref = adata
    if fmt == "dense":  # a dense matrix stores no zeros
        ref = adata.copy()
        ref.X.eliminate_zeros()
    adata = ref
    src = {"path": paths[fmt], "str": str(paths[fmt]),
           "backed": anndata.read_h5ad(paths[fmt], backed="r")}[how]
    try:
        same_stats(corvane.gene_stats(src, lognorm=True, chunk_size=37),
                   corvane.gene_stats(adata, lognorm=True))
        same_groups(corvane.group_stats(src, "g", memory_budget=4096),
                    corvane.group_stats(adata, "g"))
        pd.testing.assert_frame_equal(corvane.top_markers(src, "g", n=3),
                                      corvane.top_markers(adata, "g", n=3))
        same_bits(corvane.highly_variable(src, n_top=5).scores,
                  corvane.highly_variable(adata, n_top=5).scores)
        in_a, in_b = adata.obs["g"] == "a", adata.obs["g"] == "b"
        s = stream.stream_stats(src, "g", in_a=in_a, in_b=in_b, lognorm=True, chunk_size=64)
        same_stats(s.comparison, corvane.compare_groups(ref, in_a, in_b, lognorm=True))
        same_groups(s.groups, corvane.group_stats(ref, "g", lognorm=True))
    finally:
        if how == "backed":
            src.file.close()


@pytest.fixture(scope="module")
def h5ad_with_layers(matrix, tmp_path_factory):
    """A file whose X, layer "counts" and raw differ, and an obs column of strings."""
    X, groups = matrix
    path = tmp_path_factory.mktemp("layers") / "x.h5ad"
    obs = pd.DataFrame({"g": groups, "name": [f"n{i}" for i in range(X.shape[0])]},
                       index=[f"c{i}" for i in range(X.shape[0])])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(X.shape[1])])
    adata = anndata.AnnData(X * 2, obs=obs, var=var, layers={"counts": X.tocsc() * 3})
    adata.raw = anndata.AnnData(X, obs=obs, var=var[::-1].copy())
    adata.write_h5ad(path)
    return path, adata


@pytest.mark.parametrize("pick", [dict(), dict(layer="counts"), dict(use_raw=True)])
def test_a_path_reads_its_layers_and_raw_in_place(h5ad_with_layers, pick):
    path, adata = h5ad_with_layers
    same_stats(corvane.gene_stats(path, **pick, chunk_size=41), corvane.gene_stats(adata, **pick))
    same_groups(corvane.group_stats(path, "g", **pick), corvane.group_stats(adata, "g", **pick))
    # gene names from var (raw's own var with use_raw)
    pd.testing.assert_frame_equal(corvane.top_markers(path, "g", n=3, **pick),
                                  corvane.top_markers(adata, "g", n=3, **pick))


@pytest.mark.parametrize("call, message", [
    (lambda p: corvane.gene_stats(p, layer="x"),
     r"layer 'x' is not in adata.layers \(it has 'counts'\)"),
    (lambda p: corvane.group_stats(p, "missing"),
     r"'missing' is not a column of adata.obs \(it has \['g', 'name'\]\)"),
    (lambda p: corvane.gene_stats(p, layer="counts", use_raw=True), "either layer= or use_raw"),
])
def test_a_path_names_what_it_lacks(h5ad_with_layers, call, message):
    with pytest.raises(ValueError, match=message):
        call(h5ad_with_layers[0])


def test_a_path_without_raw_says_so(h5ad_files):
    with pytest.raises(ValueError, match="use_raw=True, but adata.raw is None"):
        corvane.gene_stats(h5ad_files[0]["csr"], use_raw=True)


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("size", [1, 50, 10**6])
def test_sample_values_spans_the_stored_values(h5ad_files, fmt, size):
    paths, adata = h5ad_files
    X = adata.X if fmt == "csr" else adata.X.tocsc() if fmt == "csc" else adata.X.toarray()
    stored = X.ravel() if fmt == "dense" else X.data
    for where in (paths[fmt], X) if fmt != "dense" else (paths[fmt],):
        sample = stream.sample_values(where, size=size, stretches=4)
        assert sample.dtype == stored.dtype
        # the first and the last values among at most `size` (or one run of whole rows)
        assert sample[0] == stored[0]
        if size >= 2 * (X.shape[1] if fmt == "dense" else 1):
            assert sample[-1] == stored[-1]
        assert sample.size <= max(size, X.shape[1] if fmt == "dense" else 1)
        # runs of consecutive stored values
        runs = np.split(sample, 4) if sample.size % 4 == 0 and sample.size > 4 else [sample]
        for run in runs:
            at = np.flatnonzero(stored == run[0])
            assert any(np.array_equal(stored[a:a + run.size], run) for a in at)
    if size == 10**6:  # all of them
        same_bits(stream.sample_values(paths[fmt], size=size), stored)


def sequential_row_sums(dense):
    """Each row's values added one after another in float64 (Python's sum() compensates)."""
    out = []
    for row in dense:
        acc = 0.0
        for v in row:
            if v != 0:
                acc += float(v)
        out.append(acc)
    return np.array(out)


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("chunk_size", [1, 7, None])
def test_cell_sums_add_each_cell_in_gene_order(fmt, chunk_size):
    rng = np.random.default_rng(8)
    dense = (rng.lognormal(0, 3, size=(60, 25)) * (rng.random((60, 25)) < 0.4)).astype(
        np.float32)
    dense[[0, 17, 59]] = 0  # empty rows, at both ends too
    X = sp.csr_array(dense)
    source = {"csr": X, "csc": X.tocsc(), "dense": dense}[fmt]
    ref = sequential_row_sums(dense)
    same_bits(stream.cell_sums(source, chunk_size=chunk_size), ref)
    s = stream.stream_stats(source, chunk_size=chunk_size, cell_sums=True, values=True)
    same_bits(s.cell_sums, ref)
    assert s.values == (float(dense[dense != 0].min()), float(dense.max()), False)


@pytest.mark.parametrize("values, expected", [
    ([0.0, 3.0, 7.0], (0.0, 7.0, True)),
    ([2.0, -1.0, 5.5], (-1.0, 5.5, False)),
    ([1.0, np.nan, 4.0], None),  # NaN: no order, not whole
    ([], (None, None, True)),
])
def test_value_range_over_chunks(values, expected):
    X = sp.csr_array((np.array(values), np.arange(len(values)), np.arange(len(values) + 1)),
                     shape=(len(values), max(len(values), 1)))
    v = stream.stream_stats(X, chunk_size=1, values=True).values
    assert stream.stream_stats(X).values is None
    if expected is None:
        assert np.isnan(v.min) and np.isnan(v.max) and not v.integers
    else:
        assert v == expected


@pytest.mark.parametrize("subsample, seed", [(5, 0), (5, 3), (1000, 1)])
def test_stream_subsample_draws_the_cells_compare_groups_draws(matrix, subsample, seed):
    X, groups = matrix
    in_a, in_b = groups == "a", groups == "b"
    s = stream.stream_stats(X, in_a=in_a, in_b=in_b, subsample=subsample, seed=seed,
                            lognorm=True, chunk_size=16)
    same_stats(s.comparison, corvane.compare_groups(X, in_a, in_b, subsample=subsample,
                                                    seed=seed, lognorm=True))
    assert (s.comparison.n_a, s.comparison.n_b) == (min(subsample, in_a.sum()),
                                                    min(subsample, in_b.sum()))


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("budget", [4096, None])
def test_cell_qc_against_row_by_row_sums(fmt, budget):
    rng = np.random.default_rng(12)
    X = random_csc(rng, 90, 40, density=0.3).tocsr().astype(np.float32)
    X.data[::9] = 0  # stored zeros: not detected
    mask = np.zeros(40, bool)
    mask[[0, 7, 39]] = True
    source = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[fmt]
    q = stream.cell_qc(source, mask, memory_budget=budget)
    dense = X.toarray()
    same_bits(q.sums, sequential_row_sums(dense))
    same_bits(q.masked_sums, sequential_row_sums(np.where(mask, dense, 0)))
    np.testing.assert_array_equal(q.detected, (dense != 0).sum(axis=1))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_cell_qc_refuses_an_index_beyond_the_matrix(fmt):
    X = sp.csr_matrix(np.arange(1, 13, dtype=np.float32).reshape(3, 4))
    if fmt == "csc":
        X = X.tocsc()
    X.indices[5] = 4
    with pytest.raises(ValueError, match=r"indices\[5\] = 4 is outside"):
        stream.cell_qc(X, np.ones(4, bool))


@pytest.mark.parametrize("values", ["counts", "fractions", "below zero", "NaN", "inf",
                                    "nothing stored"])
@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
def test_scan_values_tells_what_the_values_are_in_one_read(tmp_path, values, fmt):
    rng = np.random.default_rng(11)
    X = random_csc(rng, 120, 30, density=0.3).tocsr()
    X.data = rng.integers(1, 50, X.nnz).astype(np.float32)
    X.data[::11] = 0  # stored zeros: in the sums, not among the detected
    X.data[-1] = {"counts": 3, "fractions": 0.5, "below zero": -2, "NaN": np.nan,
                  "inf": np.inf, "nothing stored": 0}[values]
    if values == "nothing stored":
        X = sp.csr_array(X.shape, dtype=np.float32)
    source = {"csr": X, "csc": X.tocsc(), "dense": X.toarray()}[fmt]
    path = tmp_path / "x.h5ad"
    anndata.AnnData(source).write_h5ad(path)
    dense = X.toarray()
    for where in (path, source):
        s = stream.scan_values(where, memory_budget=4096)  # many chunks
        assert s.kind == corvane.stream.value_kind(X)
        stored = source[source != 0] if fmt == "dense" else source.data  # as read
        if stored.size and values != "NaN":
            assert s.values == (stored.min(), stored.max(), np.all(np.floor(stored) == stored))
        same_bits(s.sums, sequential_row_sums(dense))
        np.testing.assert_array_equal(s.detected, (dense != 0).sum(axis=1))
    if values == "NaN":
        assert np.isnan(s.values.min) and np.isnan(s.values.max) and not s.values.integers


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(subsample=3), TypeError, "subsample and seed draw the cells of in_a and in_b"),
    (dict(seed=1, in_a=[0], in_b=[1]), TypeError, "seed is only used with subsample"),
    (dict(subsample=0, in_a=[0], in_b=[1]), ValueError, "subsample must be None or a positive"),
    (dict(cell_sums=1), TypeError, "cell_sums"),
])
def test_stream_subsample_and_extras_check_their_arguments(matrix, kwargs, error, message):
    with pytest.raises(error, match=message):
        stream.stream_stats(matrix[0], **kwargs)


# ---------------------------------------------------------------------------------------------
# CSC row indices are held to the rule of CSR column indices, loaded and streamed


def _damaged_csc(kind):
    """A 60 x 20 CSC matrix with one fault in its row indices, and the fault's message."""
    X = random_csc(np.random.default_rng(8), 60, 20, density=0.3).astype(np.float32)
    ix = X.indices
    p = int(X.indptr[4])  # column 4 holds at least two entries at this density
    assert X.indptr[5] - p >= 2
    if kind == "past the rows":
        ix[p + 1] = 60
        return X, rf"^X\.indices\[{p + 1}\] = 60 is outside \[0, nrows = 60\)$"
    if kind == "negative":
        ix[p + 1] = -1
        return X, rf"^X\.indices\[{p + 1}\] = -1 is outside \[0, nrows = 60\)$"
    if kind == "duplicate":
        ix[p + 1] = ix[p]
    else:  # unsorted
        ix[p], ix[p + 1] = ix[p + 1], ix[p]
    return X, (rf"^X\.indices must ascend strictly within each column .* indices\[{p}\] = "
               rf"{ix[p]} >= indices\[{p + 1}\] = {ix[p + 1]}$")


def _write_csc(path, X):
    """X stored as it is (anndata would canonicalise it first)."""
    import h5py
    anndata.AnnData(sp.csc_matrix(X.shape, dtype=np.float32)).write_h5ad(path)
    with h5py.File(path, "r+") as f:
        del f["X"]
        g = f.create_group("X")
        g.attrs.update({"encoding-type": "csc_matrix", "encoding-version": "0.1.0",
                        "shape": X.shape})
        g["data"], g["indices"], g["indptr"] = X.data, X.indices, X.indptr


STREAMED = {
    "gene_stats": lambda X: corvane.gene_stats(X, chunk_size=3),
    "group_stats": lambda X: corvane.group_stats(X, np.arange(60) % 3, chunk_size=3),
    "highly_variable": lambda X: corvane.highly_variable(X, 5, min_cells=0),
    "cell_sums": lambda X: stream.cell_sums(X, chunk_size=3),
    "stream_stats": lambda X: stream.stream_stats(X, cell_sums=True, chunk_size=3),
}


@pytest.mark.parametrize("kind", ["past the rows", "negative", "duplicate", "unsorted"])
@pytest.mark.parametrize("call", sorted(STREAMED))
def test_damaged_csc_rows_are_refused_when_streamed(tmp_path, kind, call):
    X, message = _damaged_csc(kind)
    _write_csc(tmp_path / "x.h5ad", X)
    with pytest.raises(ValueError, match=message):
        STREAMED[call](tmp_path / "x.h5ad")


@pytest.mark.parametrize("kind", ["past the rows", "negative"])
@pytest.mark.parametrize("call", sorted(STREAMED))
def test_csc_rows_outside_the_matrix_are_refused_in_memory(kind, call):
    # Duplicates and unsorted rows in memory are summed in a canonical copy, as for CSR.
    X, message = _damaged_csc(kind)
    with pytest.raises(ValueError, match=message):
        STREAMED[call](X)


def test_canonical_csc_streams_to_the_loaded_results(tmp_path):
    X, _ = _damaged_csc("none")
    X.sort_indices()
    path = tmp_path / "x.h5ad"
    _write_csc(path, X)
    same_stats(STREAMED["gene_stats"](path), STREAMED["gene_stats"](X))
    g, h = (STREAMED["group_stats"](M) for M in (path, X))
    for field in ("sum", "sumsq", "count", "n_cells"):
        same_bits(getattr(g, field), getattr(h, field))
    same_bits(STREAMED["highly_variable"](path).scores, STREAMED["highly_variable"](X).scores)
    same_bits(STREAMED["cell_sums"](path), STREAMED["cell_sums"](X))


# ---------------------------------------------------------------------------------------------
# NaN: the same bits on every path


def test_nan_results_have_the_same_bits_on_every_path(tmp_path):
    # NaNs of both signs and infinities of both signs in the same genes: which NaN a sum keeps
    # depends on the operand order, which the layouts' kernels do not share.
    rng = np.random.default_rng(12)
    X = random_csc(rng, 3000, 40, density=0.5).tocsr().astype(np.float32)
    pos = rng.choice(X.nnz, 60, replace=False)
    X.data[pos] = rng.choice(np.array([np.nan, -np.nan, np.inf, -np.inf], np.float32), 60)
    groups = np.arange(3000) % 3
    a = np.arange(3000) % 2 == 0
    paths = {"csr": X, "csc": X.tocsc()}
    for fmt, M in list(paths.items()):
        anndata.AnnData(M).write_h5ad(tmp_path / f"{fmt}.h5ad")
        paths[f"{fmt} streamed"] = tmp_path / f"{fmt}.h5ad"

    def results(M):
        out = {}
        for lognorm in (False, True):
            for n in (1, 2):
                g = corvane.gene_stats(M, lognorm=lognorm, n_threads=n, chunk_size=700)
                s = corvane.group_stats(M, groups, lognorm=lognorm, n_threads=n, chunk_size=700)
                out[lognorm, n] = (g.mean, g.var, s.sum, s.sumsq)
        st = stream.stream_stats(M, in_a=a, in_b=~a, cell_sums=True, chunk_size=700)
        out["compare"] = st.comparison[:3]
        out["cell_sums"] = (st.cell_sums, stream.cell_sums(M, chunk_size=700))
        out["markers"] = corvane.markers(M, groups, lognorm=True)[:2]
        return out

    want = results(X)
    assert np.isnan(want[False, 1][0]).sum() > 5  # the case at hand: NaN in several genes
    for name, M in paths.items():
        got = results(M)
        for key in want:
            for g, w in zip(got[key], want[key]):
                assert g.tobytes() == w.tobytes(), (name, key)


def _readers():
    return [t for t in threading.enumerate() if t.name.startswith("corvane-read")]


@pytest.mark.parametrize("fmt", ["csr", "csc", "dense"])
@pytest.mark.parametrize("chunks", [dict(chunk_size=1), dict(chunk_size=7),
                                    dict(memory_budget="uneven"), dict(chunk_size=10**6)])
def test_any_number_of_buffers_gives_the_bits_of_one_call(h5ad_files, monkeypatch, fmt, chunks):
    paths, adata = h5ad_files
    uneven = chunks.get("memory_budget") == "uneven"
    if uneven:
        # a few kB for the buffers once the outputs and the slack are counted: chunks of
        # several rows (columns), cut where the bytes run out
        chunks = dict(memory_budget=stream._SLACK_BYTES + 16_000)
    ref = adata
    if fmt == "dense":  # a dense matrix stores no zeros
        ref = adata.copy()
        ref.X.eliminate_zeros()
    in_a, in_b = adata.obs["g"] == "a", adata.obs["g"] == "b"
    want_genes = corvane.gene_stats(ref.X.tocsc(), lognorm=True)
    want_groups = corvane.group_stats(ref.X.tocsc(), adata.obs["g"].array, lognorm=True)
    want_cmp = corvane.compare_groups(ref.X, in_a, in_b, lognorm=True)
    want_cells = stream.cell_sums(ref.X)
    for buffers in (1, 2, 3):
        monkeypatch.setattr(stream, "BUFFERS", buffers)
        seen = []
        s = stream.stream_stats(paths[fmt], "g", in_a=in_a, in_b=in_b, lognorm=True,
                                cell_sums=True, progress=seen.append, **chunks)
        if uneven:
            assert 2 < seen[-1].total < (45 if fmt == "csc" else 300)
        same_stats(s.genes, want_genes)
        same_groups(s.groups, want_groups)
        same_stats(s.comparison, want_cmp)
        same_bits(s.cell_sums, want_cells)
        same_bits(stream.cell_sums(paths[fmt], **chunks), want_cells)
        assert not _readers()


@pytest.mark.parametrize("buffers", [1, 2, 3, 5])
def test_a_buffer_is_refilled_only_after_the_caller_is_done_with_it(buffers):
    """A slow caller and a fast reader: every chunk the caller holds keeps its contents until
    the caller asks for the next one, whatever the number of buffers."""
    ring = [np.full(4, -1) for _ in range(buffers)]
    read_into = []

    def read(a, b, k):
        read_into.append(k)
        ring[k][:] = a
        return ring[k]

    cuts = list(range(0, 13))
    for a, b, chunk in stream._chunks(read, cuts, buffers):
        time.sleep(0.005)  # the reader runs ahead meanwhile, as far as the buffers allow
        assert (chunk == a).all()
        assert b == a + 1
    assert read_into == [i % buffers for i in range(12)]
    assert not _readers()


@pytest.mark.parametrize("buffers", [1, 2, 3])
@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_a_failed_read_ahead_raises_its_error_and_leaves_no_thread(h5ad_files, monkeypatch,
                                                                   fmt, buffers):
    paths, _ = h5ad_files
    monkeypatch.setattr(stream, "BUFFERS", buffers)
    real, calls = stream._H5.read, []

    def read(self, a, b, out=None):
        calls.append(a)
        if len(calls) == 3:
            raise OSError("Can't synchronously read data (a damaged chunk)")
        return real(self, a, b, out)

    monkeypatch.setattr(stream._H5, "read", read)
    with pytest.raises(OSError, match="a damaged chunk"):
        corvane.group_stats(paths[fmt], "g", chunk_size=5)
    assert not _readers()


def test_a_caller_that_stops_early_waits_for_the_read_in_flight(h5ad_files):
    paths, _ = h5ad_files

    def stop(p):
        if p.done == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        stream.stream_stats(paths["csr"], chunk_size=5, progress=stop)
    assert not _readers()


GROWTH = r"""
import sys
import anndata
import corvane

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

adata = anndata.read_h5ad(sys.argv[1], backed="r")
budget = int(sys.argv[2])
corvane.gene_stats(adata, memory_budget=budget, n_threads=1)  # imports and first-call costs
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = status("VmRSS")
corvane.group_stats(adata, "g", memory_budget=budget, n_threads=1)
print(status("VmHWM") - before)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="Linux's peak RSS")
@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="the sanitizer's allocator keeps freed memory in quarantine")
def test_a_streamed_call_grows_the_process_by_its_budget_not_the_file(tmp_path):
    """A 48 MB matrix streamed with a 16 MiB budget: the process's peak grows by the budget
    and a few MB of the interpreter's own, never by the file."""
    rng = np.random.default_rng(4)
    n, per_row = 12_000, 500
    indices = np.sort(rng.integers(0, 20_000, (n, per_row)), axis=1)
    indices[:, 1:] += np.arange(1, per_row)  # strictly ascending within each row
    X = sp.csr_array((rng.random(n * per_row, dtype=np.float32), indices.ravel().astype(np.int32),
                      np.arange(0, n * per_row + 1, per_row)), shape=(n, 20_000 + per_row))
    obs = pd.DataFrame({"g": pd.Categorical(rng.choice(["a", "b"], n))},
                       index=[str(i) for i in range(n)])
    path = tmp_path / "x.h5ad"
    anndata.AnnData(X, obs=obs).write_h5ad(path)
    budget = 16 * 2**20
    done = subprocess.run([sys.executable, "-c", GROWTH, str(path), str(budget)], check=True,
                          capture_output=True, text=True)
    growth = int(done.stdout.split()[-1])
    assert growth < budget + 4 * 2**20, growth / 2**20


@pytest.mark.parametrize("budget, buffers, full", [
    (2**30, 3, True),  # room for more: still three chunks of the efficient size in flight
    (2**28, 3, True),
    (64 * 2**20, 2, False),  # two smaller ones, not many tiny ones
    (16 * 2**20, 1, False),  # too little for two worth reading: one at a time
])
def test_the_budget_sets_the_buffers_in_flight(budget, buffers, full):
    """A file of 10^5 rows of 1,000 values (8 bytes each with their index): the buffers in
    flight and the held bytes stay within the budget, in chunks HDF5 reads at its rate."""
    src = stream._H5.__new__(stream._H5)
    src.fmt, src.shape, src.bytes_per_value = "csr", (10**5, 2000), 8
    src.offsets = np.arange(0, 1000 * 10**5 + 1, 1000, dtype=np.int64)
    held = 5 * 2**20
    plan = stream._plan(src, None, budget, held)
    rows = np.diff(plan.cuts)
    nbytes = rows * (1000 * 8 + 8) + 8
    assert plan.buffers == buffers
    assert plan.cuts[0] == 0 and plan.cuts[-1] == 10**5 and (rows > 0).all()
    assert buffers * nbytes.max() + held <= budget
    assert nbytes.max() <= stream.CHUNK_BYTES
    if full:
        assert nbytes[:-1].min() > stream.CHUNK_BYTES - 1000 * 8 - 16
    else:
        assert nbytes[:-1].min() > (budget - held - stream._SLACK_BYTES) / buffers - 8016
