"""`corvane report` on counts: QC, depth normalisation, clusters and a map, the Welch tables,
analysis.h5ad (read back and plotted by scanpy), the pictures, and what it refuses."""

from __future__ import annotations

import importlib.util

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.metrics import adjusted_rand_score

from corvane.report import errors
from corvane.report.cli import main
from corvane.report.datasets import synthetic

anndata = pytest.importorskip("anndata")
sc = pytest.importorskip("scanpy")


@pytest.fixture(scope="module")
def built_in_run(tmp_path_factory):
    """The report on the built-in dataset, clustering it itself (--recompute), once."""
    out = tmp_path_factory.mktemp("run") / "out"
    code = main(["report", "--recompute", "--out", str(out), "--plot", "-q"])
    assert code == 0
    return out


@pytest.mark.slow
def test_recomputed_clusters_and_markers_match_the_planted_ones(built_in_run):
    truth = synthetic(3000, 2000, n_clusters=6, seed=0)
    cells = pd.read_csv(built_in_run / "cells.tsv", sep="\t")
    assert adjusted_rand_score(truth.obs["cluster"], cells["group"]) >= 0.9
    tests = pd.read_csv(built_in_run / "marker_tests.tsv", sep="\t")
    for planted in truth.obs["cluster"].cat.categories:
        found = cells.loc[truth.obs["cluster"].to_numpy() == planted, "group"].mode()[0]
        top = tests.loc[tests["group"] == found].sort_values("rank")["gene"].head(10)
        assert top.str.startswith(f"{planted}-mk").all(), (planted, list(top))
        # the table is ranked by the statistic, and its figures are the groups' own
        t = tests.loc[tests["group"] == found]
        assert (np.diff(t["t"]) <= 0).all()
        assert ((t["frac_group"] >= 0) & (t["frac_group"] <= 1)).all()
        assert (t["log2fc"] > 0).all() and (t["p_adj"] < 1e-6).all()
    qc = cells[["total_counts", "n_genes_by_counts", "pct_counts_mt"]]
    np.testing.assert_allclose(qc["total_counts"], np.asarray(truth.X.sum(axis=1)).ravel())
    np.testing.assert_array_equal(qc["n_genes_by_counts"], np.diff(truth.X.tocsr().indptr))


@pytest.mark.slow
def test_analysis_h5ad_reads_back_and_scanpy_plots_it(built_in_run):
    import matplotlib
    matplotlib.use("Agg")
    a = anndata.read_h5ad(built_in_run / "analysis.h5ad")
    assert a.shape == (3000, 2000)
    assert {"X_pca", "X_umap"} <= set(a.obsm)
    assert a.var["highly_variable"].sum() == 2000 or a.var["highly_variable"].any()
    assert isinstance(a.obs["leiden"].dtype, pd.CategoricalDtype)
    assert set(a.uns["rank_genes_groups"]["names"].dtype.names) == set(a.obs["leiden"].cat.categories)
    assert a.uns["rank_genes_groups"]["params"]["groupby"] == "leiden"
    # X is the log-normalised matrix: every cell's expm1 sums to the same total
    totals = np.expm1(a.X.toarray()).sum(axis=1)
    np.testing.assert_allclose(totals, np.median(totals), rtol=1e-3)
    sc.pl.umap(a, color="leiden", show=False)
    sc.pl.rank_genes_groups_dotplot(a, n_genes=3, show=False)
    df = sc.get.rank_genes_groups_df(a, "0")
    assert df["scores"].is_monotonic_decreasing


@pytest.mark.slow
def test_html_places_each_new_picture_beside_its_table(built_in_run):
    page = (built_in_run / "report.html").read_text()
    for name in ("qc_violins.png", "markers_dotplot.png", "volcano.png", "embedding.png",
                 "mean_variance.png"):
        assert (built_in_run / name).is_file(), name
        at = page.index(f'alt="{name}"')
        # right after its table: beside it in a pair, or under it when wide
        before = page[:page.rfind("<figure", 0, at)]
        assert before.rfind("</table>") > before.rfind("</figure>"), name
    assert "analysis.h5ad" in page


def h5ad_with(tmp_path, X, **kw):
    a = anndata.AnnData(X, **kw)
    path = tmp_path / "in.h5ad"
    a.write_h5ad(path)
    return path


def test_scaled_x_is_refused_before_any_table(tmp_path, capsys):
    rng = np.random.default_rng(0)
    counts = sp.random(60, 30, density=0.3, random_state=0, format="csr", dtype=np.float32)
    counts.data = np.ceil(counts.data * 5)
    scaled = rng.normal(size=(60, 30)).astype(np.float32)
    a = anndata.AnnData(sp.csr_matrix(scaled))
    a.raw = anndata.AnnData(counts)
    path = tmp_path / "scaled.h5ad"
    a.write_h5ad(path)
    for extra in ([], ["--stream"]):
        code = main(["report", str(path), *extra])
        captured = capsys.readouterr()
        assert code == errors.USAGE == 2
        assert captured.out == ""
        assert "negative values" in captured.err and "--raw" in captured.err
    assert main(["report", str(path), "--raw", "-q"]) == 0


def test_groups_with_too_many_levels_are_warned_about(tmp_path, capsys):
    X = sp.random(200, 40, density=0.3, random_state=1, format="csr", dtype=np.float32)
    X.data = np.ceil(X.data * 5)
    obs = pd.DataFrame({"barcode_ish": [f"b{i // 2}" for i in range(200)]},
                       index=[f"c{i}" for i in range(200)])
    path = h5ad_with(tmp_path, X, obs=obs)
    assert main(["report", str(path), "--groups", "barcode_ish"]) == 0
    err = capsys.readouterr().err
    assert "'barcode_ish' has 100 distinct values for 200 cells" in err


def test_without_the_map_extra_the_skipped_steps_and_the_install_are_named(monkeypatch,
                                                                          capsys):
    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, *a: None if name.split(".")[0] in ("umap", "igraph")
                        else real(name, *a))
    assert main(["report", "--recompute", "--cells", "400", "--genes", "300"]) == 0
    err = capsys.readouterr().err
    assert "skipped pca, neighbors, leiden, umap (igraph, umap-learn not installed)" in err
    assert 'pip install "corvane[map]"' in err


def test_the_input_s_clusters_and_map_are_reused_and_said_so(capsys):
    assert main(["report", "--cells", "400", "--genes", "300"]) == 0
    err = capsys.readouterr().err
    assert "the input's 'cluster' column is used" in err
    assert "obsm['X_embedding'] is used" in err
