"""Writing ``--out DIR`` all or nothing.

Every file is first written into a temporary folder on DIR's own filesystem (inside DIR when
it exists, beside it when it does not), so the final moves are renames that cannot cross
filesystems. A new DIR is that folder renamed. In an existing DIR the report's files of an
earlier run are set aside, the new ones renamed in, and only then is the earlier set deleted;
a failure or a signal at any point before that restores the earlier set. Other files in DIR
are left alone.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import shutil
import signal
import tempfile
import threading
from collections.abc import Callable, Iterable, Iterator
from types import FrameType
from typing import Any

from .errors import OutputError

__all__ = ["check_out", "write_out"]

_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
_PREVIOUS = ".previous"


def check_out(out: pathlib.Path) -> None:
    """Refuse an output place that cannot work before any computing is done."""
    if out.exists() and not out.is_dir():
        raise OutputError(f"{out} exists and is not a directory", option="out")
    where = out if out.is_dir() else out.absolute().parent
    if not where.is_dir():
        raise OutputError(f"the folder {where} does not exist", option="out")
    if not os.access(where, os.W_OK | os.X_OK):
        raise OutputError(f"{where} is not writable", option="out")


def write_out(out: pathlib.Path, write: Callable[[pathlib.Path], list[pathlib.Path]],
              report_files: Iterable[str] = ()) -> list[pathlib.Path]:
    """Run ``write(folder)`` into a fresh folder, then put its files into ``out``.

    ``report_files`` names the files an earlier run may have left in ``out``; they are
    replaced as a set with the new ones (those this run does not write are removed).
    Returns the paths of the files in ``out``.
    """
    exists = out.is_dir()
    where = out if exists else out.absolute().parent
    try:
        tmp = pathlib.Path(tempfile.mkdtemp(prefix=f".{out.name}.", suffix=".partial",
                                            dir=where))
    except OSError as e:
        raise OutputError(f"cannot create a folder in {where} ({e.strerror})",
                          option="out") from None
    done = False
    try:
        files = write(tmp)
        names = [f.name for f in files]
        if exists:
            _replace(tmp, out, names, set(report_files) | set(names))
        else:
            # mkdtemp made the folder private; the report's folder gets the usual mode
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(tmp, 0o777 & ~mask)
            os.rename(tmp, out)
        done = True
    except OSError as e:
        raise OutputError(f"cannot write {out} ({e.strerror or e}); it is left as it was",
                          option="out") from None
    finally:
        previous = tmp / _PREVIOUS
        if done or not previous.is_dir() or not any(previous.iterdir()):
            shutil.rmtree(tmp, ignore_errors=True)
    return [out / n for n in names]


def _replace(tmp: pathlib.Path, out: pathlib.Path, names: list[str],
             earlier: set[str]) -> None:
    previous = tmp / _PREVIOUS
    previous.mkdir()
    set_aside: list[str] = []
    placed: list[str] = []
    try:
        with _signals_deferred() as deferred:
            for n in sorted(earlier):
                if (out / n).exists() or (out / n).is_symlink():
                    os.rename(out / n, previous / n)
                    set_aside.append(n)
            for n in names:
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
