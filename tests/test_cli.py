"""`corvane report` end to end: the command as a subprocess on the built-in dataset and on
.h5ad, Matrix Market and .npz files, its TSV files against the Python API on the same matrix
(read back independently), its PNG pictures, and its errors and exit codes."""

from __future__ import annotations

import gzip
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.io
import scipy.sparse as sp

import corvane
from conftest import SANITIZED
from corvane.report import cli
from corvane.report.datasets import synthetic
from corvane.report.tables import Table

pytestmark = pytest.mark.slow  # end-to-end runs of the report

anndata = pytest.importorskip("anndata")
mpl_image = pytest.importorskip("matplotlib.image")

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run_cli(*args: str, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, OMP_NUM_THREADS="2")
    return subprocess.run([sys.executable, "-m", "corvane", "report", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300, env=env)


def read_tsv(path: pathlib.Path) -> pd.DataFrame:
    return pd.read_csv(path, sep="\t", keep_default_na=False, na_values=[""],
                       dtype={"gene": str, "cell": str, "group": str})


def two_largest(labels: pd.Series) -> tuple[str, str]:
    counts = labels.value_counts(sort=False)
    counts = counts[counts > 0]
    order = sorted(range(len(counts)), key=lambda i: (-counts.iloc[i], str(counts.index[i])))
    return str(counts.index[order[0]]), str(counts.index[order[1]])


def check_outputs(out: pathlib.Path, X, gene_names, cell_names, labels, emb, lognorm: bool,
                  top: int, seed: int) -> None:
    """Every TSV against the package's functions on X (cells x genes) read independently.
    Counts (``lognorm``) are first normalised to the median depth, as the report does, through
    the library's scanpy-shaped call; the functions' ``lognorm`` then takes their log1p."""
    if lognorm:
        adata = anndata.AnnData(sp.csr_matrix(X, dtype=np.float32))
        corvane.pp.normalize_total(adata)
        X = adata.X
    genes = read_tsv(out / "genes.tsv")
    ref = corvane.gene_stats(X, lognorm=lognorm)
    assert genes["gene"].tolist() == [str(g) for g in gene_names]
    np.testing.assert_array_equal(genes["mean"], ref.mean)
    np.testing.assert_array_equal(genes["var"], ref.var)
    np.testing.assert_array_equal(genes["nnz"], ref.nnz)
    # genes stored in fewer cells than the library's default min_cells are left out (NaN)
    min_cells = max(3, -(-X.shape[0] // 1000))
    scores = corvane.overdispersion_scores(X, lognorm=lognorm)
    scores[ref.nnz < min_cells] = np.nan
    np.testing.assert_array_equal(genes["overdispersion"], scores)
    by_rank = genes.sort_values("overdispersion_rank").index.to_numpy()
    # the best scores of the genes kept; equal scores may come in either order
    kept = np.sort(scores[~np.isnan(scores)])
    np.testing.assert_array_equal(np.sort(scores[by_rank[:top]]), kept[-top:])

    order = pd.read_csv(out / "cell_order.tsv", sep="\t", dtype=str)
    codes = labels if labels is not None else np.zeros(X.shape[0], dtype=np.int32)
    positions = corvane.cell_order(codes, emb)
    assert order["cell"].tolist() == [str(c) for c in np.asarray(cell_names)[np.argsort(positions)]]

    if labels is None:
        for name in ("markers.tsv", "comparison.tsv", "groups.tsv"):
            assert not (out / name).exists()
        return
    cat = pd.Categorical(labels)
    groups = read_tsv(out / "groups.tsv")
    assert groups["group"].tolist() == [str(c) for c in cat.categories]
    np.testing.assert_array_equal(groups["n_cells"],
                                  pd.Series(cat).value_counts(sort=False).to_numpy())

    markers = read_tsv(out / "markers.tsv")
    expected = corvane.top_markers(X, cat, n=top, lognorm=lognorm, gene_names=gene_names)
    assert markers["group"].tolist() == expected["group"].astype(str).tolist()
    assert markers["gene"].tolist() == expected["gene"].astype(str).tolist()
    np.testing.assert_array_equal(markers["rank"], expected["rank"])
    np.testing.assert_array_equal(markers["gene_index"], expected["gene_index"])
    np.testing.assert_array_equal(markers["diff"], expected["diff"])
    np.testing.assert_array_equal(markers["score"], expected["score"])

    summary = dict(pd.read_csv(out / "summary.tsv", sep="\t", dtype=str).values)
    a, b = two_largest(pd.Series(cat))
    assert (summary["compare_a"], summary["compare_b"]) == (a, b)
    comparison = read_tsv(out / "comparison.tsv")
    lab = np.asarray(cat.astype(str))
    cmp = corvane.compare_groups(X, lab == a, lab == b, subsample=1000, seed=seed,
                                 lognorm=lognorm)
    np.testing.assert_array_equal(comparison["diff"], cmp.diff)
    np.testing.assert_array_equal(comparison["mean_a"], cmp.mean_a)
    assert (int(summary["n_a"]), int(summary["n_b"])) == (cmp.n_a, cmp.n_b)


def check_png(path: pathlib.Path) -> None:
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    img = mpl_image.imread(path)
    assert img.ndim == 3 and img.shape[0] > 100 and img.shape[1] > 100
    assert img[..., :3].std() > 0.01  # something was drawn


def test_builtin_dataset_end_to_end(tmp_path):
    out = tmp_path / "report"
    r = run_cli("--cells", "900", "--genes", "400", "--seed", "3", "--top", "8", "--out",
                str(out), "--plot", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    for title in ("Per-gene statistics", "Overdispersion", "Per-group summaries", "Markers",
                  "Comparison", "Viewer cell order", "Steps"):
        assert title in r.stdout
    assert "values/s" in r.stdout and "\x1b[" not in r.stdout  # plain text into a pipe

    d = synthetic(900, 400, seed=3)
    check_outputs(out, d.X, d.gene_names, d.cell_names, d.obs["cluster"],
                  d.obsm["X_embedding"], lognorm=True, top=8, seed=3)
    for name in ("mean_variance.png", "markers_heatmap.png", "embedding.png"):
        check_png(out / name)
    # nothing but the report's own files, no temporary folder beside it
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report"]

    # the generator plants markers; the report finds them as each group's best genes
    markers = read_tsv(out / "markers.tsv")
    for group, found in markers.groupby("group"):
        planted = {str(d.gene_names[j]) for j in d.truth[group]}
        assert len(planted & set(found["gene"])) >= 6, (group, found["gene"].tolist())


def _dataset():
    d = synthetic(240, 90, n_clusters=3, seed=11)
    counts = d.X.astype(np.int64)
    names = [str(g) for g in d.gene_names]
    names[5] = names[4]  # repeated gene symbol, as real feature files have
    return d, counts, names


def _write_h5ad(folder, d, counts, names):
    lognorm = counts.astype(np.float32)
    lognorm.data = np.log1p(lognorm.data / 10)
    obs = pd.DataFrame({"annotation": pd.Categorical(np.asarray(d.obs["cluster"]).astype(str)),
                        "depth": np.linspace(0.5, 2.0, d.X.shape[0])}, index=list(d.cell_names))
    adata = anndata.AnnData(sp.csr_matrix(lognorm), obs=obs,
                            var=pd.DataFrame(index=[f"gene{j}" for j in range(len(names))]))
    adata.layers["counts"] = sp.csc_matrix(counts.astype(np.float32))
    adata.obsm["X_draw"] = d.obsm["X_embedding"]
    path = folder / "data.h5ad"
    adata.write_h5ad(path)
    return path, ["--layer", "counts", "--groups", "annotation", "--embedding", "X_draw"]


def _write_mtx(folder, d, counts, names, gz: bool):
    sub = folder / "mtx"
    sub.mkdir()
    suffix = ".gz" if gz else ""

    def put(name, text):
        if gz:
            with gzip.open(sub / (name + suffix), "wt") as f:
                f.write(text)
        else:
            (sub / name).write_text(text)

    scipy.io.mmwrite(sub / "matrix.mtx", sp.coo_matrix(counts.T), field="integer")
    if gz:
        raw = (sub / "matrix.mtx").read_bytes()
        (sub / "matrix.mtx").unlink()
        (sub / "matrix.mtx.gz").write_bytes(gzip.compress(raw))
    put("features.tsv" if gz else "genes.tsv",
        "".join(f"ENSG{j:05d}\t{n}\tGene Expression\n" for j, n in enumerate(names)))
    put("barcodes.tsv", "".join(f"{c}\n" for c in d.cell_names))
    labels = folder / "labels.txt"
    labels.write_text("".join(f"{c}\n" for c in np.asarray(d.obs["cluster"]).astype(str)))
    return sub, ["--groups", str(labels)]


def _write_npz(folder, d, counts, names):
    path = folder / "counts.npz"
    sp.save_npz(path, sp.csr_matrix(counts))
    return path, []


def _read_back(kind, path):
    """The matrix as the file holds it, read without corvane."""
    if kind == "h5ad":
        a = anndata.read_h5ad(path)
        return a.layers["counts"], list(a.var_names), list(a.obs_names)
    if kind.startswith("mtx"):
        mtx = next(path.glob("matrix.mtx*"))
        X = sp.csr_matrix(scipy.io.mmread(str(mtx), spmatrix=False)).T
        feat = next(p for p in path.iterdir() if p.name.startswith(("features", "genes")))
        opener = gzip.open if str(feat).endswith(".gz") else open
        barcodes = next(path.glob("barcodes*"))
        with opener(feat, "rt") as f:
            genes = [line.split("\t")[1] for line in f]
        with opener(barcodes, "rt") as f:
            cells = [line.strip() for line in f]
        return X, genes, cells
    X = sp.load_npz(path)
    return X, [str(j) for j in range(X.shape[1])], [str(i) for i in range(X.shape[0])]


@pytest.mark.parametrize("kind", ["h5ad", "mtx", "mtx.gz", "npz"])
def test_file_inputs(tmp_path, kind):
    d, counts, names = _dataset()
    if kind == "h5ad":
        path, extra = _write_h5ad(tmp_path, d, counts, names)
    elif kind.startswith("mtx"):
        path, extra = _write_mtx(tmp_path, d, counts, names, gz=kind == "mtx.gz")
    else:
        path, extra = _write_npz(tmp_path, d, counts, names)
    out = tmp_path / "out"
    r = run_cli(str(path), *extra, "--top", "5", "--seed", "7", "--out", str(out), cwd=tmp_path)
    assert r.returncode == 0, r.stderr

    X, genes, cells = _read_back(kind, path)
    if kind.startswith("mtx"):
        # a repeated symbol is told apart by a suffix; the others keep their names
        assert genes[5] == genes[4]
        genes[5] = genes[5] + "-1"
    labels = None if kind == "npz" else pd.Series(np.asarray(d.obs["cluster"]).astype(str))
    emb = d.obsm["X_embedding"] if kind == "h5ad" else None
    saved = anndata.read_h5ad(out / "analysis.h5ad")
    if emb is None:  # the input has no map: the report computed one, and orders along it
        emb = saved.obsm["X_umap"]
    if labels is None:  # nor groups: the report clustered the cells
        assert "clusters: Leiden on the neighbour graph" in r.stderr
        labels = pd.Series(np.asarray(saved.obs["leiden"]).astype(str))
    check_outputs(out, X, genes, cells, labels, emb, lognorm=True, top=5, seed=7)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Small inputs for the error cases, written once."""
    root = tmp_path_factory.mktemp("inputs")
    d, counts, names = _dataset()
    h5ad, _ = _write_h5ad(root, d, counts, names)
    npz, _ = _write_npz(root, d, counts, names)
    (root / "broken.h5ad").write_bytes(b"not an hdf5 file at all")
    (root / "broken.npz").write_bytes(b"PK\x03\x04 truncated")
    (root / "table.csv").write_text("a,b\n1,2\n")
    sp.save_npz(root / "no_cells.npz", sp.csr_matrix((0, 5), dtype=np.float32))
    sp.save_npz(root / "no_genes.npz", sp.csr_matrix((5, 0), dtype=np.float32))
    (root / "empty_folder").mkdir()
    bad = root / "bad_mtx"
    bad.mkdir()
    scipy.io.mmwrite(bad / "matrix.mtx", sp.coo_matrix(counts.T), field="integer")
    (bad / "genes.tsv").write_text("g1\tA\ng2\tB\n")  # 2 names for 90 genes
    (root / "short_labels.txt").write_text("a\nb\n")
    # labels that are not UTF-8 text
    (root / "latin1.txt").write_bytes("café\n".encode("latin-1") * 240)
    (root / "utf16.txt").write_bytes("a\n".encode("utf-16") * 240)
    (root / "binary.txt").write_bytes(bytes(range(256)) * 4)
    # damaged .npz files: arrays that do not describe a matrix
    good = dict(format=b"csr", shape=np.array([2, 3]), data=np.ones(2))
    for name, indices, indptr in (("index_too_large", [0, 3], [0, 1, 2]),
                                  ("negative_index", [0, -1], [0, 1, 2]),
                                  ("decreasing_indptr", [0, 1], [0, 2, 1])):
        np.savez(root / f"{name}.npz", **good, indices=np.array(indices),
                 indptr=np.array(indptr))
    sp.save_npz(root / "one_dimensional.npz", sp.coo_array(np.array([1.0, 0.0, 2.0])))
    return {"h5ad": h5ad, "npz": npz, "root": root}


ERRORS = [
    # (arguments, exit code, part of the message)
    (["{root}/missing.h5ad"], 3, "no such file"),
    (["{root}/table.csv"], 3, "unknown kind of input"),
    (["{root}/broken.h5ad"], 3, "cannot read as .h5ad"),
    (["{root}/broken.npz"], 3, "cannot read as a scipy.sparse .npz"),
    (["{root}/empty_folder"], 3, "no matrix.mtx"),
    (["{root}/bad_mtx"], 3, "2 genes, but"),
    (["{h5ad}", "--groups", "tissue"], 4, "'tissue' is not a column"),
    (["{h5ad}", "--groups", "depth"], 4, "holds real numbers"),
    (["{h5ad}", "--embedding", "X_umap"], 4, "obsm keys: X_draw"),
    (["{h5ad}", "--layer", "spliced"], 4, "layers: counts"),
    (["{h5ad}", "--raw"], 4, "no .raw"),
    (["{h5ad}", "--groups", "annotation", "--compare", "c0", "T cells"], 4, "no group 'T cells'"),
    (["{npz}", "--groups", "cluster"], 4, "no cell annotations"),
    (["{npz}", "--groups", "{root}/short_labels.txt"], 4, "2 lines, but the matrix has 240"),
    (["{npz}", "--layer", "counts"], 4, "single matrix"),
    (["{npz}", "--groups", "{root}/latin1.txt"], 3, "--groups: {root}/latin1.txt is not UTF-8"),
    (["{npz}", "--groups", "{root}/utf16.txt"], 3, "utf16.txt is not UTF-8"),
    (["{npz}", "--groups", "{root}/binary.txt"], 3, "binary.txt is not UTF-8"),
    (["{root}/index_too_large.npz"], 3, "indices must lie in [0, 3)"),
    (["{root}/negative_index.npz"], 3, "got -1 .. 0"),
    (["{root}/decreasing_indptr.npz"], 3, "indptr must start at 0, never decrease"),
    (["{root}/one_dimensional.npz"], 3, "must be two-dimensional"),
    (["--embedding", "X_umap", "--cells", "50", "--genes", "30"], 4, "X_embedding"),
    (["{root}/no_cells.npz"], 5, "0 cells and 5 genes"),
    (["{root}/no_genes.npz"], 5, "5 cells and 0 genes"),
    (["{npz}", "--cells", "10"], 2, "built-in"),
    (["--plot"], 2, "--out"),
    (["--compare", "c1", "c1"], 2, "two different groups"),
    (["--threads", "0"], 2, "positive integer"),
    (["--seed", "-1"], 2, "--seed: expected an integer of at least 0, got -1"),
    (["--out", ""], 2, "--out needs a directory name"),
    (["--clusters", "1000"], 2, "--clusters: at most 500"),
    (["--out", "{npz}"], 7, "not a directory"),
]


@pytest.mark.parametrize("args, code, message", ERRORS,
                         ids=[f"{c}-{m[:24]}" for _, c, m in ERRORS])
def test_errors_and_exit_codes(files, tmp_path, capsys, args, code, message):
    argv = [a.format(**files) for a in args]
    out = tmp_path / "out"
    if "--out" not in argv and "--plot" not in argv:
        argv += ["--out", str(out)]
    assert cli.main(["report", *argv]) == code
    err = capsys.readouterr().err
    assert message.format(**files) in err
    # one line (with a hint to --help after an error the option parser finds)
    lines = err.strip().splitlines()
    assert lines[0].startswith("corvane report: error: ")
    assert lines[1:] == [] or (code == 2 and lines[1:] == ["try 'corvane report --help'"])
    # beyond usage errors, the message names only options the user gave
    named = set(re.findall(r"--[a-z]+", lines[0]))
    assert named <= {a for a in argv if a.startswith("--")} or code == 2
    assert "--groups" not in named or "--groups" in argv
    assert list(tmp_path.iterdir()) == []  # nothing written, not even a partial folder


def test_exit_code_reaches_the_shell(files, tmp_path):
    r = run_cli(str(files["root"] / "missing.npz"), cwd=tmp_path)
    assert r.returncode == 3
    assert "corvane report: error:" in r.stderr and "Traceback" not in r.stderr


def test_failure_while_writing_leaves_out_as_it_was(tmp_path, capsys, monkeypatch):
    import corvane.report.plots

    out = tmp_path / "out"
    out.mkdir()
    (out / "genes.tsv").write_text("from an earlier run\n")

    def broken(report, folder, order=False):
        (folder / "mean_variance.png").write_bytes(b"half")
        raise RuntimeError("disk trouble")

    monkeypatch.setattr(corvane.report.plots, "write_plots", broken)
    code = cli.main(["report", "--cells", "60", "--genes", "40", "-q", "--out", str(out),
                     "--plot"])
    assert code == 1 and "disk trouble" in capsys.readouterr().err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]
    assert [p.name for p in out.iterdir()] == ["genes.tsv"]
    assert (out / "genes.tsv").read_text() == "from an earlier run\n"

    # the same run without the fault replaces the old file and adds the others
    monkeypatch.undo()
    assert cli.main(["report", "--cells", "60", "--genes", "40", "-q", "--out", str(out)]) == 0
    assert (out / "genes.tsv").read_text().startswith("gene\tmean")
    assert (out / "cell_order.tsv").is_file()


def test_plot_without_matplotlib_is_refused_before_work(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    code = cli.main(["report", "--cells", "60", "--genes", "40", "--out", str(tmp_path / "o"),
                     "--plot"])
    captured = capsys.readouterr()
    assert code == 6 and "matplotlib" in captured.err and "pip install" in captured.err
    assert captured.out == "" and list(tmp_path.iterdir()) == []


class _Terminal:
    """A text stream that says it is a terminal."""

    def __init__(self):
        self.parts: list[str] = []

    def write(self, s: str) -> int:
        self.parts.append(s)
        return len(s)

    def flush(self) -> None:
        pass

    def isatty(self) -> bool:
        return True

    @property
    def text(self) -> str:
        return "".join(self.parts)


@pytest.mark.parametrize("has_rich", [True, False])
def test_terminal_tables_with_and_without_rich(monkeypatch, has_rich):
    if has_rich:
        pytest.importorskip("rich")
    else:
        for name in [m for m in sys.modules if m == "rich" or m.startswith("rich.")]:
            monkeypatch.delitem(sys.modules, name)
        monkeypatch.setitem(sys.modules, "rich", None)
    out, err = _Terminal(), _Terminal()
    ui = cli._Ui(False, out=out, err=err)
    table = Table("Per-group summaries", ["group", "cells"], [["B", "12"], ["NK", "7"]],
                      [False, True])
    with ui.progress("per-group summaries"):
        ui.table(table)
    assert (ui.rich_out is not None) == has_rich
    assert "Per-group summaries" in out.text and "NK" in out.text
    if not has_rich:
        assert out.text == cli.render_plain(table) + "\n"
        assert out.text.splitlines()[4] == "NK" + " " * 9 + "7"
        assert err.text.startswith("per-group summaries ...")


def test_help_lists_exit_codes_and_quiet_prints_nothing(tmp_path, capsys):
    assert cli.main(["report", "--help"]) == 0
    text = capsys.readouterr().out
    for code in ("3", "4", "5", "6", "7"):
        assert f"\n  {code}    " in text
    assert cli.main([]) == 2  # no command: the overview, as a usage error
    from importlib.metadata import entry_points
    (script,) = entry_points(group="console_scripts", name="corvane")
    assert script.load() is cli.main
    capsys.readouterr()
    assert cli.main(["report", "--cells", "60", "--genes", "40", "-q"]) == 0
    assert capsys.readouterr() == ("", "")


def test_synthetic_dataset_is_seeded_and_shaped():
    a, b, c = synthetic(300, 120, seed=1), synthetic(300, 120, seed=1), synthetic(300, 120, seed=2)
    assert a.X.shape == (300, 120) and a.X.format == "csr" and a.X.dtype == np.float32
    assert a.X.indices.dtype == a.X.indptr.dtype == np.int32 and a.X.has_canonical_format
    assert (a.X != b.X).nnz == 0 and (a.X != c.X).nnz > 0
    np.testing.assert_array_equal(a.obsm["X_embedding"], b.obsm["X_embedding"])
    assert np.all(a.X.data == np.round(a.X.data)) and a.X.data.min() > 0
    # clusters lie apart: every centre is further from the others than its cells' spread
    emb, k = a.obsm["X_embedding"], np.asarray(a.obs["cluster"].cat.codes)
    centres = np.array([emb[k == g].mean(axis=0) for g in range(6)])
    spread = max(np.linalg.norm(emb[k == g] - centres[g], axis=1).mean() for g in range(6))
    gaps = np.linalg.norm(centres[:, None] - centres[None], axis=2)[~np.eye(6, dtype=bool)]
    assert gaps.min() > 3 * spread
    # planted markers are disjoint, named after their cluster, and raised in it
    planted = [j for genes in a.truth.values() for j in genes]
    assert len(planted) == len(set(planted)) == 6 * 20
    dense = a.X.toarray()
    for g, label in enumerate(a.obs["cluster"].cat.categories):
        genes = a.truth[label]
        assert all(str(a.gene_names[j]).startswith(f"{label}-mk") for j in genes)
        assert dense[k == g][:, genes].mean() > 2 * dense[k != g][:, genes].mean()


@pytest.mark.parametrize("mu, theta", [(0.05, 4.0), (0.8, 10.0), (6.0, 4.0), (12.0, 20.0)])
def test_generator_counts_follow_the_negative_binomial(mu, theta):
    from scipy import stats

    from corvane.report.datasets import _negative_binomial

    # cluster 0: 100 cells of size 1 (mean mu) and 50 of size 3 (mean 3 mu);
    # cluster 1: 50 cells of size 0.5 at twice the rate (mean mu)
    size = np.r_[np.ones(100), np.full(50, 3.0), np.full(50, 0.5)]
    cluster = np.r_[np.zeros(150, np.intp), np.ones(50, np.intp)]
    rate = np.array([[mu] * 1000, [2 * mu] * 1000])
    X = _negative_binomial(np.random.default_rng(4), size, rate, cluster, np.full(1000, theta))
    assert X.has_canonical_format
    dense = X.toarray()
    assert X.nnz == np.count_nonzero(dense)  # zeros are not stored
    for values, mean in ((np.r_[dense[:100].ravel(), dense[150:].ravel()], mu),
                         (dense[100:150].ravel(), 3 * mu)):
        n = values.size
        pmf = stats.nbinom.pmf(np.arange(300), theta, theta / (theta + mean))
        freq = np.bincount(values.astype(np.int64), minlength=300)[:300] / n
        # every value expected 5 times or more: within 5 standard errors of its probability
        seen = n * pmf >= 5
        assert np.all(np.abs(freq - pmf)[seen] <= 5 * np.sqrt(pmf * (1 - pmf) / n)[seen])
        # the rare values together: about as often as expected
        rare = n * pmf[~seen].sum()
        assert abs(n * freq[~seen].sum() - rare) <= 5 * np.sqrt(rare) + 3


def test_blank_labels_put_cells_in_no_group(tmp_path, capsys):
    d = synthetic(30, 20, n_clusters=2, seed=5)
    path = tmp_path / "x.npz"
    sp.save_npz(path, sp.csr_matrix(d.X))
    labels = [str(v) for v in d.obs["cluster"]]
    labels[3] = labels[-2] = labels[-1] = ""  # blanks inside and at the end
    out = tmp_path / "out"
    for extra in ("", "\n\n"):  # blank lines after the last cell end the file
        (tmp_path / "labels.txt").write_text("\n".join(labels) + "\n" + extra)
        argv = ["report", str(path), "--groups", str(tmp_path / "labels.txt"), "-q", "--out",
                str(out)]
        assert cli.main(argv) == 0, capsys.readouterr().err
        groups = read_tsv(out / "groups.tsv")
        kept = pd.Series([v for v in labels if v]).value_counts()
        assert dict(zip(groups["group"], groups["n_cells"])) == kept.to_dict()
        order = read_tsv(out / "cell_order.tsv")
        assert order["group"].isna().sum() == 3


def test_comparison_has_no_empty_rows_when_top_exceeds_the_genes(capsys):
    assert cli.main(["report", "--cells", "200", "--genes", "12", "--top", "30"]) == 0
    text = capsys.readouterr().out
    # title, header and rule above the rows, the legend line below them
    block = text.split("Comparison ")[1].split("\n\n")[0].splitlines()[3:-1]
    assert 0 < len(block) <= 12
    # every row names the group the gene is higher in and the gene, each gene once
    first, second = text.split("Comparison ")[1].split(" (")[0].split(" vs ")
    assert all(row.split()[0] in (first, second) for row in block)
    genes = [row.split()[1] for row in block]
    assert len(set(genes)) == len(genes)


def test_threads_beyond_the_bound_is_a_usage_error(capsys):
    bound = corvane.MAX_THREADS
    assert cli.main(["report", "--cells", "60", "--genes", "40", "--threads",
                     str(bound + 1)]) == 2
    assert f"--threads: at most {bound}" in capsys.readouterr().err


def _capped_address_space():
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (1_536_000_000, 1_536_000_000))  # ulimit -v 1500000


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves terabytes of address space "
                                      "for its shadow memory, so no process of that build runs "
                                      "under an address-space limit")
@pytest.mark.parametrize("args, env, code, message", [
    # more threads than the worker stacks that fit: a note, and the threads that do
    (["--threads", "256"], {}, 0, r"leaves room for the stacks of (\d+) threads, not 256: "
                                  r"using \1"),
    ([], {"OMP_NUM_THREADS": "1000"}, 0, r"leaves room for the stacks of (\d+) threads, "
                                         r"not 1000: using \1"),
    # above the bound of a team: a usage error, before the runtime is asked
    ([], {"OMP_NUM_THREADS": "2000"}, 2, r"error: the OpenMP thread count \(OMP_NUM_THREADS\) "
                                         r"is 2000, above the most a team may have \(1024\)"),
])
def test_threads_under_an_address_space_limit(tmp_path, args, env, code, message):
    anndata = pytest.importorskip("anndata")
    X = sp.random(400, 120, density=0.1, format="csr", random_state=0, dtype=np.float32)
    X.data = np.ceil(X.data * 9)
    # clusters and a map in the file: numba's compiler, which the map steps may start with a
    # cold cache, alone maps about 1 GB of address space, more than this limit leaves beside
    # the stacks of a large team; the thread rule is what is tested here
    rng = np.random.default_rng(0)
    adata = anndata.AnnData(X, obs=pd.DataFrame(
        {"leiden": pd.Categorical(rng.integers(0, 3, 400).astype(str))},
        index=[f"c{i}" for i in range(400)]))
    adata.obsm["X_umap"] = rng.normal(size=(400, 2))
    adata.write_h5ad(tmp_path / "x.h5ad")
    done = subprocess.run([sys.executable, "-m", "corvane", "report", "x.h5ad", "--stream",
                           *args], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                          env={**os.environ, **env}, preexec_fn=_capped_address_space)
    assert done.returncode == code, done.stderr
    found = re.search(message, done.stderr)
    assert found, done.stderr
    if code == 0:
        assert f"log1p on, {found.group(1)} threads" in done.stdout


def test_report_keeps_numpy_arrays_in_small_pages():
    # The command line turns off NumPy's huge-page advice before NumPy loads (its first touch
    # of fresh memory can stall for seconds per GiB); a setting the caller made is kept.
    probe = ("import sys\nfrom corvane.report.cli import main\nmain(['--version'])\n"
             "import numpy\nprint(numpy._core.multiarray._get_madvise_hugepage(), file=sys.stderr)")
    for setting, expected in ((None, "False"), ("1", "True")):
        env = {k: v for k, v in os.environ.items() if k != "NUMPY_MADVISE_HUGEPAGE"}
        if setting is not None:
            env["NUMPY_MADVISE_HUGEPAGE"] = setting
        r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                           timeout=120, env=env)
        assert r.stderr.strip().splitlines()[-1] == expected
