"""`corvane report` on the inputs users have: 10x folders with several feature types, 10x
HDF5 files, .npz with a file of gene names, and .h5ad files whose X is not counts. Results
are checked against the package's functions on the matrix read back without corvane."""

from __future__ import annotations

import gzip

import numpy as np
import pandas as pd
import pytest
import scipy.io
import scipy.sparse as sp

from corvane.report import cli
from corvane.report.readers import read

h5py = pytest.importorskip("h5py")
anndata = pytest.importorskip("anndata")

NGE, NAB, NCELLS = 45, 5, 120


@pytest.fixture(scope="module")
def counts():
    """Cells x features integer counts: 45 genes, then 5 antibody features (high counts)."""
    rng = np.random.default_rng(5)
    dense = rng.negative_binomial(2, 0.6, size=(NCELLS, NGE + NAB))
    dense[:, NGE:] *= 40  # antibody counts dwarf the genes': mixing them would show
    dense[:, 3] = 0  # a gene no cell expresses
    return sp.csr_array(dense.astype(np.int64))


def feature_table(gene_names=None):
    ids = [f"ENSG{j:05d}" for j in range(NGE)] + [f"AB{j}" for j in range(NAB)]
    names = gene_names or [f"GENE{j}" for j in range(NGE)] + [f"CD{j}_TotalSeqB"
                                                            for j in range(NAB)]
    types = ["Gene Expression"] * NGE + ["Antibody Capture"] * NAB
    return ids, names, types


def write_mtx(folder, counts):
    folder.mkdir()
    scipy.io.mmwrite(folder / "matrix.mtx", sp.coo_matrix(counts.T), field="integer")
    ids, names, types = feature_table()
    with gzip.open(folder / "features.tsv.gz", "wt") as f:
        f.writelines(f"{i}\t{n}\t{t}\n" for i, n, t in zip(ids, names, types))
    (folder / "barcodes.tsv").write_text("".join(f"BC{i}-1\n" for i in range(NCELLS)))
    return folder


def write_h5(path, counts, layout="v3"):
    """10x's HDF5 layout: genes x cells stored by cell (CSC), strings as bytes."""
    csc = sp.csc_array(counts.T)
    ids, names, types = feature_table()
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix" if layout == "v3" else "GRCh38")
        g["data"] = csc.data.astype(np.int32)
        g["indices"] = csc.indices.astype(np.int64)
        g["indptr"] = csc.indptr.astype(np.int64)
        g["shape"] = np.array(csc.shape, dtype=np.int32)
        g["barcodes"] = np.array([f"BC{i}-1" for i in range(NCELLS)], dtype="S")
        if layout == "v3":
            feat = g.create_group("features")
            feat["id"] = np.array(ids, dtype="S")
            feat["name"] = np.array(names, dtype="S")
            feat["feature_type"] = np.array(types, dtype="S")
            feat["genome"] = np.array(["GRCh38"] * len(ids), dtype="S")
        else:  # the older layout has genes only
            g["genes"] = np.array(ids[:NGE], dtype="S")
            g["gene_names"] = np.array(names[:NGE], dtype="S")
    return path


@pytest.mark.parametrize("kind, all_features", [
    ("mtx", False), ("mtx", True), ("h5", False), ("h5", True),
    ("h5-v2", False),  # the older layout holds gene expression only
])
def test_10x_inputs_keep_gene_expression_and_ids(tmp_path, counts, kind, all_features):
    if kind == "h5-v2":
        counts = counts[:, :NGE]
        path = write_h5(tmp_path / "old.h5", counts, layout="v2")
    elif kind == "h5":
        path = write_h5(tmp_path / "filtered_feature_bc_matrix.h5", counts)
    else:
        path = write_mtx(tmp_path / "filtered_feature_bc_matrix", counts)
    out = tmp_path / "out"
    argv = ["report", str(path), "-q", "--out", str(out)]
    assert cli.main(argv + (["--all-features"] if all_features else [])) == 0

    n = NGE + NAB if all_features else NGE
    ids, names, _ = feature_table()
    genes = pd.read_csv(out / "genes.tsv", sep="\t", dtype={"gene": str, "gene_id": str})
    assert genes["gene"].tolist() == names[:n] and genes["gene_id"].tolist() == ids[:n]
    # counts scaled to the median depth, then log1p, in float32 as the report holds them
    dense = counts[:, :n].toarray().astype(np.float64)
    totals = dense.sum(axis=1)
    scaled = dense * (np.median(totals[totals > 0]) / np.where(totals > 0, totals, 1))[:, None]
    logged = np.log1p(scaled.astype(np.float32)).astype(np.float64)
    np.testing.assert_allclose(genes["mean"], logged.mean(axis=0), rtol=1e-6)
    np.testing.assert_allclose(genes["var"], logged.var(axis=0, ddof=1), rtol=1e-5)
    # integer counts are held compactly, and the same values give the same results
    d = read(path, all_features=all_features)
    assert d.X.dtype == np.float32 and d.X.indices.dtype == np.int32
    assert d.cell_names[0] == "BC0-1" and d.shape == (NCELLS, n)


def test_left_out_features_are_noted(tmp_path, counts, capfd):
    path = write_mtx(tmp_path / "mtx", counts)
    assert cli.main(["report", str(path), "--top", "3"]) == 0
    err = capfd.readouterr().err
    assert "kept the 45 Gene Expression features" in err and "5 Antibody Capture" in err
    assert "--all-features" in err


def test_counts_beyond_float32_stay_float64(tmp_path):
    big = sp.csr_array(np.array([[2**24 + 1, 0], [3, 1]], dtype=np.int64))
    sp.save_npz(tmp_path / "big.npz", big)
    X = read(tmp_path / "big.npz").X
    assert X.dtype == np.float64 and X.data.max() == 2**24 + 1


@pytest.mark.parametrize("table", [False, True])
def test_gene_names_for_npz(tmp_path, counts, table):
    sp.save_npz(tmp_path / "m.npz", counts[:, :NGE])
    ids, names, types = feature_table()
    names = names[:NGE]
    names[7] = names[6]  # a repeated symbol is told apart, as in 10x folders
    lines = ([f"{i}\t{n}\t{t}" for i, n, t in zip(ids, names, types)] if table else names)
    (tmp_path / "genes.txt").write_text("\n".join(lines) + "\n")
    out = tmp_path / "out"
    assert cli.main(["report", str(tmp_path / "m.npz"), "--gene-names",
                     str(tmp_path / "genes.txt"), "-q", "--out", str(out)]) == 0
    genes = pd.read_csv(out / "genes.tsv", sep="\t", dtype=str)
    assert genes["gene"].tolist() == names[:7] + [names[6] + "-1"] + names[8:]
    assert ("gene_id" in genes) == table
    if table:
        assert genes["gene_id"].tolist() == ids[:NGE]


@pytest.mark.parametrize("which, code, message", [
    ("short", 3, "has 2 names, but the matrix has 45 genes"),
    ("h5ad", 4, "a file of gene names is for .npz input"),
    ("builtin", 2, "--gene-names names the genes of an .npz INPUT"),
])
def test_gene_names_errors(tmp_path, counts, capsys, which, code, message):
    sp.save_npz(tmp_path / "m.npz", counts[:, :NGE])
    (tmp_path / "short.txt").write_text("A\nB\n")
    anndata.AnnData(sp.csr_matrix(counts.astype(np.float32))).write_h5ad(tmp_path / "a.h5ad")
    inputs = {"short": [str(tmp_path / "m.npz")], "h5ad": [str(tmp_path / "a.h5ad")],
              "builtin": ["--cells", "30", "--genes", "20"]}
    assert cli.main(["report", *inputs[which], "--gene-names", str(tmp_path / "short.txt"),
                     "-q"]) == code
    assert message in capsys.readouterr().err


def scaled_h5ad(path, counts, raw: bool, layer: str | None):
    """X z-scored (negative values), with the counts in .raw and/or a layer."""
    dense = np.log1p(counts[:, :NGE].toarray().astype(np.float64))
    z = (dense - dense.mean(axis=0)) / np.maximum(dense.std(axis=0), 1e-9)
    a = anndata.AnnData(z.astype(np.float32))
    if layer:
        a.layers[layer] = sp.csr_matrix(counts[:, :NGE].astype(np.float32))
    if raw:
        a.raw = anndata.AnnData(sp.csr_matrix(counts[:, :NGE].astype(np.float32)))
    a.write_h5ad(path)
    return path


@pytest.mark.parametrize("raw, layer, args, expected", [
    (True, None, [], "use --raw"),
    (False, "counts", [], "use --layer counts"),
    (True, "raw_counts", [], "use --raw or --layer raw_counts"),
    (True, "counts", ["--raw"], None),  # the counts were chosen: no refusal
    (False, "spliced", [], "give the counts"),  # no counts beside X: how to get them
])
def test_negative_x_is_refused_naming_the_counts(tmp_path, counts, capfd, raw, layer, args,
                                                 expected):
    path = scaled_h5ad(tmp_path / "scaled.h5ad", counts, raw, layer)
    code = cli.main(["report", str(path), "--top", "3", *args])
    out, err = capfd.readouterr()
    if expected is None:
        assert code == 0 and "negative values" not in err
    else:  # the usage code, and no table printed
        assert code == 2 and out == ""
        assert "negative values" in err and expected in err
