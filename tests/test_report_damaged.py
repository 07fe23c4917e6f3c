"""Damaged matrix files are refused, never read as data: every case below ends `corvane report`
with exit code 3 and a one-line message, loaded and streamed, and the library's streaming
functions raise ValueError on the same files. Faults while streaming (a file that changes or
cannot be read midway) are input errors too."""

from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane.stream
from corvane.report import cli, errors, readers

anndata = pytest.importorskip("anndata")
h5py = pytest.importorskip("h5py")

NCELLS, NGENES = 200, 40


def matrix(fmt: str):
    rng = np.random.default_rng(3)
    X = sp.random(NCELLS, NGENES, density=0.3, format="csr", random_state=3,
                  data_rvs=lambda n: rng.integers(1, 30, n)).astype(np.float32)
    return X.asformat(fmt)


def write_h5ad(path: pathlib.Path, fmt: str) -> pathlib.Path:
    rng = np.random.default_rng(4)
    obs = pd.DataFrame({"leiden": pd.Categorical(rng.choice(["a", "b", "c"], NCELLS))},
                       index=[f"c{i}" for i in range(NCELLS)])
    var = pd.DataFrame(index=[f"g{j}" for j in range(NGENES)])
    anndata.AnnData(matrix(fmt), obs=obs, var=var).write_h5ad(path)
    return path


def replace(g, name: str, values) -> None:
    del g[name]
    g[name] = values


def decrease(g, key="indptr") -> None:
    p = g[key][:]
    k = int(np.flatnonzero(np.diff(p) > 1)[0]) + 1  # an offset that can be raised
    p[k] = p[k + 1] + 1
    replace(g, key, p)


# (name, what it does to the HDF5 group of a CSR/CSC matrix; its shape is an attribute)
H5AD_FAULTS = {
    "shape 10 rows short": lambda g: g.attrs.__setitem__("shape", (NCELLS - 10, NGENES)),
    "shape with extra columns": lambda g: g.attrs.__setitem__("shape", (NCELLS, NGENES + 5)),
    "negative shape": lambda g: g.attrs.__setitem__("shape", (-1, NGENES)),
    "huge shape": lambda g: g.attrs.__setitem__("shape", (NCELLS, 10**15)),
    "shape too short": lambda g: g.attrs.__setitem__("shape", (NCELLS,)),
    "shape too long": lambda g: g.attrs.__setitem__("shape", (NCELLS, NGENES, 1)),
    "indptr too long": lambda g: replace(g, "indptr", np.append(g["indptr"][:],
                                                                g["indptr"][-1])),
    "indptr too short": lambda g: replace(g, "indptr", g["indptr"][:-1]),
    "indptr ends before data": lambda g: replace(g, "indptr", np.minimum(
        g["indptr"][:], g["indptr"][-1] - 3)),
    "decreasing indptr": decrease,
    "data cut short": lambda g: (replace(g, "data", g["data"][:-50]),
                                 replace(g, "indices", g["indices"][:-50])),
    "indices shorter than data": lambda g: replace(g, "indices", g["indices"][:-1]),
}
CSR_ONLY = {"index out of range": lambda g: replace(g, "indices", np.where(
    np.arange(g["indices"].shape[0]) == 7, NGENES + 3, g["indices"][:]))}


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Every fault applied to a fresh CSR and CSC file: {(fmt, fault): path}."""
    root = tmp_path_factory.mktemp("damaged")
    files = {}
    for fmt in ("csr", "csc"):
        for name, fault in {**H5AD_FAULTS, **(CSR_ONLY if fmt == "csr" else {})}.items():
            path = write_h5ad(root / f"{fmt}-{name.replace(' ', '_')}.h5ad", fmt)
            with h5py.File(path, "r+") as f:
                fault(f["X"])
            files[fmt, name] = path
    return files


CASES = [(fmt, name) for fmt in ("csr", "csc")
         for name in [*H5AD_FAULTS, *(CSR_ONLY if fmt == "csr" else [])]]


def one_line_error(capsys, args: list[str]) -> str:
    code = cli.main(["report", "-q", *args])
    err = capsys.readouterr().err
    assert code == errors.INPUT, err
    assert "Traceback" not in err and err.count("\n") == 1, err
    assert err.startswith("corvane report: error: ")
    return err


@pytest.mark.parametrize("fmt, fault", CASES)
@pytest.mark.parametrize("mode", ["--stream", "--no-stream"])
def test_damaged_h5ad_is_refused(damaged, capsys, fmt, fault, mode):
    one_line_error(capsys, [str(damaged[fmt, fault]), mode])


@pytest.mark.parametrize("fmt, fault", CASES)
def test_damaged_h5ad_raises_in_the_library(damaged, fmt, fault):
    with pytest.raises(ValueError):
        corvane.stream.stream_stats(damaged[fmt, fault], chunk_size=16)
    if "range" not in fault:  # index values are the kernels' to check, as they read them
        with pytest.raises(ValueError):
            corvane.stream.cell_sums(damaged[fmt, fault], chunk_size=16)


NGE, NAB = 30, 4


def write_10x_h5(path: pathlib.Path, fault) -> pathlib.Path:
    """10x's layout (genes x cells stored by cell) with antibody features after the genes."""
    rng = np.random.default_rng(6)
    csc = sp.csc_array(rng.negative_binomial(2, 0.6, size=(NGE + NAB, NCELLS)))
    types = ["Gene Expression"] * NGE + ["Antibody Capture"] * NAB
    with h5py.File(path, "w") as f:
        g = f.create_group("matrix")
        g["data"] = csc.data.astype(np.int32)
        g["indices"] = csc.indices.astype(np.int64)
        g["indptr"] = csc.indptr.astype(np.int64)
        g["shape"] = np.array(csc.shape, dtype=np.int32)
        g["barcodes"] = np.array([f"BC{i}" for i in range(NCELLS)], dtype="S")
        feat = g.create_group("features")
        feat["id"] = np.array([f"ID{j}" for j in range(NGE + NAB)], dtype="S")
        feat["name"] = np.array([f"G{j}" for j in range(NGE + NAB)], dtype="S")
        feat["feature_type"] = np.array(types, dtype="S")
        fault(g)
    return path


def _index(value: int):
    def fault(g):
        ix = g["indices"][:]
        ix[11] = value
        replace(g, "indices", ix)
    return fault


# read as int32, an index beyond it saturates: still refused, and named as stored
INDEX_FAULTS = {"index past the antibodies": NGE + NAB + 1000, "negative index": -1,
                "index beyond int32": 2**40}
TENX_FAULTS = {
    **{name: _index(value) for name, value in INDEX_FAULTS.items()},
    "decreasing indptr": decrease,
    "indptr ends before data": lambda g: replace(g, "indptr", np.minimum(
        g["indptr"][:], g["indptr"][-1] - 5)),
    "indptr too short": lambda g: replace(g, "indptr", g["indptr"][:-2]),
    "negative shape": lambda g: replace(g, "shape", np.array([NGE + NAB, -3])),
    "shape too short": lambda g: replace(g, "shape", np.array([NGE + NAB])),
    "data cut short": lambda g: replace(g, "data", g["data"][:-7]),
}


@pytest.mark.parametrize("fault", TENX_FAULTS)
def test_damaged_10x_h5_is_refused(tmp_path, capsys, fault):
    path = write_10x_h5(tmp_path / "m.h5", TENX_FAULTS[fault])
    err = one_line_error(capsys, [str(path)])
    if fault in INDEX_FAULTS:
        assert f"indices[11] = {INDEX_FAULTS[fault]} is outside" in err


def test_undamaged_10x_h5_still_reads(tmp_path, capsys):
    path = write_10x_h5(tmp_path / "m.h5", lambda g: None)
    assert cli.main(["report", "-q", str(path)]) == 0


def test_a_read_error_midway_through_streaming_is_an_input_error(tmp_path, capsys,
                                                                  monkeypatch):
    path = write_h5ad(tmp_path / "x.h5ad", "csr")
    real = corvane.stream._H5.read
    calls = []

    def failing(self, a, b, out=None):
        calls.append(a)
        if len(calls) == 2:  # in the second pass
            raise OSError("Can't synchronously read data (file changed)")
        return real(self, a, b, out)

    monkeypatch.setattr(corvane.stream._H5, "read", failing)
    err = one_line_error(capsys, [str(path), "--stream", "--memory-limit", "1K"])
    assert "file changed" in err


def resizable_h5ad(tmp_path: pathlib.Path, fmt: str) -> pathlib.Path:
    path = write_h5ad(tmp_path / "x.h5ad", fmt)
    with h5py.File(path, "r+") as f:
        g = f["X"]
        for name in ("data", "indices"):  # resizable, as a writer's file may be
            values = g[name][:]
            del g[name]
            g.create_dataset(name, data=values, maxshape=(None,))
    return path


def halve(f) -> None:
    for name in ("data", "indices"):
        f["X"][name].resize((f["X"][name].shape[0] // 2,))


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_a_file_that_shrinks_while_streamed_is_refused(tmp_path, fmt):
    """Values cut off after the layout was checked: the chunk read comes back short."""
    with h5py.File(resizable_h5ad(tmp_path, fmt), "r+") as f:
        X = readers._anndata_io().sparse_dataset(f["X"])

        def shrink(p: corvane.stream.ChunkProgress) -> None:
            if p.done == 1:
                halve(f)

        with pytest.raises(ValueError, match="changed while it was read"):
            corvane.stream.stream_stats(X, chunk_size=16, progress=shrink)


@pytest.mark.parametrize("fmt", ["csr", "csc"])
def test_a_file_that_shrinks_between_a_chunks_check_and_its_read_is_refused(
        tmp_path, fmt, monkeypatch):
    """The reader thread checked a chunk's extent, then the file shrank before HDF5 read the
    chunk into its buffer: the same error, not HDF5's own."""
    real = corvane.stream._H5._check_read
    with h5py.File(resizable_h5ad(tmp_path, fmt), "r+") as f:
        X = readers._anndata_io().sparse_dataset(f["X"])
        shrunk = []

        def check_then_shrink(self, *args):
            real(self, *args)
            if not shrunk:
                shrunk.append(True)
                halve(f)

        monkeypatch.setattr(corvane.stream._H5, "_check_read", check_then_shrink)
        with pytest.raises(ValueError, match="changed while it was read"):
            corvane.stream.stream_stats(X, chunk_size=16)


MTX_BODIES = {  # header rows (genes), columns (cells), entries; then the entries, 1-based
    "row past the header": "3 4 2\n1 1 5\n4 2 3\n",
    "row 0": "3 4 2\n0 1 5\n2 2 3\n",
    "fewer entries than announced": "3 4 5\n1 1 5\n2 2 3\n",
    "more entries than announced": "3 4 1\n1 1 5\n2 2 3\n",
    "negative size": "3 -4 1\n1 1 5\n",
}


@pytest.mark.parametrize("body", MTX_BODIES)
def test_damaged_matrix_market_is_refused(tmp_path, capsys, body):
    folder = tmp_path / "mtx"
    folder.mkdir()
    (folder / "matrix.mtx").write_text("%%MatrixMarket matrix coordinate integer general\n"
                                       + MTX_BODIES[body])
    one_line_error(capsys, [str(folder)])
