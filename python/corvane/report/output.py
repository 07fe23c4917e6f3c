"""Writing ``--out DIR`` all or nothing, removing only what this program wrote.

Every file is first written into a temporary folder on DIR's own filesystem, so the final
moves are renames that cannot cross filesystems. DIR gets a manifest (:data:`MANIFEST`) naming
the files this program put there and whether it made DIR itself; nothing else in DIR is ever
removed, and no directory this program did not make.

- A new DIR is the temporary folder (made beside it) renamed.
- A DIR this program made, holding nothing but the files of its manifest, is replaced whole:
  the new folder is written beside it and the two names are exchanged in one step (Linux's
  ``renameat2(RENAME_EXCHANGE)``), then the old folder's files are removed. Killed at any
  moment, even by SIGKILL, DIR holds the whole old set or the whole new one. Where the exchange
  is not available (another system, a filesystem without it) DIR is renamed aside and the new
  folder renamed in: for the moment between the two renames DIR is absent.
- Any other DIR (one the user made, a mount point, one holding other files too) keeps its
  inode: the temporary folder is made inside it, the files of the earlier run (those of its
  manifest) are set aside, the new ones renamed in, and only then is the earlier set deleted.
  A failure or a signal (SIGINT, SIGTERM, SIGHUP) before that restores the earlier set; a
  SIGKILL midway leaves a mix, which the next run replaces.

Temporary folders of runs that were killed are removed by the next run into the same DIR.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import json
import os
import pathlib
import re
import secrets
import signal
import stat
import threading
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from types import FrameType
from typing import Any

from .errors import OutputError

__all__ = ["MANIFEST", "check_out", "write_out"]

MANIFEST = ".corvane-report.json"
_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
_PREVIOUS = ".previous"

# A test's way to stop the process between two steps of the final move: called with the
# step's name just before each rename, exchange or removal.
_step: Callable[[str], None] | None = None


def check_out(out: pathlib.Path, names: Iterable[str] = ()) -> None:
    """Refuse an output place that cannot work before any computing is done (``names``: the
    files the run may write)."""
    if out.exists() and not out.is_dir():
        raise OutputError(f"{out} exists and is not a directory", option="out")
    where = out if out.is_dir() else out.absolute().parent
    if not where.is_dir():
        raise OutputError(f"the folder {where} does not exist", option="out")
    if not os.access(where, os.W_OK | os.X_OK):
        raise OutputError(f"{where} is not writable", option="out")
    if out.is_dir():
        _refuse_conflicts(out, list(names))


@dataclass(frozen=True)
class _Manifest:
    files: frozenset[str]
    made_folder: bool


def _read_manifest(folder: pathlib.Path) -> _Manifest | None:
    try:
        with open(folder / MANIFEST, encoding="utf-8") as f:
            data = json.load(f)
        files = frozenset(str(n) for n in data["files"] if _plain_name(str(n)))
        return _Manifest(files, bool(data["made_folder"]))
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _write_manifest(folder: pathlib.Path, names: list[str], made_folder: bool) -> None:
    with open(folder / MANIFEST, "w", encoding="utf-8") as f:
        json.dump({"program": "corvane report", "made_folder": made_folder,
                   "files": sorted(names)}, f, indent=1)
        f.write("\n")


def _plain_name(name: str) -> bool:
    return name not in ("", ".", "..", MANIFEST) and "/" not in name and "\0" not in name


def _is_file(path: pathlib.Path) -> bool:
    """A regular file or a symbolic link (never followed): what this program may remove."""
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return False
    return stat.S_ISREG(mode) or stat.S_ISLNK(mode)


def _do(what: str) -> None:
    if _step is not None:
        _step(what)


def write_out(out: pathlib.Path,
              write: Callable[[pathlib.Path], list[pathlib.Path]]) -> list[pathlib.Path]:
    """Run ``write(folder)`` into a fresh folder, then make its files those of ``out``.

    Returns the paths of the files in ``out`` (the manifest not included).
    """
    exists = out.is_dir()
    parent = out.absolute().parent
    _remove_stale(parent, rf"^\.{re.escape(out.name)}\.corvane-(\d+)-[0-9a-f]+(-old)?\.partial$")
    earlier = _read_manifest(out) if exists else None
    if exists:
        _remove_stale(out, r"^\.corvane-(\d+)-[0-9a-f]+\.partial$")
    whole = not exists or (earlier is not None and earlier.made_folder
                           and _only_listed(out, earlier.files)
                           and not os.path.ismount(out) and not out.is_symlink()
                           and os.access(parent, os.W_OK | os.X_OK))
    where = parent if whole else out
    prefix = f".{out.name}.corvane-" if whole else ".corvane-"
    tmp = where / f"{prefix}{os.getpid()}-{secrets.token_hex(4)}.partial"
    try:
        tmp.mkdir(mode=0o700)
    except OSError as e:
        raise OutputError(f"cannot create a folder in {where} ({e.strerror})",
                          option="out") from None
    done = False
    try:
        files = write(tmp)
        names = [f.name for f in files]
        if not exists:
            _write_manifest(tmp, names, made_folder=True)
            mask = os.umask(0)  # mkdir made the folder private; DIR gets the usual mode
            os.umask(mask)
            os.chmod(tmp, 0o777 & ~mask)
            _do("rename")
            os.rename(tmp, out)
            done = True
        elif whole:
            assert earlier is not None
            _write_manifest(tmp, names, made_folder=True)
            os.chmod(tmp, stat.S_IMODE(os.stat(out).st_mode))
            # from here tmp names the old folder, which only its manifest's files may leave
            done = _switch(tmp, out, earlier.files)
        else:
            listed = earlier.files if earlier is not None else frozenset()
            _refuse_conflicts(out, names)
            _write_manifest(tmp, names, made_folder=earlier is not None and earlier.made_folder)
            _replace(tmp, out, names + [MANIFEST],
                     {n for n in listed if _is_file(out / n)} | {MANIFEST})
            _remove_ours(tmp)
            done = True
    except OSError as e:
        raise OutputError(f"cannot write {out} ({e.strerror or e}); it is left as it was",
                          option="out") from None
    finally:
        previous = tmp / _PREVIOUS
        if not done and (not previous.is_dir() or not any(previous.iterdir())):
            _remove_ours(tmp)  # the new files of a run that did not finish
    return [out / n for n in names]


def _only_listed(folder: pathlib.Path, listed: frozenset[str]) -> bool:
    """Whether ``folder`` holds nothing but files of its manifest (and the manifest)."""
    try:
        with os.scandir(folder) as entries:
            return all((e.name in listed or e.name == MANIFEST) and _is_file(pathlib.Path(e.path))
                       for e in entries)
    except OSError:
        return False


def _refuse_conflicts(out: pathlib.Path, names: list[str]) -> None:
    for n in names + [MANIFEST]:
        p = out / n
        if (p.exists() or p.is_symlink()) and not _is_file(p):
            raise OutputError(f"{p} is in the way: it is not a file this program wrote, and "
                              f"it is left alone; move it or choose another DIR; {out} is "
                              f"left as it was", option="out")


def _switch(tmp: pathlib.Path, out: pathlib.Path, old_files: frozenset[str]) -> bool:
    """Exchange the names of the new folder ``tmp`` and DIR, then remove the old folder;
    True once the new folder is DIR (a signal before that puts the old one back)."""
    with _signals_deferred() as deferred:
        _do("exchange")
        if _exchange(tmp, out):
            if deferred.signals:  # a signal came before the switch: switch back
                _exchange(tmp, out)
        else:
            aside = tmp.with_name(tmp.name[:-len(".partial")] + "-old.partial")
            _do("rename aside")
            os.rename(out, aside)
            _do("rename")
            os.rename(tmp, out)
            tmp = aside
    if deferred.signals and tmp.name.endswith("-old.partial"):
        _remove_ours(tmp, old_files)  # no way back without the exchange: the new one stays
    deferred.deliver()
    # tmp now holds the old folder
    _remove_ours(tmp, old_files)
    return True


_libc: Any = None


def _exchange(a: pathlib.Path, b: pathlib.Path) -> bool:
    """Exchange the names ``a`` and ``b`` in one step; False where that is not available."""
    global _libc
    if not hasattr(os, "uname") or os.uname().sysname != "Linux":
        return False
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(_libc, "renameat2", None)  # glibc 2.28 and later
    if renameat2 is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    if renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):  # not on this kernel or filesystem
        return False
    raise OSError(err, os.strerror(err), str(b))


def _remove_ours(folder: pathlib.Path, listed: frozenset[str] | None = None) -> None:
    """Remove a folder this program made: its files (those in ``listed`` when given, and the
    manifest), its ``.previous`` folder, then the folder if nothing else is left in it."""
    with contextlib.suppress(OSError):
        for sub in (folder / _PREVIOUS, folder):
            if not sub.is_dir() or sub.is_symlink():
                continue
            with os.scandir(sub) as entries:
                names = [e.name for e in entries]
            for n in names:
                if (listed is None or n in listed or n == MANIFEST) and _is_file(sub / n):
                    _do(f"remove {n}")
                    os.unlink(sub / n)
            if sub.name == _PREVIOUS:
                with contextlib.suppress(OSError):
                    os.rmdir(sub)
        _do("remove folder")
        os.rmdir(folder)


def _remove_stale(where: pathlib.Path, pattern: str) -> None:
    """Remove the temporary folders of earlier runs into the same DIR that were killed
    (their names match ``pattern``, whose group is the run's process id)."""
    match = re.compile(pattern).match
    try:
        with os.scandir(where) as entries:
            found = [(pathlib.Path(e.path), m) for e in entries
                     if (m := match(e.name)) and e.is_dir(follow_symlinks=False)]
    except OSError:
        return
    for p, m in found:
        if not _alive(int(m.group(1))):
            _remove_ours(p)


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        return True
    return True


def _replace(tmp: pathlib.Path, out: pathlib.Path, names: list[str],
             earlier: set[str]) -> None:
    previous = tmp / _PREVIOUS
    previous.mkdir()
    set_aside: list[str] = []
    placed: list[str] = []
    try:
        with _signals_deferred() as deferred:
            for n in sorted(earlier | (set(names) & {p.name for p in out.iterdir()})):
                if _is_file(out / n):
                    _do(f"set aside {n}")
                    os.rename(out / n, previous / n)
                    set_aside.append(n)
            for n in names:
                _do(f"place {n}")
                os.rename(tmp / n, out / n)
                placed.append(n)
        deferred.deliver()  # a signal that came during the moves still undoes them
    except BaseException:
        with _signals_deferred():
            for n in placed:
                with contextlib.suppress(OSError):
                    os.unlink(out / n)
            try:
                for n in set_aside:
                    os.rename(previous / n, out / n)
            except OSError as e:
                # the earlier files stay where they are, and the message says where
                raise OutputError(f"cannot write {out}, nor put its earlier files back "
                                  f"({e.strerror}); they are in {previous}",
                                  option="out") from None
        raise


class _Deferred:
    def __init__(self) -> None:
        self.signals: list[int] = []
        self.handlers: dict[int, Any] = {}

    def record(self, signum: int, frame: FrameType | None) -> None:
        self.signals.append(signum)

    def deliver(self) -> None:
        """Act on the first signal that came, as its own handler would have."""
        if not self.signals:
            return
        signum = self.signals[0]
        handler = self.handlers.get(signum, signal.SIG_DFL)
        if callable(handler):
            handler(signum, None)
        elif handler == signal.SIG_DFL:
            signal.raise_signal(signum)


@contextlib.contextmanager
def _signals_deferred() -> Iterator[_Deferred]:
    """Record SIGINT/SIGTERM/SIGHUP instead of acting on them, so a run of renames is not cut
    in the middle (the signal may reach any thread; Python runs handlers in the main one)."""
    deferred = _Deferred()
    if threading.current_thread() is not threading.main_thread():
        yield deferred
        return
    deferred.handlers = {s: signal.signal(s, deferred.record) for s in _SIGNALS}
    try:
        yield deferred
    finally:
        for s, handler in deferred.handlers.items():
            signal.signal(s, handler)
