"""``corvane view [INPUT]``: load a matrix, serve the viewer and print its URL.

The subcommand is registered in the ``corvane`` parser (:mod:`corvane.report.cli`) and
takes the report's inputs and data options. Only the standard library loads before the
options are read.
"""

from __future__ import annotations

import argparse
import secrets
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

__all__ = ["add_parser", "run"]

_DESCRIPTION = """\
Explore a single-cell matrix in the browser: load it, start a local web server and print its
URL. The page draws every cell of an embedding, colours it by a cell annotation or a gene,
ranks the genes that set a lasso selection apart from the rest (or from a second selection),
shows each cluster's markers and keeps the labels you give cells in a TSV file beside the
input.

INPUT is what `corvane report` reads: an .h5ad file (one larger than memory stays on disk), a
10x Matrix Market folder, a 10x .h5 file or a .npz file; without INPUT, the built-in
synthetic dataset.

The server listens on 127.0.0.1 (this machine only) unless --host says otherwise; then every
request needs the random token of the printed URL, and anyone on the network who has the URL
sees the data. Ctrl-C stops it."""


def add_parser(sub: Any, integer: Any, size: Any, renamed: Any) -> argparse.ArgumentParser:
    """The ``view`` subcommand's parser (``integer(least, what)`` and ``size`` are the
    report's argument types, ``renamed`` its action for an option's former name)."""
    positive = integer(1, "a positive integer")
    p: argparse.ArgumentParser = sub.add_parser(
        "view", help="explore a matrix in the browser", description=_DESCRIPTION,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", nargs="?", metavar="INPUT",
                   help=".h5ad file, Matrix Market folder, 10x .h5 or .npz file (default: "
                        "built-in synthetic dataset)")
    w = p.add_argument_group("server")
    w.add_argument("--port", type=integer(0, "a port number (0 .. 65535)"), default=0,
                   metavar="N", help="port to listen on (default: a free one)")
    w.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1: this machine only; any "
                        "other address requires a token on every request)")
    w.add_argument("--open", action="store_true", help="open the page in the default browser")
    w.add_argument("--annotations", metavar="PATH",
                   help="TSV file of the annotations you make (default: INPUT.annotations.tsv "
                        "beside the input); read at the start when it exists")
    s = p.add_argument_group("data selection")
    s.add_argument("--groups", metavar="COLUMN|FILE",
                   help="obs column coloured first and used for the display order, or a text "
                        "file with one label per cell (default: leiden, louvain, cluster, ...)")
    s.add_argument("--embedding", metavar="KEY",
                   help="obsm key shown first (default: X_umap, X_tsne, ... when present)")
    s.add_argument("--layer", metavar="NAME", help="use this layer of an .h5ad file")
    s.add_argument("--raw", action="store_true", help="use the .raw matrix of an .h5ad file")
    s.add_argument("--all-features", action="store_true",
                   help="keep every feature of a 10x input, not only Gene Expression")
    s.add_argument("--gene-names", metavar="FILE", help="names of the genes of an .npz matrix")
    s.add_argument("--lognorm", action=argparse.BooleanOptionalAction, default=None,
                   help="colour and rank by log1p of the values (default: when they are "
                        "counts)")
    s.add_argument("--subsample", type=positive, default=1000, metavar="N",
                   help="cells drawn from each side of a comparison (default 1000)")
    m = p.add_argument_group("large .h5ad files")
    m.add_argument("--stream", action=argparse.BooleanOptionalAction, default=None,
                   help="leave the matrix of an .h5ad file on disk (default: when holding it "
                        "would need more than 3/4 of the memory available)")
    m.add_argument("--memory-limit", type=size, metavar="SIZE",
                   help="the memory the viewer may count on, such as 8G, in place of what the "
                        "system reports")
    # the option's former name, kept for callers' scripts
    m.add_argument("--memory-budget", type=size, dest="memory_limit", action=renamed,
                   new="--memory-limit", command="view", help=argparse.SUPPRESS)
    d = p.add_argument_group("built-in dataset")
    d.add_argument("--cells", type=positive, metavar="N", help="number of cells (default 3000)")
    d.add_argument("--genes", type=positive, metavar="N", help="number of genes (default 2000)")
    d.add_argument("--clusters", type=positive, metavar="K",
                   help="number of clusters (default 6)")
    d.add_argument("--seed", type=integer(0, "an integer of at least 0"), default=0,
                   metavar="N", help="seed of the built-in dataset (default 0)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="print only the URL and errors")
    return p


def _usage(args: argparse.Namespace) -> None:
    from corvane.report.errors import UsageError

    if args.input is not None and any(v is not None for v in (args.cells, args.genes,
                                                               args.clusters)):
        raise UsageError("--cells, --genes and --clusters size the built-in dataset; they "
                         "cannot be used with INPUT")
    if args.gene_names is not None and args.input is None:
        raise UsageError("--gene-names names the genes of an .npz INPUT")
    if args.input is None and (args.stream or args.memory_limit is not None):
        raise UsageError("--stream and --memory-limit read an .h5ad INPUT from disk; the "
                         "built-in dataset is made in memory")
    if args.port > 65535:
        raise UsageError(f"--port: a port number is at most 65535, got {args.port}")


def run(args: argparse.Namespace) -> int:
    """Load, serve until Ctrl-C, return the exit code."""
    from corvane.report.errors import OutputError

    from .annotations import default_path
    from .server import bind, is_loopback, serve, url_of

    _usage(args)

    def say(text: str) -> None:
        if not args.quiet:
            print(text, file=sys.stderr, flush=True)
    t0 = time.perf_counter()
    token = None if is_loopback(args.host) else secrets.token_urlsafe(18)
    try:
        sock = bind(args.host, args.port)
    except OSError as e:
        raise OutputError(f"cannot listen on {args.host}:{args.port} ({e.strerror or e})",
                          option="port") from None
    with sock:
        data = _load_view(args, say)
        from .app import create_app

        sidecar = args.annotations or default_path(args.input)
        app = create_app(data, token=token, annotations=sidecar)
        url = url_of(sock, args.host, token)
        for n in data.notes:
            say(f"note: {n}")
        if token is not None:
            print(f"corvane view: warning: listening on {args.host}, not only on this machine: "
                  f"anyone on the network who has this URL (with its token) sees the data",
                  file=sys.stderr, flush=True)
        say(f"{data.title}: {data.n_cells} cells x {data.n_genes} genes, ready in "
            f"{time.perf_counter() - t0:.1f} s; annotations go to {sidecar}")
        print(url, flush=True)
        say("Ctrl-C stops the server")

        def opened() -> None:
            if args.open:
                import webbrowser
                threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()

        try:
            serve(app, sock, started=opened)
        except KeyboardInterrupt:
            pass  # uvicorn stopped on Ctrl-C and hands the signal on
        finally:
            data.close()
    say("stopped")
    return 0


def _load_view(args: argparse.Namespace, say: Callable[[str], None]) -> Any:
    from corvane.report.cli import _load

    from .data import ViewData

    # the report's loader reads the same options; these are the ones the viewer does not have
    args.memory_limit = getattr(args, "memory_limit", None)
    say("loading")
    dataset = _load(args)
    return ViewData.from_dataset(dataset, groups=args.groups, embedding=args.embedding,
                                 lognorm=args.lognorm, subsample_cap=args.subsample,
                                 progress=say, background=True)
