"""The lognorm rule: functions that compare expression levels look at what they are given."""

from __future__ import annotations

import tracemalloc

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane
from corvane._levels import value_kind

anndata = pytest.importorskip("anndata")

RNG = np.random.default_rng(5)
COUNTS = sp.csc_matrix(RNG.poisson(1.5, size=(60, 30)).astype(np.float64))
LOGGED = COUNTS.copy()
LOGGED.data = np.log1p(LOGGED.data / 3)
SCALED = sp.csc_matrix(COUNTS.toarray() - COUNTS.toarray().mean(axis=0))
GROUPS = np.repeat([0, 1, 2], 20)


@pytest.mark.parametrize("M, kind", [
    (COUNTS, "counts"),
    (sp.csr_array(COUNTS.astype(np.int32)), "counts"),
    (sp.csr_matrix(COUNTS.astype(np.float32)), "counts"),
    (COUNTS.toarray().astype(bool), "counts"),
    (COUNTS.toarray(), "counts"),
    (np.asfortranarray(COUNTS.toarray()), "counts"),
    (LOGGED, "other"),
    (SCALED, "scaled"),
    (sp.csr_matrix(-COUNTS.astype(np.int64)), "scaled"),
    (sp.csc_matrix(np.array([[1.0, np.nan]])), "other"),
    (sp.csc_matrix((4, 3)), "other"),
])
def test_value_kind(M, kind):
    assert value_kind(M) == kind


def test_value_kind_sees_one_negative_value_anywhere_and_copies_nothing():
    data = np.floor(RNG.random(2_000_000) * 10)
    data[-1] = -1.0  # the sign is taken from every value, not from a sample
    M = sp.csr_matrix((data, np.zeros(data.size, np.int32), np.array([0, data.size])),
                      shape=(1, 1))
    tracemalloc.start()
    kind = value_kind(M)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert kind == "scaled"
    assert peak < data.nbytes / 10


def _markers(X, **kw):
    return corvane.markers(X, GROUPS, **kw).diff


def _compare(X, **kw):
    return corvane.compare_groups(X, GROUPS == 0, GROUPS == 1, **kw).diff


def _highly_variable(X, **kw):
    return corvane.highly_variable(X, 5, min_cells=0, **kw).scores


def _overdispersion(X, **kw):
    return corvane.overdispersion_scores(X, **kw)


LEVELS = [_markers, _compare, _highly_variable, _overdispersion]


@pytest.mark.parametrize("fn", LEVELS)
@pytest.mark.parametrize("X, lognorm", [(COUNTS, True), (LOGGED, False)])
def test_default_logs_counts_only(fn, X, lognorm):
    np.testing.assert_array_equal(fn(X), fn(X, lognorm=lognorm))
    assert not np.array_equal(fn(X), fn(X, lognorm=not lognorm))


@pytest.mark.parametrize("fn", LEVELS)
def test_scaled_data_are_refused_unless_asked_for(fn):
    with pytest.raises(ValueError, match=r"negative values.*lognorm=False"):
        fn(SCALED)
    assert np.isfinite(fn(SCALED, lognorm=False)).any()  # an explicit choice wins


def test_refusal_names_what_the_anndata_offers_instead():
    a = anndata.AnnData(SCALED.tocsr())
    a.layers["counts"] = COUNTS
    with pytest.raises(ValueError, match=r"Pass layer='counts'"):
        corvane.markers(a, GROUPS)
    a.raw = anndata.AnnData(LOGGED, var=a.var)
    with pytest.raises(ValueError, match=r"Pass use_raw=True or layer='counts'"):
        corvane.top_markers(a, GROUPS)
    np.testing.assert_array_equal(corvane.markers(a, GROUPS, use_raw=True).diff,
                                  _markers(LOGGED, lognorm=False))
    with pytest.raises(ValueError, match="Pass the counts or log-normalised values"):
        corvane.markers(SCALED, GROUPS)


def test_summaries_take_values_as_they_are():
    # gene_stats and group_stats sum what they are given unless asked for log1p
    D = COUNTS.toarray()
    np.testing.assert_allclose(corvane.gene_stats(COUNTS).mean, D.mean(0), rtol=1e-12)
    np.testing.assert_allclose(corvane.group_stats(SCALED, GROUPS).sum[0],
                               SCALED.toarray()[:20].sum(0), atol=1e-12)


def test_markers_from_group_stats_equal_markers():
    stats = corvane.group_stats(COUNTS, GROUPS, lognorm=True)
    got = corvane.Markers.from_group_stats(stats, gene_names=[f"g{i}" for i in range(30)])
    want = corvane.markers(COUNTS, GROUPS, gene_names=[f"g{i}" for i in range(30)])
    np.testing.assert_array_equal(got.diff, want.diff)
    np.testing.assert_array_equal(got.score, want.score)
    pd.testing.assert_frame_equal(got.top(5), want.top(5))
