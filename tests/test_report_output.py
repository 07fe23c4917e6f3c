"""`corvane report` as a program: its output survives pipes, full disks, signals and failures
midway through the final move; --out works on a filesystem of its own; the exit codes have
one source; start-up loads none of the numeric stack; the report uses only public names."""

from __future__ import annotations

import ast
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import pytest

from corvane.report import cli, errors, output

pytestmark = pytest.mark.slow  # runs of the report, many as subprocesses

ROOT = pathlib.Path(__file__).resolve().parents[1]
SMALL = ["--cells", "60", "--genes", "40"]
NEW_SET = ["report.html", "summary.tsv", "steps.tsv", "genes.tsv", "groups.tsv",
           "markers.tsv", "comparison.tsv", "cell_order.tsv", output.MANIFEST]


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "corvane", "report", *args]


def env() -> dict[str, str]:
    return dict(os.environ, OMP_NUM_THREADS="1")


@pytest.fixture
def earlier(tmp_path):
    """An --out folder of the user's holding an earlier run's files (its manifest names them)
    and a file of the user's."""
    out = tmp_path / "out"
    out.mkdir()
    names = ("genes.tsv", "comparison.tsv", "embedding.png")
    for name in names:
        (out / name).write_text(f"earlier {name}\n")
    output._write_manifest(out, list(names), made_folder=False)
    (out / "notes.txt").write_text("mine\n")
    return out


def snapshot(folder: pathlib.Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def test_exit_codes_in_help_and_docs_are_the_table():
    rows = errors.exit_code_table()
    readme = (ROOT / "docs" / "report.md").read_text()
    listed = re.findall(r"^\| (\d+) \| (.*) \|$", readme, flags=re.M)
    assert [(int(c), m) for c, m in listed] == rows
    text = cli.build_parser()._subparsers._group_actions[0].choices["report"].format_help()
    listed_help = re.findall(r"^  (\d+) +(.*)$", text.split("exit codes:")[1].split("\n\n")[0],
                             flags=re.M)
    assert [(int(c), m) for c, m in listed_help] == rows
    # every error class returns a code of the table
    for cls in errors.ReportError.__subclasses__():
        assert cls.exit_code in errors.EXIT_CODES


def test_the_report_uses_only_public_names():
    for path in (ROOT / "python" / "corvane" / "report").glob("*.py"):
        tree = ast.parse(path.read_text())
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level >= 2:
                pytest.fail(f"{path.name}: imports from the library's modules "
                            f"({ast.unparse(node)})")
            names = ([a.name for a in node.names] if isinstance(node, (ast.Import, ast.ImportFrom))
                     else [])
            module = node.module or "" if isinstance(node, ast.ImportFrom) else ""
            for name in [module, *names]:
                assert "_accel" not in name and not name.startswith("corvane._"), \
                    (path.name, ast.unparse(node))
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id == "corvane"):
                assert not node.attr.startswith("_"), (path.name, ast.unparse(node))


@pytest.mark.parametrize("args", [["--version"], ["report", "--help"], ["--help"]])
def test_start_up_loads_no_numeric_library(args):
    probe = (f"import sys\nfrom corvane.report.cli import main\ncode = main({args!r})\n"
             "heavy = sorted(m for m in sys.modules if m.split('.')[0] in "
             "{'numpy', 'scipy', 'pandas', '_accel', 'anndata', 'matplotlib', 'rich'})\n"
             "print(code, heavy, file=sys.stderr)\n")
    r = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                       timeout=120)
    assert r.stderr.strip().splitlines()[-1] == "0 []"


def test_closed_pipe_ends_quietly_with_the_files_written(tmp_path):
    out = tmp_path / "out"
    p = subprocess.Popen(command(*SMALL, "--out", str(out)), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env())
    assert p.stdout is not None and p.stderr is not None
    p.stdout.close()  # the reader went away before the first line
    with p.stderr:
        err = p.stderr.read().decode()
    assert p.wait(timeout=300) == errors.PIPE_CLOSED
    assert "Traceback" not in err and "internal error" not in err
    assert sorted(os.listdir(out)) == sorted(NEW_SET)
    assert os.listdir(tmp_path) == ["out"]


def test_full_disk_on_stdout_is_one_line_and_the_files_are_complete(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    out = tmp_path / "out"
    with open("/dev/full", "w") as full:
        r = subprocess.run(command(*SMALL, "--out", str(out)), stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=300, env=env())
    assert r.returncode == errors.OUTPUT
    assert r.stderr.strip().splitlines() == [
        f"corvane report: error: cannot write to standard output (No space left on device); "
        f"the files in {out} are complete"]
    assert sorted(os.listdir(out)) == sorted(NEW_SET)
    assert (out / "genes.tsv").read_text().count("\n") == 41


def _kill_self_on(monkeypatch, module, name, signum, after=1):
    """Make ``module.name`` send ``signum`` to this process on its ``after``-th call."""
    real = getattr(module, name)
    calls = []

    def wrapped(*a, **k):
        calls.append(1)
        result = real(*a, **k)
        if len(calls) == after:
            os.kill(os.getpid(), signum)
        return result

    monkeypatch.setattr(module, name, wrapped)
    return calls


@pytest.mark.parametrize("signum, code", [(signal.SIGINT, errors.INTERRUPTED),
                                          (signal.SIGTERM, errors.TERMINATED)])
@pytest.mark.parametrize("when", ["writing", "moving"])
def test_signal_leaves_out_as_it_was(monkeypatch, capsys, earlier, signum, code, when):
    import corvane.report.tsv as tsv

    before = snapshot(earlier)
    if when == "writing":
        _kill_self_on(monkeypatch, tsv, "_frame_to_tsv", signum, after=3)
    else:  # between two renames of the final move: it is held back, then undone
        _kill_self_on(monkeypatch, output.os, "rename", signum, after=4)
    assert cli.main(["report", *SMALL, "-q", "--out", str(earlier)]) == code
    assert capsys.readouterr().err.startswith("corvane report: ")
    assert snapshot(earlier) == before  # nor any temporary folder left inside
    assert os.listdir(earlier.parent) == ["out"]
    assert signal.getsignal(signal.SIGTERM) is signal.SIG_DFL  # the handler is put back


def test_sigterm_to_the_process_removes_the_partial_folder(tmp_path):
    out = tmp_path / "out"
    # the writer stalls after its first file, so the signal comes while the folder is partial
    stall = ("import sys, time\nimport corvane.report.tsv as tsv\nreal = tsv._frame_to_tsv\n"
             "def slow(frame, path):\n    real(frame, path)\n    time.sleep(600)\n"
             "tsv._frame_to_tsv = slow\nfrom corvane.report.cli import main\n"
             f"sys.exit(main(['report', *{SMALL!r}, '-q', '--out', {str(out)!r}]))\n")
    p = subprocess.Popen([sys.executable, "-c", stall], stderr=subprocess.PIPE, text=True,
                         env=env())
    assert p.stderr is not None
    try:
        for _ in range(3000):
            partial = [d for d in tmp_path.iterdir() if d.name.endswith(".partial")]
            if partial and any(partial[0].iterdir()) or p.poll() is not None:
                break
            subprocess.run(["sleep", "0.1"])
        assert partial and p.poll() is None
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=120)
    finally:
        p.kill()
    with p.stderr:
        assert rc == errors.TERMINATED and "terminated" in p.stderr.read()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fail_at", [2, 5])
def test_failure_midway_through_the_move_restores_the_earlier_files(monkeypatch, capsys,
                                                                    earlier, fail_at):
    before = snapshot(earlier)
    real = os.rename
    calls = []

    def flaky(src, dst):
        calls.append(1)
        if len(calls) == fail_at:
            raise OSError(5, "Input/output error")
        return real(src, dst)

    monkeypatch.setattr(output.os, "rename", flaky)
    assert cli.main(["report", *SMALL, "-q", "--out", str(earlier)]) == errors.OUTPUT
    assert "Input/output error" in capsys.readouterr().err
    assert snapshot(earlier) == before
    assert os.listdir(earlier.parent) == ["out"]


def test_an_earlier_run_is_replaced_as_a_set(capsys, earlier):
    assert cli.main(["report", *SMALL, "-q", "--out", str(earlier)]) == 0
    # the earlier run's picture is gone (no --plot now), the user's file stays
    assert sorted(os.listdir(earlier)) == sorted(NEW_SET + ["notes.txt"])
    assert (earlier / "notes.txt").read_text() == "mine\n"
    assert (earlier / "genes.tsv").read_text().startswith("gene\tmean")


def _unshare_works() -> bool:
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "true"], capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(sys.platform != "linux" or not _unshare_works(),
                    reason="needs a private mount namespace (unshare -rm) to mount a tmpfs")
@pytest.mark.parametrize("existing", [False, True])
def test_out_on_a_filesystem_of_its_own(tmp_path, existing):
    # DIR is a mount point (as a container volume is); with existing, an earlier run's
    # files are there and a new DIR is made in a tmpfs as well
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    out = mnt if existing else mnt / "new"
    script = (f"mount -t tmpfs none {mnt} && "
              + (f"echo earlier > {mnt}/genes.tsv && " if existing else "")
              + " ".join(map(str, command(*SMALL, "-q", "--out", str(out))))
              + f" && ls -A {out} && stat -f -c %T {out}")
    r = subprocess.run(["unshare", "-rm", "sh", "-c", script], capture_output=True,
                       text=True, timeout=300, env=env())
    assert r.returncode == 0, r.stderr
    *listed, fs = r.stdout.split()
    assert sorted(listed) == sorted(NEW_SET) and fs == "tmpfs"
