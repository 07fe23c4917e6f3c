"""What the report refuses up front and what it reads as it is: absurd sizes are refused before
anything is allocated (with the size and the memory it would need), half-float and big-endian
.h5ad files load as they stream, the counts rule reads every value and gives the same answer
in memory and on disk, and names and drawn text reach the terminal as they are."""

from __future__ import annotations

import gzip
import pathlib

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane
import corvane.stream
from corvane.report import cli, errors, readers
from corvane.report.tables import Table
from test_cli import _Terminal

anndata = pytest.importorskip("anndata")


@pytest.mark.parametrize("args", [["--cells", "1e15"], ["--genes", "1000000000000"],
                                  ["--cells", "2e9", "--genes", "2e9"]])
def test_an_absurd_built_in_dataset_is_a_usage_error(capsys, args):
    assert cli.main(["report", "-q", *args]) == errors.USAGE
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "would store about" in err and "need about" in err


def test_sizes_in_powers_of_ten_are_read(capsys):
    assert cli.main(["report", "-q", "--cells", "6e1", "--genes", "4e1"]) == 0
    assert cli.main(["report", "-q", "--cells", "6.5e0"]) == errors.USAGE  # not whole


@pytest.mark.parametrize("header, gz", [("2000000000 2000000000 10", False),
                                        ("100 100 9000000000000000", True),
                                        ("3000000000 3000000000", False)])
def test_an_absurd_matrix_market_header_is_refused_before_reading(tmp_path, capsys, header,
                                                                   gz):
    folder = tmp_path / "mtx"
    folder.mkdir()
    banner = ("%%MatrixMarket matrix array integer general" if len(header.split()) == 2
              else "%%MatrixMarket matrix coordinate integer general")
    text = f"{banner}\n% a comment\n{header}\n1 1 5\n"
    if gz:
        with gzip.open(folder / "matrix.mtx.gz", "wt") as f:
            f.write(text)
    else:
        (folder / "matrix.mtx").write_text(text)
    assert cli.main(["report", "-q", str(folder)]) == errors.INPUT
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "header announces" in err and "need about" in err


@pytest.fixture(scope="module")
def small_counts():
    rng = np.random.default_rng(8)
    X = sp.random(300, 30, density=0.3, format="csr", random_state=8,
                  data_rvs=lambda n: rng.integers(1, 50, n)).astype(np.float64)
    groups = pd.Categorical(rng.choice(["a", "b", "c"], 300))
    return X, groups


def write(path, X, groups):
    obs = pd.DataFrame({"leiden": groups}, index=[f"c{i}" for i in range(X.shape[0])])
    var = pd.DataFrame(index=[f"g{j}" for j in range(X.shape[1])])
    anndata.AnnData(X, obs=obs, var=var).write_h5ad(path)
    return path


def tsv_files(folder: pathlib.Path) -> dict[str, str]:
    return {p.name: p.read_text() for p in folder.glob("*.tsv") if p.name != "steps.tsv"}


@pytest.mark.parametrize("dtype", ["<f2", ">f4", ">f8", ">i4"])
def test_half_floats_and_big_endian_load_as_they_stream(tmp_path, capsys, small_counts,
                                                        dtype):
    h5py = pytest.importorskip("h5py")
    X, groups = small_counts
    path = write(tmp_path / "x.h5ad", X, groups)
    with h5py.File(path, "r+") as f:  # SciPy holds neither kind: the file is written as such
        data = f["X/data"][:]
        del f["X/data"]
        f["X/data"] = data.astype(dtype)
    # float64 stays float64 (its depth normalisation too), anything else becomes float32
    wide = np.float64 if dtype == ">f8" else np.float32
    native = write(tmp_path / "native.h5ad", X.astype(wide), groups)
    outs = {}
    for name, p, mode in (("loaded", path, "--no-stream"), ("streamed", path, "--stream"),
                          ("native", native, "--no-stream")):
        out = tmp_path / name
        assert cli.main(["report", "-q", str(p), mode, "--out", str(out)]) == 0, \
            capsys.readouterr().err
        outs[name] = tsv_files(out)
    summary = {k: v.pop("summary.tsv") for k, v in outs.items()}
    # a loaded run without an embedding computes a UMAP, a streamed one has no map: the
    # per-cell files (coordinates, the order along them) differ by design
    for v in outs.values():
        v.pop("cells.tsv", None)
        v.pop("cell_order.tsv", None)
    assert outs["loaded"] == outs["streamed"] == outs["native"]
    assert summary["loaded"].replace("x.h5ad", "native.h5ad") == summary["native"]
    data = readers.read(path, stream=False)
    assert data.X.dtype == (np.float64 if dtype == ">f8" else np.float32)
    assert data.X.dtype.isnative


SCALED_FEW = "25 values of -2 among many counts"


def with_few_negatives(n=4000, g=60):
    rng = np.random.default_rng(9)
    X = sp.random(n, g, density=0.5, format="csr", random_state=9,
                  data_rvs=lambda k: rng.integers(1, 9, k)).astype(np.float32)
    X.data[rng.choice(X.nnz, 25, replace=False)] = -2.0
    return X


@pytest.mark.parametrize("values, kind", [
    ("counts", "counts"), (SCALED_FEW, "scaled"), ("one fraction at the end", "other"),
    ("a NaN", "other")])
def test_the_counts_rule_is_the_same_in_memory_and_on_disk(tmp_path, values, kind):
    X = with_few_negatives()
    if values == "counts":
        X.data = np.abs(X.data)
    elif values == "one fraction at the end":
        X.data = np.abs(X.data)
        X.data[-1] = 0.5  # a sample of the values would miss it
    elif values == "a NaN":
        X.data[-1] = np.nan
    groups = pd.Categorical(np.arange(X.shape[0]) % 3)
    path = write(tmp_path / "x.h5ad", X, groups)
    backed = anndata.read_h5ad(path, backed="r")
    try:
        assert corvane.stream.value_kind(X) == kind
        assert corvane.stream.value_kind(backed.X) == kind
    finally:
        backed.file.close()
    if kind == "scaled":  # the library refuses the same data wherever it lies
        adata = anndata.read_h5ad(path)
        for where in (adata, path):
            with pytest.raises(ValueError, match="negative values"):
                corvane.markers(where, "leiden")


def test_the_report_decides_once_and_alike_loaded_and_streamed(tmp_path, capsys):
    # a few negative values make the matrix scaled data: refused alike, loaded or streamed,
    # with the usage code and before any table or file
    X = with_few_negatives()
    path = write(tmp_path / "x.h5ad", X, pd.Categorical(np.arange(X.shape[0]) % 3))
    for mode in ("--stream", "--no-stream"):
        out = tmp_path / mode.strip("-")
        assert cli.main(["report", "-q", str(path), mode, "--out", str(out)]) == 2
        assert not out.exists()
        assert "negative values" in capsys.readouterr().err


def test_labels_and_the_progress_bar_are_shown_as_they_are(monkeypatch):
    pytest.importorskip("rich")
    import rich.status
    from rich.text import Text

    out, err = _Terminal(), _Terminal()
    ui = cli._Ui(False, out=out, err=err)
    shown: list[str] = []
    real = rich.status.Status.update

    def update(self, status=None, **kwargs):
        shown.append(status)
        return real(self, status, **kwargs)

    monkeypatch.setattr(rich.status.Status, "update", update)
    table = Table("Groups [all]", ["group [label]", "cells"],
                  [["B cells [naive]", "12"], ["[bold]NK[/bold]", "7"]], [False, True])
    line = "reading X, pass 1 of 2 [#####...............] 1/4 chunks, 2 MB"
    with ui.progress("reading [X]") as say:
        assert say is not None
        say(line)
    ui.table(table)
    assert Text.from_markup(shown[-1]).plain == line
    for text in ("Groups [all]", "group [label]", "B cells [naive]", "[bold]NK[/bold]"):
        assert text in out.text


def test_a_usage_error_is_one_line_and_a_hint(capsys):
    assert cli.main(["report", "--no-such-option"]) == errors.USAGE
    err = capsys.readouterr().err
    first, hint = err.splitlines()
    assert first.endswith("error: unrecognized arguments: --no-such-option")
    assert hint.startswith("try 'corvane") and hint.endswith(" --help'")
    assert cli.main(["report", "--top", "x"]) == errors.USAGE
    assert capsys.readouterr().err.splitlines() == [
        "corvane report: error: argument --top: expected a positive integer, got 'x'",
        "try 'corvane report --help'"]
