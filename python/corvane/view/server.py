"""Running the viewer's application with uvicorn: in the foreground (the command line) or in
a thread (tests, notebooks).

The listening socket is bound here, before uvicorn starts, so that the URL (with the port
the system chose when ``port=0``) is known and printed as soon as the server can take
connections.
"""

from __future__ import annotations

import ipaddress
import socket
import threading
import time
from collections.abc import Callable
from types import TracebackType
from typing import Any

__all__ = ["bind", "is_loopback", "url_of", "serve", "Running", "start"]


def is_loopback(host: str) -> bool:
    """True for ``localhost`` and loopback addresses (127.0.0.0/8, ::1)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def bind(host: str, port: int = 0) -> socket.socket:
    """A listening TCP socket on ``host``:``port`` (0: a free port the system picks)."""
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, kind, proto, _, address = infos[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(address)
        sock.listen(128)
    except BaseException:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


def url_of(sock: socket.socket, host: str, token: str | None = None) -> str:
    """The URL a browser opens for a socket from :func:`bind`."""
    port = sock.getsockname()[1]
    shown = host
    if host in ("0.0.0.0", "::", ""):
        shown = socket.gethostname()
    elif ":" in host:
        shown = f"[{host}]"
    query = f"?token={token}" if token else ""
    return f"http://{shown}:{port}/{query}"


def _server(app: Any, log_level: str) -> Any:
    import uvicorn

    config = uvicorn.Config(app, log_level=log_level, access_log=False, lifespan="off",
                            timeout_graceful_shutdown=2)
    return uvicorn.Server(config)


def serve(app: Any, sock: socket.socket, *, log_level: str = "warning",
          started: Callable[[], None] | None = None) -> None:
    """Serve ``app`` on a bound socket until Ctrl-C or SIGTERM (uvicorn stops gracefully,
    closing open connections within 2 s). ``started`` is called once the server accepts
    requests."""
    server = _server(app, log_level)
    if started is not None:
        def watch() -> None:
            while not server.started and not server.should_exit:
                time.sleep(0.01)
            if server.started:
                started()
        threading.Thread(target=watch, daemon=True).start()
    server.run(sockets=[sock])


class Running:
    """A server running in a background thread; ``url`` is its address, ``stop()`` ends
    it. Also a context manager."""

    def __init__(self, app: Any, host: str = "127.0.0.1", port: int = 0,
                 token: str | None = None, log_level: str = "warning"):
        self.sock = bind(host, port)
        self.url = url_of(self.sock, host, token)
        self.base = self.url.split("?")[0]
        self._server = _server(app, log_level)
        self._thread = threading.Thread(target=self._server.run,
                                        kwargs={"sockets": [self.sock]}, daemon=True)
        self._thread.start()
        deadline = time.monotonic() + 30
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the viewer's server did not start")
            time.sleep(0.01)

    def stop(self) -> None:
        self._server.should_exit = True
        self._thread.join(timeout=10)
        self.sock.close()

    def __enter__(self) -> Running:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()


def start(app: Any, *, host: str = "127.0.0.1", port: int = 0,
          token: str | None = None) -> Running:
    """Start serving ``app`` in a background thread; returns once it accepts requests."""
    return Running(app, host, port, token)
