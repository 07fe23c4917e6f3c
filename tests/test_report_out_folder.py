"""`--out DIR` owns only what it wrote: a user's entries survive every run, a SIGKILL at any
step of the final move leaves DIR wholly old or wholly new, and the next run removes what a
killed run left behind."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys

import pytest

from corvane.report import errors, output
from corvane.report.errors import OutputError


def files(**contents: str):
    def write(folder: pathlib.Path) -> list[pathlib.Path]:
        for name, text in contents.items():
            (folder / name).write_text(text)
        return [folder / n for n in contents]
    return write


OLD = {"genes.tsv": "old genes\n", "comparison.tsv": "old comparison\n", "a.png": "old\n"}
NEW = {"genes.tsv": "new genes\n", "summary.tsv": "new summary\n"}


def snapshot(folder: pathlib.Path) -> dict[str, bytes] | None:
    if not folder.is_dir():
        return None
    return {p.name: p.read_bytes() if p.is_file() else b"<dir>"
            for p in sorted(folder.iterdir())}


def steps_of(out: pathlib.Path, contents: dict[str, str], monkeypatch) -> list[str]:
    seen: list[str] = []
    monkeypatch.setattr(output, "_step", seen.append)
    output.write_out(out, files(**contents))
    monkeypatch.setattr(output, "_step", None)
    return seen


KILLED_RUN = """
import os, pathlib, signal, sys
from corvane.report import output
at = int(sys.argv[2])
calls = []
def step(what):
    calls.append(what)
    if len(calls) == at:
        os.kill(os.getpid(), signal.SIGKILL)
output._step = step
def write(folder):
    for name, text in {new!r}.items():
        (folder / name).write_text(text)
    return [folder / n for n in {new!r}]
output.write_out(pathlib.Path(sys.argv[1]), write)
"""


@pytest.mark.parametrize("earlier", [False, True], ids=["new DIR", "DIR of an earlier run"])
def test_sigkill_at_any_step_leaves_dir_wholly_old_or_new(tmp_path, monkeypatch, earlier):
    out = tmp_path / "out"
    # the steps of an undisturbed run, counted on a copy
    probe = tmp_path / "probe" / "out"
    probe.parent.mkdir()
    if earlier:
        output.write_out(probe, files(**OLD))
    n_steps = len(steps_of(probe, NEW, monkeypatch))
    new = snapshot(probe)
    assert new is not None and n_steps >= (1 if not earlier else 5)

    for at in range(1, n_steps + 1):
        if earlier:
            output.write_out(out, files(**OLD))
        elif out.exists():
            _clear(out)
        old = snapshot(out)
        r = subprocess.run([sys.executable, "-c", KILLED_RUN.format(new=NEW), str(out),
                            str(at)], capture_output=True, text=True, timeout=60)
        assert r.returncode == -signal.SIGKILL, r.stderr
        assert snapshot(out) in (old, new), f"killed before step {at}"
        # the next run finds what the killed one left and removes it
        output.write_out(out, files(**NEW))
        assert snapshot(out) == new
        assert sorted(os.listdir(tmp_path)) == ["out", "probe"], f"killed before step {at}"


def _clear(out: pathlib.Path) -> None:
    for p in out.iterdir():
        p.unlink()
    out.rmdir()


def test_a_new_dir_is_made_whole_and_replaced_whole(tmp_path):
    out = tmp_path / "out"
    output.write_out(out, files(**OLD))
    inode = out.stat().st_ino
    output.write_out(out, files(**NEW))
    assert set(os.listdir(out)) == set(NEW) | {output.MANIFEST}
    assert out.stat().st_ino != inode  # a new folder took the name (the exchange)
    assert os.listdir(tmp_path) == ["out"]


@pytest.mark.parametrize("users", ["genes.tsv", "a.png", "notes"])
def test_a_users_directory_in_dir_survives(tmp_path, users):
    """A directory of the user's, named like a report file or not, is never removed: in the
    way of a file this run writes it is refused before anything changes."""
    out = tmp_path / "out"
    output.write_out(out, files(**OLD))
    if (out / users).exists():
        (out / users).unlink()
    (out / users).mkdir()
    (out / users / "mine.txt").write_text("mine\n")
    before = snapshot(out)
    if users in NEW:
        with pytest.raises(OutputError, match="in the way"):
            output.check_out(out, NEW)
        with pytest.raises(OutputError, match="in the way"):
            output.write_out(out, files(**NEW))
        assert snapshot(out) == before
    else:
        output.write_out(out, files(**NEW))
        assert set(os.listdir(out)) == set(NEW) | {output.MANIFEST, users}
    assert (out / users / "mine.txt").read_text() == "mine\n"
    assert os.listdir(tmp_path) == ["out"]


def test_in_a_users_dir_only_files_of_the_manifest_are_replaced(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine\n")
    (out / "comparison.tsv").write_text("mine too, named like a report file\n")
    inode = out.stat().st_ino
    output.write_out(out, files(**OLD))
    output.write_out(out, files(**NEW))
    # DIR keeps its inode (it may be a mount point); the earlier run's files not rewritten
    # are gone, the user's files are not
    assert out.stat().st_ino == inode
    assert set(os.listdir(out)) == set(NEW) | {output.MANIFEST, "notes.txt"}
    assert (out / "notes.txt").read_text() == "mine\n"


def test_stale_temporaries_are_removed_and_live_ones_kept(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "notes.txt").write_text("mine\n")
    dead, live = 2**22 + 12345, os.getppid()  # above the kernel's largest process id
    stale_inside = out / f".corvane-{dead}-00ff.partial"
    stale_beside = tmp_path / f".out.corvane-{dead}-00ff-old.partial"
    running = tmp_path / f".out.corvane-{live}-00ff.partial"
    for d in (stale_inside, stale_beside, running):
        (d / ".previous").mkdir(parents=True)
        (d / "genes.tsv").write_text("left\n")
        (d / ".previous" / "genes.tsv").write_text("left\n")
    output.write_out(out, files(**NEW))
    assert not stale_inside.exists() and not stale_beside.exists()
    assert (running / "genes.tsv").exists()  # another run, still going
    assert set(os.listdir(out)) == set(NEW) | {output.MANIFEST, "notes.txt"}


def test_exchange_unavailable_falls_back_to_two_renames(tmp_path, monkeypatch):
    out = tmp_path / "out"
    output.write_out(out, files(**OLD))
    monkeypatch.setattr(output, "_exchange", lambda a, b: False)
    output.write_out(out, files(**NEW))
    assert snapshot(out) == {**{k: v.encode() for k, v in NEW.items()},
                             output.MANIFEST: (out / output.MANIFEST).read_bytes()}
    assert os.listdir(tmp_path) == ["out"]


def test_the_command_line_refuses_a_directory_in_the_way(tmp_path):
    out = tmp_path / "out"
    (out / "genes.tsv").mkdir(parents=True)
    (out / "genes.tsv" / "mine.txt").write_text("mine\n")
    r = subprocess.run([sys.executable, "-m", "corvane", "report", "--cells", "30", "--genes",
                        "20", "-q", "--out", str(out)], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, OMP_NUM_THREADS="1"))
    assert r.returncode == errors.OUTPUT and "in the way" in r.stderr
    assert r.stderr.count("\n") == 1
    assert os.listdir(out) == ["genes.tsv"]


@pytest.mark.skipif(sys.platform != "linux", reason="renameat2 is Linux's")
def test_the_exchange_swaps_two_folders_in_one_step(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    for d in (a, b):
        d.mkdir()
        (d / "which").write_text(d.name)
    assert output._exchange(a, b)
    assert (a / "which").read_text() == "b" and (b / "which").read_text() == "a"
    with pytest.raises(OSError):
        output._exchange(a, tmp_path / "missing")


def test_a_symlink_as_dir_stays_a_symlink(tmp_path):
    target, out = tmp_path / "target", tmp_path / "out"
    output.write_out(target, files(**OLD))  # a folder the report made, reached by a link
    out.symlink_to(target)
    output.write_out(out, files(**NEW))
    assert out.is_symlink() and out.resolve() == target.resolve()
    assert set(os.listdir(target)) == set(NEW) | {output.MANIFEST}
    assert sorted(os.listdir(tmp_path)) == ["out", "target"]
