"""The viewer's HTTP API (corvane view) through Starlette's TestClient: every endpoint against
an independent reference (the library's own functions on the same cells, NumPy), the
refusals as a table of bad requests, the token rule and annotations that outlive the app."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import urllib.error
import urllib.request

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from starlette.testclient import TestClient

import corvane
from corvane.report.datasets import synthetic
from corvane.report.readers import from_matrix
from corvane.view import ViewData, create_app, start

N_CELLS, N_GENES = 700, 160


@pytest.fixture(scope="module")
def dataset():
    return synthetic(N_CELLS, N_GENES, n_clusters=4, markers_per_cluster=6, seed=3)


@pytest.fixture
def view(dataset):
    return ViewData.from_dataset(dataset, subsample_cap=150)


@pytest.fixture
def client(view):
    return TestClient(create_app(view))


def display_order(dataset) -> np.ndarray:
    """The cell at every display position, from the library's cell order."""
    position = corvane.cell_order(dataset.obs["cluster"], dataset.obsm["X_embedding"])
    return np.argsort(position)


def bits(flags: np.ndarray) -> bytes:
    return np.packbits(np.asarray(flags, bool), bitorder="little").tobytes()


def cells_bits(cells, dataset) -> bytes:
    """The bitset (display order) of cells given in load order."""
    at = np.empty(dataset.shape[0], np.int64)
    at[display_order(dataset)] = np.arange(dataset.shape[0])
    flags = np.zeros(dataset.shape[0], bool)
    flags[at[np.asarray(cells)]] = True
    return bits(flags)


def test_meta_lists_columns_embeddings_and_defaults(client, dataset):
    m = client.get("/api/meta").json()
    assert (m["n_cells"], m["n_genes"]) == (N_CELLS, N_GENES)
    assert m["embeddings"] == [{"key": "X_embedding", "ncols": 2}]
    assert m["embedding"] == "X_embedding" and m["column"] == "cluster"
    (col,) = [c for c in m["columns"] if c["name"] == "cluster"]
    labels = dataset.obs["cluster"]
    assert col["levels"] == list(labels.cat.categories)
    assert col["counts"] == [int((labels == lv).sum()) for lv in col["levels"]]
    assert len(set(col["colors"])) == len(col["levels"]) and col["editable"] is False
    assert m["subsample_cap"] == 150 and m["top"] == 50 and m["lognorm"] is True


def test_embedding_and_column_bytes_are_in_display_order(client, dataset):
    at = display_order(dataset)
    r = client.get("/api/embedding/X_embedding")
    assert r.headers["content-type"] == "application/octet-stream"
    xy = np.frombuffer(r.content, "<f4").reshape(-1, 2)
    np.testing.assert_array_equal(xy, dataset.obsm["X_embedding"][at].astype(np.float32))
    r = client.get("/api/column/cluster")
    assert r.headers["x-corvane-dtype"] == "uint8"
    codes = np.frombuffer(r.content, np.uint8)
    np.testing.assert_array_equal(codes, dataset.obs["cluster"].cat.codes.to_numpy()[at])
    # cells of a cluster are drawn together: one run per cluster
    assert np.count_nonzero(np.diff(codes.astype(int))) == 3


def test_column_with_more_than_255_levels_travels_as_uint16():
    rng = np.random.default_rng(0)
    n = 2000
    X = sp.random(n, 30, density=0.2, format="csr", random_state=1, dtype=np.float64)
    many = pd.Categorical([f"t{k}" for k in rng.integers(0, 300, n)])
    many = many.add_categories(["never"])  # a level without cells keeps its place
    labels = np.asarray(many, dtype=object)
    labels[:5] = None  # cells without a label
    obs = pd.DataFrame({"many": pd.Categorical(labels, categories=many.categories)})
    data = from_matrix(X, obs=obs, obsm={"X_umap": rng.normal(size=(n, 2))})
    client = TestClient(create_app(ViewData.from_dataset(data)))
    m = client.get("/api/meta").json()
    (col,) = m["columns"]
    assert col["levels"] == list(many.categories) and len(col["levels"]) > 255
    assert col["counts"][-1] == 0
    r = client.get("/api/column/many")
    assert r.headers["x-corvane-dtype"] == "uint16" and len(r.content) == 2 * n
    codes = np.frombuffer(r.content, "<u2")
    at = np.argsort(corvane.cell_order(obs["many"], data.obsm["X_umap"]))
    want = obs["many"].cat.codes.to_numpy().astype(np.int64)[at]
    np.testing.assert_array_equal(codes, np.where(want < 0, 65535, want))
    p = int(np.flatnonzero(codes == 65535)[0])
    assert client.get(f"/api/cell/{p}").json()["labels"] == {"many": None}


def test_gene_search_prefix_matches_first_then_substrings(client, view):
    names = [g["name"] for g in client.get("/api/genes?q=C1-MK&limit=100").json()]
    assert names == sorted(n for n in view.gene_names if n.startswith("c1-mk"))
    names = [g["name"] for g in client.get("/api/genes?q=mk0&limit=100").json()]
    assert names == sorted(n for n in view.gene_names if "mk0" in n)
    names = [g["name"] for g in client.get("/api/genes?q=g1&limit=100").json()]
    prefix = sorted(n for n in view.gene_names if n.startswith("g1"))
    assert names[:len(prefix)] == prefix and names[len(prefix):] == sorted(
        n for n in view.gene_names if "g1" in n and not n.startswith("g1"))
    assert len(client.get("/api/genes?q=g&limit=3").json()) == 3
    assert client.get("/api/genes?q=").json() == []
    assert client.get("/api/genes?q=zzz").json() == []


def test_gene_search_and_lookup_by_id():
    X = sp.random(50, 3, density=0.5, format="csr", random_state=0, dtype=np.float64) * 10
    data = from_matrix(np.floor(X.toarray()), gene_names=["CD3E", "MS4A1", "CD3D"])
    data.gene_ids = pd.Index(["ENSG00000198851", "ENSG00000156738", "ENSG00000167286"])
    client = TestClient(create_app(ViewData.from_dataset(data)))
    assert client.get("/api/genes?q=cd3").json() == [
        {"name": "CD3D", "id": "ENSG00000167286"}, {"name": "CD3E", "id": "ENSG00000198851"}]
    assert [g["name"] for g in client.get("/api/genes?q=cd3e").json()] == ["CD3E"]
    assert [g["name"] for g in client.get("/api/genes?q=ensg0000016").json()] == ["CD3D"]
    r = client.get("/api/gene/ENSG00000156738")
    assert r.status_code == 200 and r.headers["x-corvane-gene"] == "MS4A1"
    assert client.get("/api/gene/ms4a1").headers["x-corvane-gene"] == "MS4A1"


@pytest.mark.parametrize("gene", ["c0-mk00", "c2-mk03", "g000"])
def test_gene_colours_quantise_log1p_counts_in_display_order(client, dataset, gene):
    j = list(dataset.gene_names).index(gene)
    values = np.log1p(dataset.X.toarray()[:, j].astype(np.float32))[display_order(dataset)]
    r = client.get(f"/api/gene/{gene}")
    codes = np.frombuffer(r.content, np.uint8)
    high = float(r.headers["x-corvane-max"])
    assert len(codes) == N_CELLS and r.headers["x-corvane-gene"] == gene
    assert high == pytest.approx(values.max(), rel=1e-6)
    want = np.where(values > 0, np.clip(np.rint(values / values.max() * 255), 1, 255), 0)
    np.testing.assert_array_equal(codes, want)


def test_gene_major_copy_made_in_the_background_gives_the_same_bytes(client, dataset):
    later = TestClient(create_app(ViewData.from_dataset(dataset, background=True)))
    for gene in ("c1-mk02", "g007"):
        assert later.get(f"/api/gene/{gene}").content == client.get(f"/api/gene/{gene}").content


def test_gene_zero_everywhere_and_scaled_values():
    X = np.zeros((40, 2))
    X[:, 1] = np.linspace(-2.0, 3.0, 40)
    client = TestClient(create_app(ViewData.from_dataset(from_matrix(X, gene_names=["z", "s"]))))
    r = client.get("/api/gene/z")
    assert r.headers["x-corvane-max"] == "0.0" and not any(r.content)
    r = client.get("/api/gene/s")  # values below zero: codes span min .. max
    assert float(r.headers["x-corvane-min"]) == pytest.approx(-2.0)
    codes = np.frombuffer(r.content, np.uint8)
    assert sorted(codes.tolist()) == sorted(np.rint((np.linspace(-2, 3, 40) + 2) / 5 * 255))


def reference_ranking(dataset, a, b, cap, seed):
    """The library's own comparison of the same cells with the same subsample and seed."""
    ma = np.zeros(dataset.shape[0], bool)
    mb = np.zeros(dataset.shape[0], bool)
    ma[a], mb[b] = True, True
    return corvane.compare_groups(dataset.X, ma, mb, subsample=cap, seed=seed, lognorm=True)


def check_ranking(got, ref, names, top):
    order = np.lexsort((np.arange(ref.diff.size), -ref.diff))[:top]
    assert [g["name"] for g in got["genes"]] == [names[j] for j in order]
    assert [g["mean_a"] for g in got["genes"]] == ref.mean_a[order].tolist()
    assert [g["mean_b"] for g in got["genes"]] == ref.mean_b[order].tolist()
    assert [g["diff"] for g in got["genes"]] == ref.diff[order].tolist()
    assert (got["sampled_a"], got["sampled_b"]) == (ref.n_a, ref.n_b)


@pytest.mark.parametrize("seed", [0, 7])
def test_ranking_against_the_rest_equals_the_library_comparison(client, dataset, seed):
    labels = dataset.obs["cluster"].to_numpy()
    a = np.flatnonzero(labels == "c1")
    rest = np.flatnonzero(labels != "c1")
    got = client.post(f"/api/rank?top=12&seed={seed}", content=cells_bits(a, dataset)).json()
    ref = reference_ranking(dataset, a, rest, 150, seed)
    check_ranking(got, ref, list(dataset.gene_names), 12)
    assert (got["n_a"], got["n_b"], got["cap"], got["seed"]) == (a.size, rest.size, 150, seed)
    # the planted markers of c1 lead
    assert all(g["name"].startswith("c1-mk") for g in got["genes"][:3])
    X = dataset.X.toarray()
    # fractions of the sampled cells expressing the gene: the top gene is in most A cells
    assert 0 < got["genes"][0]["frac_b"] < got["genes"][0]["frac_a"] <= 1
    assert got["ms"] > 0 and X.shape == (N_CELLS, N_GENES)


def test_ranking_fractions_count_the_sampled_cells(client, dataset):
    a = np.arange(0, 60)  # fewer than the cap: every cell is sampled
    b = np.arange(100, 180)
    got = client.post("/api/rank?top=160&direction=both",
                      content=cells_bits(a, dataset) + cells_bits(b, dataset)).json()
    X = dataset.X.toarray()
    names = list(dataset.gene_names)
    for g in got["genes"]:
        j = names.index(g["name"])
        assert g["frac_a"] == pytest.approx(np.mean(X[a, j] > 0))
        assert g["frac_b"] == pytest.approx(np.mean(X[b, j] > 0))
        assert g["mean_a"] == pytest.approx(np.mean(np.log1p(X[a, j])))
    diffs = [g["diff"] for g in got["genes_b"]]
    assert diffs == sorted(diffs) and len(got["genes_b"]) == 160


def test_ranking_of_overlapping_selections_leaves_the_shared_cells_out(client, dataset):
    a, b = np.arange(0, 300), np.arange(200, 500)
    got = client.post("/api/rank?top=20&seed=3",
                      content=cells_bits(a, dataset) + cells_bits(b, dataset)).json()
    assert got["overlap"] == 100 and (got["n_a"], got["n_b"]) == (200, 200)
    ref = reference_ranking(dataset, np.arange(0, 200), np.arange(300, 500), 150, 3)
    check_ranking(got, ref, list(dataset.gene_names), 20)


def test_ranking_cap_follows_the_request(client, dataset):
    a, b = np.arange(0, 300), np.arange(300, 700)
    got = client.post("/api/rank?top=5&cap=40&seed=1",
                      content=cells_bits(a, dataset) + cells_bits(b, dataset)).json()
    assert (got["sampled_a"], got["sampled_b"], got["cap"]) == (40, 40, 40)
    check_ranking(got, reference_ranking(dataset, a, b, 40, 1), list(dataset.gene_names), 5)


NBYTES = (N_CELLS + 7) // 8
EMPTY = bytes(NBYTES)
FULL = bits(np.ones(N_CELLS, bool))
SOME = bits(np.arange(N_CELLS) < 50)
OTHER = bits(np.arange(N_CELLS) >= 650)
INSIDE = bits(np.arange(N_CELLS) < 20)


@pytest.mark.parametrize("method, url, body, status, words", [
    ("POST", "/api/rank", SOME[:-1], 400, "bitset A"),
    ("POST", "/api/rank", SOME + b"\0", 400, "bitset A"),
    ("POST", "/api/rank", SOME * 3, 413, "at most"),
    ("POST", "/api/rank", EMPTY, 400, "A is empty"),
    ("POST", "/api/rank", FULL, 400, "every cell"),
    ("POST", "/api/rank", SOME + EMPTY, 400, "B is empty"),
    ("POST", "/api/rank", SOME + SOME, 400, "the same cells"),
    ("POST", "/api/rank", SOME + INSIDE, 400, "also in the other"),
    ("POST", "/api/rank?top=0", SOME, 400, "top"),
    ("POST", "/api/rank?top=x", SOME, 400, "whole number"),
    ("POST", "/api/rank?seed=-1", SOME, 400, "seed"),
    ("POST", "/api/rank?cap=0", SOME, 400, "cap"),
    ("POST", "/api/rank?direction=up", SOME, 400, "direction"),
    ("GET", "/api/rank", None, 405, "not allowed"),
    ("GET", "/api/gene/NOPE-1", None, 404, "no gene"),
    ("GET", "/api/column/nope", None, 404, "no column"),
    ("GET", "/api/embedding/X_pca", None, 404, "no embedding"),
    ("GET", "/api/markers/nope", None, 404, "no column"),
    ("GET", "/api/markers/cluster?top=-2", None, 400, "top"),
    ("GET", "/api/genes?q=c&limit=0", None, 400, "limit"),
    ("GET", "/api/cell/700", None, 404, "no cell"),
    ("GET", "/api/cell/-1", None, 404, "no cell"),
    ("GET", "/api/cell/abc", None, 400, "whole number"),
    ("POST", "/api/annotate?column=x", SOME, 400, "label"),
    ("POST", "/api/annotate?column=x&label=a", EMPTY, 400, "empty"),
    ("POST", "/api/annotate?column=x&label=a", SOME[:3], 400, "bitset"),
    ("POST", "/api/annotate?column=x&label=a%09b", SOME, 400, "tab"),
    ("POST", "/api/annotate?column=%20&label=a", SOME, 400, "empty"),
    ("POST", "/api/annotate?column=cell&label=a", SOME, 400, "key column"),
    ("POST", "/api/annotate?column=cluster&label=a", SOME, 409, "came with the input"),
    ("GET", "/api/nothing", None, 404, "no such"),
    ("GET", "/static/../pyproject.toml", None, 404, "no"),
    ("GET", "/static/%2e%2e/app.py", None, 404, "no file"),
    ("GET", "/static/..%2fapp.py", None, 404, "no file"),
    ("GET", "/static/.hidden", None, 404, "no file"),
    ("GET", "/static//etc/passwd", None, 404, "no file"),
])
def test_bad_requests_get_a_clear_json_error(client, method, url, body, status, words):
    r = client.request(method, url, content=body)
    assert r.status_code == status, r.text
    assert words.lower() in r.json()["error"].lower()


def test_markers_equal_the_library_markers(client, dataset):
    got = client.get("/api/markers/cluster?top=4").json()
    ref = corvane.markers(dataset.X, dataset.obs["cluster"], lognorm=True,
                          gene_names=dataset.gene_names).top(4)
    assert got["column"] == "cluster"
    for g in got["groups"]:
        want = ref[ref["group"] == g["name"]]
        assert [x["name"] for x in g["genes"]] == want["gene"].tolist()
        assert [x["diff"] for x in g["genes"]] == want["diff"].tolist()
        assert g["n"] == int((dataset.obs["cluster"] == g["name"]).sum())
    assert client.get("/api/markers/cluster?top=4").json() == got  # cached: the same


def test_hover_names_the_cell_and_its_labels(client, dataset):
    at = display_order(dataset)
    for p in (0, 123, N_CELLS - 1):
        i = at[p]
        assert client.get(f"/api/cell/{p}").json() == {
            "name": dataset.cell_names[i], "labels": {"cluster": dataset.obs["cluster"].iloc[i]}}


def test_annotations_are_saved_and_outlive_the_app(dataset, tmp_path):
    sidecar = tmp_path / "data.h5ad.annotations.tsv"
    client = TestClient(create_app(ViewData.from_dataset(dataset), annotations=sidecar))
    first, second = np.arange(0, 40), np.arange(30, 90)
    r = client.post("/api/annotate?column=mine&label=T cells", content=cells_bits(first, dataset))
    assert r.json() == {"name": "mine", "levels": ["T cells"], "counts": [40],
                        "colors": r.json()["colors"], "editable": True}
    r = client.post("/api/annotate?column=mine&label=B cells", content=cells_bits(second, dataset))
    assert r.json()["levels"] == ["B cells", "T cells"] and r.json()["counts"] == [60, 30]
    client.post("/api/annotate?column=other&label=x", content=cells_bits([5], dataset))
    assert [p.name for p in tmp_path.iterdir()] == [sidecar.name]  # no temporary file left
    saved = pd.read_csv(sidecar, sep="\t", dtype=str, keep_default_na=False, index_col=0)
    assert saved.index.name == "cell" and len(saved) == 90
    assert saved.loc[dataset.cell_names[35], "mine"] == "B cells"
    assert saved.loc[dataset.cell_names[5]].tolist() == ["T cells", "x"]
    assert client.get("/api/annotations.tsv").text == sidecar.read_text()

    again = TestClient(create_app(ViewData.from_dataset(dataset), annotations=sidecar))
    cols = {c["name"]: c for c in again.get("/api/meta").json()["columns"]}
    assert cols["mine"]["levels"] == ["B cells", "T cells"] and cols["mine"]["editable"]
    assert cols["mine"]["counts"] == [60, 30] and cols["other"]["counts"] == [1]
    codes = np.frombuffer(again.get("/api/column/mine").content, np.uint8)
    at = display_order(dataset)
    want = np.full(N_CELLS, 255)
    want[np.isin(at, second)] = 0
    want[np.isin(at, np.arange(0, 30))] = 1
    np.testing.assert_array_equal(codes, want)
    # markers of an annotation column; the input's columns stay as they came
    assert {g["name"] for g in again.get("/api/markers/mine").json()["groups"]} == {
        "B cells", "T cells"}
    assert again.post("/api/annotate?column=cluster&label=a",
                      content=cells_bits([1], dataset)).status_code == 409


def test_annotations_keep_lines_of_cells_the_input_lacks(dataset, tmp_path):
    sidecar = tmp_path / "a.tsv"
    sidecar.write_text(f"cell\tmine\nelsewhere\tq\n{dataset.cell_names[2]}\tp\n")
    client = TestClient(create_app(ViewData.from_dataset(dataset), annotations=sidecar))
    assert any("lacks" in n for n in client.get("/api/meta").json()["notes"])
    client.post("/api/annotate?column=mine&label=r", content=cells_bits([3], dataset))
    lines = sidecar.read_text().splitlines()
    assert lines[0] == "cell\tmine" and "elsewhere\tq" in lines
    assert f"{dataset.cell_names[2]}\tp" in lines and f"{dataset.cell_names[3]}\tr" in lines


@pytest.mark.parametrize("how, status", [
    ({}, 403),
    ({"params": {"token": "wrong"}}, 403),
    ({"headers": {"X-Corvane-Token": "wrong"}}, 403),
    ({"cookies": {"corvane_token": "wrong"}}, 403),
    ({"params": {"token": "s3cret"}}, 200),
    ({"headers": {"X-Corvane-Token": "s3cret"}}, 200),
    ({"cookies": {"corvane_token": "s3cret"}}, 200),
])
@pytest.mark.parametrize("url", ["/api/meta", "/", "/api/column/cluster", "/static/main.js"])
def test_token_is_needed_on_every_request(view, how, status, url, tmp_path):
    (tmp_path / "main.js").write_text("export {};\n")
    client = TestClient(create_app(view, token="s3cret", static=tmp_path))
    client.cookies.update(how.get("cookies", {}))
    r = client.get(url, params=how.get("params"), headers=how.get("headers"))
    assert r.status_code == status
    if status == 403:
        assert "token" in r.json()["error"]


def test_the_page_load_sets_the_token_cookie(view, tmp_path):
    (tmp_path / "index.html").write_text("<!doctype html>")
    (tmp_path / "main.js").write_text("export {};\n")
    client = TestClient(create_app(view, token="s3cret", static=tmp_path))
    r = client.get("/?token=s3cret")
    assert r.text == "<!doctype html>" and "HttpOnly" in r.headers["set-cookie"]
    assert client.get("/static/main.js").status_code == 200  # the browser sends the cookie
    r = client.get("/static/main.js")
    assert r.headers["content-type"].startswith("text/javascript")


def test_input_without_embedding_or_groups_is_served(tmp_path):
    X = sp.random(30, 5, density=0.5, format="csc", random_state=0, dtype=np.float64)
    client = TestClient(create_app(ViewData.from_dataset(from_matrix(X))))
    m = client.get("/api/meta").json()
    assert m["embeddings"] == [] and m["embedding"] is None and m["column"] is None
    assert any("no embedding" in n for n in m["notes"])
    got = client.post("/api/rank?top=5", content=bits(np.arange(30) < 10)).json()
    assert len(got["genes"]) == 5 and got["n_a"] == 10


def test_analysis_file_opens_with_umap_first(tmp_path):
    anndata = pytest.importorskip("anndata")
    from corvane.report.readers import read

    rng = np.random.default_rng(0)
    n = 80
    adata = anndata.AnnData(
        X=sp.random(n, 12, density=0.3, format="csr", random_state=2, dtype=np.float32),
        obs=pd.DataFrame({"leiden": pd.Categorical(rng.integers(0, 3, n).astype(str)),
                          "depth": rng.normal(size=n)}, index=[f"c{i}" for i in range(n)]),
        obsm={"X_pca": rng.normal(size=(n, 5)), "X_umap": rng.normal(size=(n, 2)),
              "X_one": rng.normal(size=(n, 1))})
    adata.write_h5ad(tmp_path / "analysis.h5ad")
    view = ViewData.from_dataset(read(tmp_path / "analysis.h5ad"))
    m = TestClient(create_app(view)).get("/api/meta").json()
    assert m["embedding"] == "X_umap" and m["column"] == "leiden"
    assert {e["key"]: e["ncols"] for e in m["embeddings"]} == {"X_pca": 5, "X_umap": 2}
    assert [c["name"] for c in m["columns"]] == ["leiden"]  # real numbers are no categories
    # a default group column of real numbers is passed over, not refused
    adata.obs = adata.obs.rename(columns={"leiden": "kind", "depth": "leiden"})
    adata.write_h5ad(tmp_path / "numbers.h5ad")
    m = TestClient(create_app(ViewData.from_dataset(read(tmp_path / "numbers.h5ad")))).get(
        "/api/meta").json()
    assert m["column"] == "kind"


def test_real_server_in_a_thread(view):
    with start(create_app(view)) as running:
        with urllib.request.urlopen(running.base + "api/meta", timeout=10) as r:
            assert json.loads(r.read())["n_cells"] == N_CELLS


@pytest.mark.slow
@pytest.mark.parametrize("host", ["127.0.0.1", "0.0.0.0"])
def test_command_prints_the_url_and_stops_on_ctrl_c(tmp_path, host):
    env = {**os.environ, "PYTHONUNBUFFERED": "1"}
    with subprocess.Popen([sys.executable, "-m", "corvane", "view", "--cells", "400",
                           "--genes", "50", "--annotations", str(tmp_path / "a.tsv"),
                           "--host", host],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env, cwd=tmp_path) as proc:
        try:
            url = ""
            while not url.startswith("http"):
                line = proc.stdout.readline()
                assert line, proc.stderr.read()
                url = line.strip()
            port = url.split(":")[2].split("/")[0]
            local = f"http://127.0.0.1:{port}/"
            if host == "127.0.0.1":
                assert url == local
            else:  # the token rule: refused without it, served with it
                token = url.split("?token=")[1]
                assert len(token) >= 20
                with pytest.raises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(local + "api/meta", timeout=30)
                assert refused.value.code == 403
                refused.value.close()
                local += f"api/meta?token={token}"
            with urllib.request.urlopen(local if "token" in local else local + "api/meta",
                                        timeout=30) as r:
                assert json.loads(r.read())["n_cells"] == 400
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=30) == 0
            err = proc.stderr.read()
            assert "stopped" in err
            assert ("visible" in err or "sees the data" in err) == (host != "127.0.0.1")
        finally:
            if proc.poll() is None:
                proc.kill()


def test_command_refuses_its_bad_usage(tmp_path, capsys):
    from corvane.report.cli import main

    assert main(["view", str(tmp_path / "missing.h5ad")]) == 3
    assert main(["view", "--cells", "10", str(tmp_path)]) == 2
    assert main(["view", "--port", "70000"]) == 2
    assert main(["view", "--groups", "nope", "--cells", "50", "--genes", "10"]) == 4
    # the memory option reads a file from disk; its former name still works, with a note
    capsys.readouterr()
    assert main(["view", "--memory-limit", "2G"]) == 2
    assert "--memory-limit read an .h5ad INPUT" in capsys.readouterr().err
    assert main(["view", "--memory-budget", "2G"]) == 2
    err = capsys.readouterr().err
    assert "corvane view: warning: --memory-budget is deprecated; use --memory-limit" in err
    assert "--memory-limit read an .h5ad INPUT" in err


def test_static_files_come_from_the_package_folder(view):
    root = pathlib.Path(corvane.view.__file__).parent / "static"
    client = TestClient(create_app(view))
    r = client.get("/")
    assert r.status_code == 200 and "html" in r.headers["content-type"]
    if (root / "index.html").exists():
        assert r.text == (root / "index.html").read_text()


@pytest.fixture(scope="module")
def h5ad_files(tmp_path_factory, dataset):
    """The dataset as .h5ad files storing X by cell and by gene."""
    anndata = pytest.importorskip("anndata")
    folder = tmp_path_factory.mktemp("h5ad")
    paths = {}
    for fmt in ("csr", "csc"):
        X = sp.csr_matrix(dataset.X) if fmt == "csr" else sp.csc_matrix(dataset.X)
        adata = anndata.AnnData(X=X.astype(np.int32), obs=dataset.obs.copy(),
                                obsm={"X_umap": dataset.obsm["X_embedding"]})
        adata.obs_names = dataset.cell_names
        adata.var_names = dataset.gene_names
        paths[fmt] = folder / f"{fmt}.h5ad"
        adata.write_h5ad(paths[fmt])
    return paths


def responses(client, dataset):
    """What the page asks for, with the server's timings left out."""
    a, b = np.arange(0, 250), np.arange(200, 640)
    rank = client.post("/api/rank?top=30&seed=5&direction=both",
                       content=cells_bits(a, dataset) + cells_bits(b, dataset)).json()
    rest = client.post("/api/rank?top=30", content=cells_bits(a, dataset)).json()
    for r in (rank, rest):
        r.pop("ms")
    genes = [client.get(f"/api/gene/{g}").content for g in ("c0-mk01", "c3-mk02", "g001")]
    return (rank, rest, genes, client.get("/api/markers/cluster?top=5").json(),
            client.get("/api/column/cluster").content,
            client.get("/api/embedding/X_umap").content)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_matrix_left_on_disk_answers_as_in_memory(h5ad_files, dataset, fmt, tmp_path,
                                                   monkeypatch):
    from corvane.report.readers import OnDisk, read

    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    loaded = ViewData.from_dataset(read(h5ad_files[fmt], stream=False))
    want = responses(TestClient(create_app(loaded)), dataset)
    on_disk = read(h5ad_files[fmt], stream=True)
    assert isinstance(on_disk.X, OnDisk)
    view = ViewData.from_dataset(on_disk)
    try:
        assert responses(TestClient(create_app(view)), dataset) == want
    finally:
        view.close()
    cached = list((tmp_path / "cache" / "corvane").glob("*")) if fmt == "csr" else []
    if fmt == "csr":  # the gene-major cache: one complete file, reused on the next start
        (cache,) = cached
        stamp = cache.stat().st_mtime_ns
        again = ViewData.from_dataset(read(h5ad_files[fmt], stream=True))
        again.close()
        assert cache.stat().st_mtime_ns == stamp
        assert list((tmp_path / "cache" / "corvane").glob("*")) == [cache]
    else:  # read from the file itself
        assert not (tmp_path / "cache").exists()
