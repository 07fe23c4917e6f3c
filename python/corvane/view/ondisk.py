"""Placeholder: the viewer over a matrix left in its .h5ad file comes next."""

from __future__ import annotations

from typing import Any


def open_on_disk(disk: Any, lognorm: bool | None, say: Any) -> Any:
    raise NotImplementedError("the viewer does not read matrices left on disk yet; "
                              "use --no-stream")
