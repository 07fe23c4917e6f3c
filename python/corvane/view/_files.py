"""Files the viewer writes: whole, or not at all."""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
from collections.abc import Iterator


@contextlib.contextmanager
def replaced_whole(path: pathlib.Path) -> Iterator[str]:
    """The name of an empty temporary file beside ``path`` to write; when the block ends
    without an error it is flushed to disk and renamed over ``path``, otherwise removed. A
    crash therefore leaves either the old file or the complete new one, never a part."""
    folder = path.parent if str(path.parent) else pathlib.Path(".")
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
    os.close(fd)
    try:
        yield tmp
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
