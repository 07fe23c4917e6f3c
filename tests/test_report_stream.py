"""`corvane report` on an .h5ad file streamed from disk: the same tables and files as the run
that loads the matrix (CSR and CSC encodings, counts and other values), the rule that decides
to stream against a faked memory limit, and the progress shown per pass."""

from __future__ import annotations

import os
import pathlib
import re
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import corvane.stream
from corvane.report import cli, memory, readers
from corvane.report.run import Options, chunk_text, run
from test_cli import _Terminal

anndata = pytest.importorskip("anndata")
pytest.importorskip("h5py")

NCELLS, NGENES = 4000, 300  # about 2.4 MB of arrays: three chunks at the smallest budget
SMALLEST = "1K"  # a budget that gives the smallest chunks (1 MiB)


def write(path: pathlib.Path, X, *, raw=None) -> pathlib.Path:
    rng = np.random.default_rng(1)
    obs = pd.DataFrame({"leiden": pd.Categorical(rng.choice(["a", "b", "c", "d"], NCELLS,
                                                            p=[0.4, 0.3, 0.2, 0.1]))},
                       index=[f"cell{i}" for i in range(NCELLS)])
    var = pd.DataFrame(index=[f"gene{j}" for j in range(NGENES)])
    adata = anndata.AnnData(X, obs=obs, var=var)
    adata.obsm["X_umap"] = rng.normal(size=(NCELLS, 2))
    if raw is not None:
        adata.raw = anndata.AnnData(raw, obs=obs, var=var)
    adata.write_h5ad(path)
    return path


def counts(dtype=np.float32, seed=0):
    rng = np.random.default_rng(seed)
    X = sp.random(NCELLS, NGENES, density=0.25, format="csr", random_state=seed,
                  data_rvs=lambda n: rng.integers(1, 40, n)).astype(dtype)
    keep = np.ones(NCELLS)
    keep[::97] = 0  # empty cells
    X = sp.csr_matrix(sp.diags(keep) @ X)
    X.eliminate_zeros()
    return X.astype(dtype)


def report(capsys, *args: str) -> tuple[str, str]:
    assert cli.main(["report", *args]) == 0
    captured = capsys.readouterr()
    return captured.out, captured.err


def without_steps(text: str) -> str:
    """The printed report without its Steps table and the 'wrote ... to DIR' line."""
    head, _, tail = text.partition("\nSteps\n")
    return head + tail.split("\n\n", 1)[-1].split("wrote ")[0]


def notes(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("note: ")]


def same_run(tmp_path, capsys, path, *args: str, first: bool = True) -> str:
    """Runs the report loaded and streamed; asserts that both print and write the same
    (but for the steps and the streaming note); returns the streamed run's note."""
    loaded, streamed = tmp_path / "loaded", tmp_path / "streamed"
    out1, err1 = report(capsys, str(path), "--no-stream", "--out", str(loaded), *args)
    out2, err2 = report(capsys, str(path), "--stream", "--memory-limit", SMALLEST,
                        "--out", str(streamed), *args)
    assert without_steps(out1) == without_steps(out2)
    note = [n for n in notes(err2) if "streamed from disk" in n]
    assert len(note) == 1
    assert notes(err1) == [n for n in notes(err2) if n != note[0]
                           and "analysis.h5ad holds no X: a streamed matrix" not in n]
    files = sorted(p.name for p in loaded.iterdir())
    assert files == sorted(p.name for p in streamed.iterdir())
    for name in files:
        # analysis.h5ad holds X only when the run held it
        if name not in ("steps.tsv", "report.html", "analysis.h5ad"):
            assert (loaded / name).read_bytes() == (streamed / name).read_bytes(), name
    steps = pd.read_csv(streamed / "steps.tsv", sep="\t")["step"].tolist()
    want = ["load", "read values", "stream stats"] if first else ["load", "stream stats"]
    assert steps[:len(want)] == want
    return note[0]


@pytest.mark.slow
@pytest.mark.parametrize("encoding", ["csr", "csc"])
@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_streamed_report_equals_the_loaded_one(tmp_path, capsys, encoding, dtype):
    X = counts(dtype)
    path = write(tmp_path / "x.h5ad", X if encoding == "csr" else X.tocsc())
    note = same_run(tmp_path, capsys, path)
    # a first read of the values (counts or not, each cell's depth), then two passes by
    # cell or one by gene
    reads = "3 reads" if encoding == "csr" else "2 reads"
    assert f"as --stream asks: {reads} of" in note and "chunks of up to 1.05 MB" in note
    assert "in 1 chunk " not in note  # the small budget cut the file into several


@pytest.mark.slow
@pytest.mark.parametrize("case, reads", [
    ("one fraction in the middle", 3), ("one fraction at the end", 2),
    ("log-normalised", 2), ("log-normalised, by gene", 1), ("--no-lognorm", 3),
    ("--compare d a --subsample 50 --seed 3", 3)])
def test_streamed_report_decides_and_notes_as_the_loaded_one(tmp_path, capsys, case, reads):
    X, args = counts(), case.split() if case.startswith("--") else []
    if case == "one fraction in the middle":
        X.data[X.nnz // 2] += 0.5
    elif case == "one fraction at the end":
        X.data[-1] += 0.5
    elif case.startswith("log-normalised"):
        X.data = np.log1p(X.data)
    path = write(tmp_path / "x.h5ad", X.tocsc() if case.endswith("by gene") else X)
    sampled = bool(np.any(corvane.stream.sample_values(path) % 1))
    # a sample that shows values which are not whole numbers settles "not counts": the
    # passes find the cell totals; otherwise every value is read first, alone, to tell
    assert sampled == (reads < 3)
    note = same_run(tmp_path, capsys, path, *args, first=not sampled)
    assert f": {reads} read{'s' if reads > 1 else ''} of" in note and "twice" not in note
    assert ("(the first of the values alone)" in note) == (not sampled)


def counting_reads(monkeypatch, h5py) -> dict[str, int]:
    """Bytes read from each dataset through h5py from now on (reads into buffers too)."""
    read: dict[str, int] = {}
    get = h5py.Dataset.__getitem__
    direct = h5py.Dataset.read_direct

    def counting(self, key):
        out = get(self, key)
        read[self.name] = read.get(self.name, 0) + int(getattr(out, "nbytes", 0))
        return out

    def counting_direct(self, dest, source_sel=None, dest_sel=None):
        direct(self, dest, source_sel, dest_sel)
        sel = source_sel if isinstance(source_sel, tuple) else (source_sel,)
        rows = self.shape[0] if sel[0] is None else len(range(*sel[0].indices(self.shape[0])))
        read[self.name] = read.get(self.name, 0) + (
            rows * int(np.prod(self.shape[1:])) * self.dtype.itemsize)

    monkeypatch.setattr(h5py.Dataset, "__getitem__", counting)
    monkeypatch.setattr(h5py.Dataset, "read_direct", counting_direct)
    return read


@pytest.mark.parametrize("values, data_reads", [("counts", 3), ("log-normalised", 2)])
def test_a_file_with_clusters_and_a_map_is_read_twice_beyond_a_sample(
        tmp_path, capsys, monkeypatch, values, data_reads):
    """With clusters and an embedding in the file, the statistics read data and indices in
    two passes; counts need their cell totals first, in one more read of the values alone."""
    h5py = pytest.importorskip("h5py")
    X = counts()
    if values == "log-normalised":
        X.data = np.log1p(X.data)
    path = write(tmp_path / "x.h5ad", X)
    read = counting_reads(monkeypatch, h5py)
    report(capsys, str(path), "--stream", "--memory-limit", SMALLEST, "--out",
           str(tmp_path / "out"))
    monkeypatch.undo()
    sample = corvane.stream.sample_values(path).nbytes  # looked at before the passes
    assert read["/X/data"] == data_reads * X.data.nbytes + sample
    assert read["/X/indices"] == 2 * X.indices.nbytes


def test_scaled_values_beyond_a_sample_are_refused_after_the_first_pass(tmp_path, capsys):
    # fractions everywhere settle "not counts" from the sample; a few values below zero that
    # the sample missed still make it scaled data, refused as the loaded run refuses it
    X = counts()
    X.data = np.log1p(X.data)
    X.data[X.nnz // 2 + np.arange(5)] = -1.0
    path = write(tmp_path / "x.h5ad", X)
    assert corvane.stream.sample_values(path).min() >= 0
    errors = []
    for mode in (["--stream", "--memory-limit", SMALLEST], ["--no-stream"]):
        out = tmp_path / mode[0].strip("-")
        assert cli.main(["report", "-q", str(path), *mode, "--out", str(out)]) == 2
        assert not out.exists()
        errors.append(capsys.readouterr().err)
    assert errors[0] == errors[1] and "negative values (least -1)" in errors[0]


@pytest.mark.parametrize("room, streams", [(10**12, False), (2**20, True)])
def test_automatic_rule_against_the_memory_probe(tmp_path, capsys, monkeypatch, room, streams):
    path = write(tmp_path / "x.h5ad", counts())
    monkeypatch.setattr(memory, "available", lambda: memory.Available(room, "a faked limit"))
    data = readers.read(path)
    assert isinstance(data.X, readers.OnDisk) == streams
    if streams:
        data.X.close()
    _, err = report(capsys, str(path), "-q")
    assert err == ""
    _, err = report(capsys, str(path))
    said = [n for n in notes(err) if "streamed from disk" in n]
    assert bool(said) == streams
    if streams:
        assert "more than 75% of the 1.05 MB of a faked limit" in said[0]


@pytest.mark.parametrize("nbytes, room, by_gene, streams", [
    (10**9, 10**10, False, False),  # 2.5 GB of 10: comfortable
    (3 * 10**9, 8 * 10**9, False, True),  # 6.5 GB of 8: more than three quarters
    (3 * 10**9, 9 * 10**9, False, False),
    (3 * 10**9, 9 * 10**9, True, True),  # by gene: 11 GB
])
def test_stream_rule(nbytes, room, by_gene, streams):
    assert memory.should_stream(nbytes, memory.Available(room, ""), by_gene) == streams


@pytest.mark.parametrize("cgroup", [None, 2**33])
def test_memory_probe_takes_the_least_room(monkeypatch, cgroup):
    import resource

    # 16 GiB of room beyond what the process maps already (terabytes under the sanitizer)
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = mapped + 2**34
    monkeypatch.setattr(resource, "getrlimit", lambda what: (limit, resource.RLIM_INFINITY))
    monkeypatch.setattr(memory, "_meminfo", lambda: 2**40)
    monkeypatch.setattr(memory, "_cgroup", lambda: cgroup)
    room = memory.available()
    if cgroup is None:
        assert room.what == "the address-space limit (ulimit -v)"
        assert 2**34 - 2**30 < room.nbytes <= 2**34
    else:
        assert room == (cgroup, "the cgroup's memory limit")
    monkeypatch.setattr(resource, "getrlimit", lambda what: (resource.RLIM_INFINITY,) * 2)
    monkeypatch.setattr(memory, "_cgroup", lambda: None)
    assert memory.available() == (2**40, "available memory")


@pytest.mark.parametrize("text, nbytes", [
    ("1500000000", 1500000000), ("1.5G", 3 * 2**29), ("800M", 800 * 2**20), ("2GiB", 2**31),
    ("2GB", 2 * 10**9), ("64k", 64 * 2**10)])
def test_sizes(text, nbytes):
    assert memory.parse_size(text) == nbytes


@pytest.mark.parametrize("args, message", [
    (["--stream"], "the built-in dataset is made in memory"),
    (["--memory-limit", "1G"], "the built-in dataset is made in memory"),
    (["X.h5ad", "--no-stream", "--memory-limit", "1G"], "cannot be used with --no-stream"),
    (["X.npz", "--stream"], "other inputs are loaded whole"),
    (["X.h5ad", "--memory-limit", "1Q"], "expected a size such as 1500M or 2G"),
])
def test_stream_options_misused(tmp_path, capsys, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    sp.save_npz(tmp_path / "X.npz", counts().tocsr())
    write(tmp_path / "X.h5ad", counts())
    assert cli.main(["report", *args]) == 2
    assert message in capsys.readouterr().err


def test_the_former_option_name_still_works_with_a_note(tmp_path, capsys):
    """--memory-budget, the former name of --memory-limit: the same run, one line on stderr."""
    path = write(tmp_path / "x.h5ad", counts())
    runs = {}
    for name in ("--memory-limit", "--memory-budget"):
        out, err = report(capsys, str(path), name, SMALLEST, "--out", str(tmp_path / name))
        runs[name] = (without_steps(out), notes(err), (tmp_path / name / "genes.tsv").read_bytes())
        warned = [line for line in err.splitlines() if "deprecated" in line]
        assert warned == ([] if name == "--memory-limit" else
                          ["corvane report: warning: --memory-budget is deprecated; use "
                           "--memory-limit (same meaning)"])
    assert runs["--memory-limit"] == runs["--memory-budget"]
    assert any("streamed from disk" in n for n in runs["--memory-limit"][1])
    assert cli.main(["report", "--memory-budget", "1G"]) == 2
    assert "--memory-limit read an .h5ad INPUT" in capsys.readouterr().err


def test_stream_refuses_a_dense_matrix_and_auto_loads_it(tmp_path, capsys, monkeypatch):
    path = write(tmp_path / "x.h5ad", counts().toarray())
    assert cli.main(["report", str(path), "--stream"]) == 3
    assert "stored dense" in capsys.readouterr().err
    monkeypatch.setattr(memory, "available", lambda: memory.Available(1, "nothing"))
    assert not isinstance(readers.read(path).X, readers.OnDisk)


def test_progress_per_pass_on_a_terminal(tmp_path, monkeypatch):
    for name in [m for m in sys.modules if m == "rich" or m.startswith("rich.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "rich", None)  # the plain display shows every update
    path = write(tmp_path / "x.h5ad", counts())
    err = _Terminal()
    ui = cli._Ui(False, out=_Terminal(), err=err)
    run(lambda: readers.read(path, stream=True, memory_limit=1), Options(), ui.progress)
    text = "".join(err.parts)
    for k in (1, 2):
        assert f"reading X, pass {k} of 2 [" in text
    assert re.search(r"\b(\d+)/\1 chunks", text)  # the last chunk of the pass is shown
    # nothing on a stream that is not a terminal
    with (tmp_path / "e").open("w") as file:
        quiet = cli._Ui(False, out=_Terminal(), err=file)
        with quiet.progress("step") as say:
            assert say is None


def test_chunk_text_draws_a_bar():
    from corvane.stream import ChunkProgress

    line = chunk_text(ChunkProgress(2, 2, 5, 20, 3 * 10**9))
    assert line == "reading X, pass 2 of 2 [#####...............] 5/20 chunks, 3 GB"


def test_streamed_map_equals_the_loaded_one_and_reads_the_indices_only_for_passes(
        tmp_path, capsys, monkeypatch):
    """No groups, no embedding: both runs normalise, select genes, run the PCA, cluster and
    map. The streamed run reads a sample of ``X/data``, then all of it once alone (counts
    or not, each cell's depth), then data and indices in the two passes, the PCA's two reads
    and the clusters' sums: six reads of the values, five of the indices."""
    h5py = pytest.importorskip("h5py")
    X = counts()
    path = tmp_path / "x.h5ad"
    anndata.AnnData(X, var=pd.DataFrame(index=[f"gene{j}" for j in range(NGENES)])
                    ).write_h5ad(path)
    outs = {}
    for mode in ("--no-stream", "--stream"):
        if mode == "--stream":
            read = counting_reads(monkeypatch, h5py)
        out = tmp_path / mode.strip("-")
        budget = ["--memory-limit", SMALLEST] if mode == "--stream" else []
        report(capsys, str(path), mode, *budget, "--out", str(out))
        monkeypatch.undo()
        outs[mode] = anndata.read_h5ad(out / "analysis.h5ad")
    loaded, streamed = outs["--no-stream"], outs["--stream"]
    for col in ("total_counts", "n_genes_by_counts", "pct_counts_mt"):
        np.testing.assert_array_equal(streamed.obs[col], loaded.obs[col])
    for col in ("means", "variances", "highly_variable"):
        np.testing.assert_array_equal(streamed.var[col], loaded.var[col])
    # the same code over other row blocks: equal but for the order of the sums
    o, s = loaded.obsm["X_pca"], streamed.obsm["X_pca"]
    np.testing.assert_allclose(s, o, rtol=1e-6, atol=1e-6 * np.abs(o).max())
    stored = X.data.nbytes
    sample = corvane.stream.sample_values(path).nbytes  # looked at before the passes
    assert read["/X/data"] == 6 * stored + sample
    assert read["/X/indices"] == 5 * X.indices.nbytes
    for name in ("/X/indptr",):
        assert read[name] <= 8 * (NCELLS + 1) * 8  # the offsets, once per read at most
