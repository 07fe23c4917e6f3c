"""The viewer's web application: routes that validate a request and call :class:`ViewData`.

Per-cell arrays travel as binary (float32 coordinates, uint8/uint16 codes, one byte per cell
for a gene), selections as bitsets; everything else is JSON. Every refused request gets a
4xx status and ``{"error": message}``. Work that takes more than a moment (rankings,
markers, gene colouring, writing annotations) runs in Starlette's thread pool: the kernels
release the interpreter lock, so the server keeps answering meanwhile.

With a ``token``, every request must carry it: ``?token=...``, the header
``X-Corvane-Token`` or the cookie the page's first load sets (module scripts and styles are
fetched by the browser, which cannot add a header to them).
"""

from __future__ import annotations

import hmac
import importlib.resources
import os
import pathlib
import re
import sys
import traceback
from collections.abc import Awaitable, Callable
from typing import Any
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import FileResponse, HTMLResponse, JSONResponse, Response
from starlette.routing import Route
from starlette.types import ASGIApp, Receive, Scope, Send

from .annotations import Sidecar
from .data import ViewData, ViewError, bitset_length

__all__ = ["create_app", "TOKEN_HEADER", "TOKEN_COOKIE"]

TOKEN_HEADER = "x-corvane-token"
TOKEN_COOKIE = "corvane_token"
# Most genes a ranking or a search may list, and most markers per group.
MAX_TOP = 1000
MAX_CAP = 100_000
_STATIC_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*(/[A-Za-z0-9_][A-Za-z0-9_.-]*)*$")
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png",
          ".json": "application/json", ".ico": "image/x-icon"}
_NO_PAGE = """<!doctype html><meta charset="utf-8"><title>corvane view</title>
<p>The page's files are not installed with this copy of corvane; the data are served at
<a href="api/meta">api/meta</a>.</p>"""


def _error(message: str, status: int) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


class _TokenGate:
    """Refuses (403) every request without the token; sets the cookie on the page's load."""

    def __init__(self, app: ASGIApp, token: str):
        self.app = app
        self.token = token.encode()

    def _given(self, scope: Scope) -> list[bytes]:
        found = []
        for k, v in scope.get("headers", []):
            if k == TOKEN_HEADER.encode():
                found.append(v)
            elif k == b"cookie":
                for part in v.split(b";"):
                    name, _, value = part.strip().partition(b"=")
                    if name == TOKEN_COOKIE.encode():
                        found.append(value)
        query = parse_qs(scope.get("query_string", b"").decode("latin-1"))
        found += [t.encode("latin-1") for t in query.get("token", [])]
        return found

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        given = self._given(scope)
        if not any(hmac.compare_digest(g, self.token) for g in given):
            why = "a wrong token" if given else "no token"
            response = _error(f"this server needs the token of the URL it printed; the request "
                              f"came with {why}", 403)
            await response(scope, receive, send)
            return
        if scope["type"] == "http" and scope.get("path") == "/":
            cookie = (f"{TOKEN_COOKIE}={self.token.decode()}; Path=/; HttpOnly; "
                      f"SameSite=Strict").encode()

            async def send_with_cookie(message: Any) -> None:
                if message["type"] == "http.response.start":
                    message = {**message,
                               "headers": [*message.get("headers", []), (b"set-cookie", cookie)]}
                await send(message)

            await self.app(scope, receive, send_with_cookie)
            return
        await self.app(scope, receive, send)


def _int_param(request: Request, name: str, default: int, low: int, high: int) -> int:
    text = request.query_params.get(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ViewError(f"{name} must be a whole number, got {text!r}") from None
    if not low <= value <= high:
        raise ViewError(f"{name} must lie in {low} .. {high}, got {value}")
    return value


async def _body(request: Request, limit: int) -> bytes:
    """The request's body, refused (413) past ``limit`` bytes without reading it all."""
    declared = request.headers.get("content-length")
    if declared is not None:
        try:
            if int(declared) > limit:
                raise ViewError(f"the request body has {declared} bytes; at most {limit} are "
                                f"expected", 413)
        except ValueError:
            raise ViewError("the Content-Length header is not a number") from None
    chunks = []
    size = 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > limit:
            raise ViewError(f"the request body has more than the {limit} bytes expected", 413)
        chunks.append(chunk)
    return b"".join(chunks)


def _static_root() -> pathlib.Path:
    return pathlib.Path(str(importlib.resources.files("corvane.view") / "static"))


def _static_file(root: pathlib.Path, name: str) -> pathlib.Path | None:
    """A file of the package's static folder, or None (no traversal, no hidden files)."""
    if not _STATIC_NAME.match(name) or ".." in name.split("/"):
        return None
    path = (root / name).resolve()
    try:
        path.relative_to(root.resolve())
    except ValueError:
        return None
    return path if path.is_file() else None


def create_app(data: ViewData, *, token: str | None = None,
               annotations: str | os.PathLike[str] | None = None,
               static: str | os.PathLike[str] | None = None) -> Starlette:
    """The viewer's ASGI application over ``data``.

    Parameters
    ----------
    data : ViewData
        What the endpoints serve.
    token : str, optional
        When given, every request must carry it (see the module docstring); give one
        whenever the server listens on anything but loopback.
    annotations : path, optional
        The sidecar TSV of the user's annotation columns: read now when it exists (its
        columns join ``data``), written after every change. None keeps annotations in memory.
    static : path, optional
        The folder of the page's files (default: the package's own ``static`` folder).
    """
    sidecar = Sidecar(annotations, data.cell_names) if annotations is not None else None
    if sidecar is not None:
        data.set_annotations(sidecar.load())
        data.notes.extend(sidecar.notes)
    root = pathlib.Path(static) if static is not None else _static_root()

    async def index(request: Request) -> Response:
        page = _static_file(root, "index.html")
        if page is None:
            return HTMLResponse(_NO_PAGE)
        return FileResponse(page, media_type=_TYPES[".html"],
                            headers={"Cache-Control": "no-cache"})

    async def static_file(request: Request) -> Response:
        name = request.path_params["path"]
        path = _static_file(root, name)
        if path is None:
            raise ViewError(f"no file {name!r} among the page's files", 404)
        kind = _TYPES.get(path.suffix, "application/octet-stream")
        return FileResponse(path, media_type=kind, headers={"Cache-Control": "no-cache"})

    async def meta(request: Request) -> Response:
        return JSONResponse(data.meta())

    async def embedding(request: Request) -> Response:
        payload = await run_in_threadpool(data.embedding_bytes, request.path_params["key"])
        return Response(payload, media_type="application/octet-stream")

    async def column(request: Request) -> Response:
        col = data.column_of(request.path_params["name"])
        payload = col.codes.astype(col.codes.dtype.newbyteorder("<"), copy=False).tobytes()
        return Response(payload, media_type="application/octet-stream",
                        headers={"X-Corvane-Dtype": str(col.codes.dtype),
                                 "X-Corvane-Levels": str(len(col.levels))})

    async def genes(request: Request) -> Response:
        limit = _int_param(request, "limit", 20, 1, MAX_TOP)
        return JSONResponse(data.search(request.query_params.get("q", ""), limit))

    async def gene(request: Request) -> Response:
        g = await run_in_threadpool(data.gene_colours, request.path_params["name"])
        return Response(g.codes.tobytes(), media_type="application/octet-stream",
                        headers={"X-Corvane-Max": repr(g.max), "X-Corvane-Min": repr(g.min),
                                 "X-Corvane-Gene": _header_text(g.name)})

    async def rank(request: Request) -> Response:
        top = _int_param(request, "top", 50, 1, MAX_TOP)
        seed = _int_param(request, "seed", 0, 0, 2**32 - 1)
        cap = _int_param(request, "cap", data.subsample_cap, 1, MAX_CAP)
        direction = request.query_params.get("direction", "a")
        if direction not in ("a", "both"):
            raise ViewError(f"direction must be 'a' or 'both', got {direction!r}")
        n = bitset_length(data.n_cells)
        body = await _body(request, 2 * n)
        if len(body) not in (n, 2 * n):
            raise ViewError(f"the body must hold bitset A ({n} bytes for {data.n_cells} cells), "
                            f"optionally followed by bitset B: {n} or {2 * n} bytes, got "
                            f"{len(body)}")
        b = body[n:] if len(body) == 2 * n else None
        result = await run_in_threadpool(data.rank, body[:n], b, top=top, seed=seed, cap=cap,
                                         both=direction == "both")
        return JSONResponse(result.json())

    async def markers(request: Request) -> Response:
        top = _int_param(request, "top", 10, 1, MAX_TOP)
        name = request.path_params["column"]
        data.column_of(name)  # an unknown column is refused before any work
        return JSONResponse(await run_in_threadpool(data.markers, name, top))

    async def annotate(request: Request) -> Response:
        name = request.query_params.get("column")
        label = request.query_params.get("label")
        if name is None or label is None:
            raise ViewError("annotate needs ?column=NAME&label=LABEL")
        if name == "cell":
            raise ViewError("'cell' names the key column of the annotations file; choose "
                            "another column name")
        body = await _body(request, bitset_length(data.n_cells))
        if sidecar is not None and not sidecar.unique:
            raise ViewError("the cell names of this input are not unique, so annotations "
                            "cannot be saved by name", 409)
        col = data.annotate(name, label, body)
        if sidecar is not None:
            try:
                await run_in_threadpool(sidecar.save, data.annotation_columns(), data.cell_at)
            except OSError as e:
                return _error(f"the annotation is made but cannot be saved to "
                              f"{sidecar.path}: {e}", 500)
        return JSONResponse(col.meta())

    async def annotations_tsv(request: Request) -> Response:
        text = (sidecar.text(data.annotation_columns(), data.cell_at) if sidecar is not None
                else Sidecar("annotations.tsv", data.cell_names).text(
                    data.annotation_columns(), data.cell_at))
        return Response(text, media_type="text/tab-separated-values; charset=utf-8",
                        headers={"Content-Disposition":
                                 'attachment; filename="annotations.tsv"'})

    async def cell(request: Request) -> Response:
        text = request.path_params["p"]
        try:
            p = int(text)
        except ValueError:
            raise ViewError(f"a display position is a whole number, got {text!r}") from None
        return JSONResponse(data.cell(p))

    routes = [
        Route("/", index),
        Route("/index.html", index),
        Route("/static/{path:path}", static_file),
        Route("/api/meta", meta),
        Route("/api/embedding/{key:path}", embedding),
        Route("/api/column/{name:path}", column),
        Route("/api/genes", genes),
        Route("/api/gene/{name:path}", gene),
        Route("/api/rank", rank, methods=["POST"]),
        Route("/api/markers/{column:path}", markers),
        Route("/api/annotate", annotate, methods=["POST"]),
        Route("/api/annotations.tsv", annotations_tsv),
        Route("/api/cell/{p}", cell),
    ]

    async def view_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, ViewError)
        return _error(str(exc), exc.status)

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, HTTPException)
        message = ({404: f"no such page or endpoint: {request.url.path}",
                    405: f"{request.method} is not allowed on {request.url.path}"}
                   .get(exc.status_code, str(exc.detail)))
        return _error(message, exc.status_code)

    async def internal(request: Request, exc: Exception) -> Response:
        traceback.print_exception(exc, file=sys.stderr)
        return _error(f"internal error ({type(exc).__name__}); the server's log has the "
                      f"details", 500)

    handlers: dict[Any, Callable[[Request, Exception], Awaitable[Response]]] = {
        ViewError: view_error, HTTPException: http_error, Exception: internal}
    app = Starlette(routes=routes, exception_handlers=handlers)
    app.state.data = data
    app.state.sidecar = sidecar
    if token is not None:
        app.add_middleware(_TokenGate, token=token)
    return app


def _header_text(text: str) -> str:
    """A header value: latin-1 only, so other characters are percent-escaped."""
    from urllib.parse import quote
    return text if text.isascii() and text.isprintable() else quote(text)

