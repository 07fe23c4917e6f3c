"""``corvane view``: a local web page over a single-cell matrix.

:class:`ViewData` holds what the page is served (built from a loaded dataset with
:meth:`ViewData.from_dataset`), :func:`create_app` makes the Starlette application over it,
:func:`serve` runs it in the foreground and :func:`start` in a background thread (for tests
and notebooks). Starlette and uvicorn come with ``pip install 'corvane[view]'``; they load
only when one of these is first used.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .app import create_app
    from .data import ViewData
    from .server import Running, serve, start

__all__ = ["ViewData", "create_app", "serve", "start", "Running"]

_WHERE = {"ViewData": ".data", "create_app": ".app", "serve": ".server", "start": ".server",
          "Running": ".server"}


def __getattr__(name: str) -> Any:
    if name in _WHERE:
        value = getattr(importlib.import_module(_WHERE[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
