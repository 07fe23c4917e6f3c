"""The ``corvane`` command line: ``corvane report [INPUT] [options]`` and ``corvane view``
(:mod:`corvane.view.cli`).

The report runs on an .h5ad file, a 10x Matrix Market folder, a scipy.sparse .npz file, or
without INPUT on the built-in synthetic dataset (:mod:`corvane.report.datasets`). Tables go to
standard output (drawn with rich on a terminal when rich is installed, plain text otherwise),
progress and notes to standard error. ``--out DIR`` is written completely (see
:mod:`.output`) before anything is printed, so a closed pipe or a full disk on standard
output cannot cost the files. Only the standard library loads before the options are read:
``--help`` and ``--version`` start at once.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import signal
import sys
import time
import traceback
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from types import FrameType
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

from corvane import __version__

from . import errors
from .errors import EXIT_CODES, OutputError, ReportError, UnknownKeyError, UsageError

if TYPE_CHECKING:
    from .readers import Dataset
    from .run import Report
    from .tables import Table

__all__ = ["main", "build_parser", "EXIT_CODES"]

_DESCRIPTION = """\
Report on a single-cell expression matrix (cells x genes): load -> on counts, quality
control and depth normalisation with log1p -> per-gene statistics -> overdispersion (top
genes) -> PCA, neighbours, Leiden clusters and UMAP (the map extra; reused from the input
unless --recompute) -> per-group summaries -> one-vs-rest markers (Welch's t-test) ->
two-group comparison -> viewer cell order. Prints compact tables with the time and
throughput of each step. A matrix with negative values (scaled data) is refused: use its
counts (--raw, --layer NAME).

INPUT is an .h5ad file (needs anndata), a 10x-style Matrix Market folder (matrix.mtx[.gz],
features.tsv[.gz] or genes.tsv, barcodes.tsv[.gz]), a 10x HDF5 file (.h5, needs h5py) or a
.npz file written by scipy.sparse.save_npz. Without INPUT, a built-in seeded synthetic
dataset is used (negative-binomial counts, clusters with marker genes, a 2-D embedding).

Memory: a run on a cell-major (CSR) matrix needs about 1.8 times the matrix's own bytes (8
bytes per stored value for float32 counts with int32 indices), the interpreter included; the
built-in 50000 x 20000 (159 million values, 1.27 GB) peaks at 2.3 GB. A gene-major (CSC)
matrix is converted to cell-major once (int64 indices): about 1.5 times its bytes more. An
.h5ad matrix too large to hold comfortably (or with --stream) stays on disk and is read in
chunks, in two passes, with the same results."""


def _epilog() -> str:
    lines = ["exit codes:"] + [f"  {k:<3}  {v}" for k, v in errors.exit_code_table()]
    lines += ["", "examples:", "  corvane report", "  corvane report --cells 50000 --genes 10000",
              "  corvane report pbmc.h5ad --groups louvain --out pbmc-report --plot",
              "  corvane report filtered_feature_bc_matrix/ --groups clusters.txt"]
    return "\n".join(lines)


def _integer(least: int, what: str) -> Any:
    """An argparse type: an integer of at least ``least``."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            # 1e6, 2.5e4: whole numbers written as powers of ten
            try:
                number = float(text)
            except ValueError:
                number = float("nan")
            if not number.is_integer() or "e" not in text.lower():
                raise argparse.ArgumentTypeError(f"expected {what}, got {text!r}") from None
            value = int(number)
        if value < least:
            raise argparse.ArgumentTypeError(f"expected {what}, got {value}")
        return value
    return parse


_positive = _integer(1, "a positive integer")


class Renamed(argparse.Action):
    """An option's former name: still accepted, with a one-line note on standard error
    (``command`` names the subcommand in it)."""

    def __init__(self, option_strings: Sequence[str], dest: str, new: str,
                 command: str = "report", **kwargs: Any) -> None:
        super().__init__(option_strings, dest, **kwargs)
        self.new = new
        self.command = command

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        _say(f"warning: {option_string} is deprecated; use {self.new} (same meaning)",
             self.command)
        setattr(namespace, self.dest, values)


def _size(text: str) -> int:
    """An argparse type: a size in bytes (1500M, 2G, ...)."""
    from .memory import parse_size
    try:
        value = parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive size, got {text!r}")
    return value
_non_negative = _integer(0, "an integer of at least 0")


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}") from None
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"expected a positive number, got {text!r}")
    return value


class _Parser(argparse.ArgumentParser):
    """A usage error is one line (and where to find the usage), not the usage block."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\ntry '{self.prog} --help'\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="corvane", description="Fast, deterministic single-cell matrix statistics.")
    parser.add_argument("--version", action="version", version=f"corvane {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    p = sub.add_parser("report", help="report on a matrix file or the built-in dataset",
                       description=_DESCRIPTION, epilog=_epilog(),
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input", nargs="?", metavar="INPUT",
                   help=".h5ad file, Matrix Market folder or .npz file (default: built-in "
                        "synthetic dataset)")
    d = p.add_argument_group("built-in dataset")
    d.add_argument("--cells", type=_positive, metavar="N",
                   help="number of cells (default 3000)")
    d.add_argument("--genes", type=_positive, metavar="N",
                   help="number of genes (default 2000)")
    d.add_argument("--clusters", type=_positive, metavar="K", help="number of clusters "
                   "(default 6)")
    s = p.add_argument_group("data selection")
    s.add_argument("--groups", metavar="COLUMN|FILE",
                   help="obs column with the group of every cell, or a text file with one "
                        "label per cell (default: leiden, louvain, cluster, ... when present)")
    s.add_argument("--embedding", metavar="KEY",
                   help="obsm key of a 2-D embedding for the cell order and the picture "
                        "(default: X_umap, X_tsne, ... when present)")
    s.add_argument("--layer", metavar="NAME", help="use this layer of an .h5ad file")
    s.add_argument("--raw", action="store_true", help="use the .raw matrix of an .h5ad file")
    s.add_argument("--all-features", action="store_true",
                   help="keep every feature of a 10x input (antibody capture, CRISPR guides, "
                        "...), not only its Gene Expression features")
    s.add_argument("--gene-names", metavar="FILE",
                   help="names of the genes of an .npz matrix: one per line, or a 10x "
                        "features.tsv (id, name, ...)")
    s.add_argument("--lognorm", action=argparse.BooleanOptionalAction, default=None,
                   help="compute on log1p of the values (default: on when the values are "
                        "counts, that is non-negative integers, off otherwise)")
    c = p.add_argument_group("computation")
    c.add_argument("--threads", type=_positive, metavar="N",
                   help="OpenMP threads (default: all cores); results are identical for any N")
    c.add_argument("--top", type=_positive, default=10, metavar="N",
                   help="genes shown per table and markers kept per group (default 10)")
    c.add_argument("--seed", type=_non_negative, default=0, metavar="N",
                   help="seed of the built-in dataset and of the subsample (default 0)")
    c.add_argument("--subsample", type=_positive, default=1000, metavar="N",
                   help="cells drawn from each compared group (default 1000)")
    c.add_argument("--compare", nargs=2, metavar=("A", "B"),
                   help="the two groups to compare (default: the two largest)")
    c.add_argument("--recompute", action="store_true",
                   help="cluster the cells and compute PCA, neighbours and UMAP even when the "
                        "input holds clusters, obsm['X_pca'], obsm['X_umap'] or a neighbour "
                        "graph (an explicit --groups or --embedding is still used)")
    c.add_argument("--resolution", type=_positive_float, default=1.0, metavar="R",
                   help="resolution of the Leiden clusters (default 1.0; higher: more "
                        "clusters)")
    m = p.add_argument_group("large .h5ad files")
    m.add_argument("--stream", action=argparse.BooleanOptionalAction, default=None,
                   help="leave the matrix of an .h5ad file on disk and read it in chunks, in "
                        "two passes (default: when holding it would need more than 3/4 of the "
                        "memory available); results are the same")
    m.add_argument("--memory-limit", type=_size, metavar="SIZE",
                   help="the memory the run may count on, such as 1500M or 2G, in place of "
                        "what the system reports; decides streaming and sizes its chunks")
    # the option's former name, kept for callers' scripts
    m.add_argument("--memory-budget", type=_size, dest="memory_limit", action=Renamed,
                   new="--memory-limit", help=argparse.SUPPRESS)
    o = p.add_argument_group("output")
    o.add_argument("--out", metavar="DIR",
                   help="write TSV files (summary, steps, genes, groups, markers, comparison, "
                        "cell_order) into DIR")
    o.add_argument("--plot", action="store_true",
                   help="also write PNG pictures into DIR (needs --out and matplotlib)")
    o.add_argument("--with-matrix", action="store_true",
                   help="put X (the log-normalised values) into DIR/analysis.h5ad however "
                        "large it is (by default only up to 256 MiB stored)")
    o.add_argument("--plot-order", action="store_true",
                   help="with --plot, also draw viewer_order.png: each group's cells joined "
                        "in the viewer's display order")
    o.add_argument("-q", "--quiet", action="store_true",
                   help="print nothing but errors (no tables, no progress)")
    from corvane.view.cli import add_parser as add_view_parser
    add_view_parser(sub, _integer, _size, Renamed)
    return parser


class _Ui:
    """Where the tables, notes and progress go; rich on a terminal when it is installed."""

    def __init__(self, quiet: bool, out: TextIO | None = None, err: TextIO | None = None):
        self.quiet = quiet
        # the streams of the moment (not of import time), as a caller may have replaced them
        self.out: TextIO = out or sys.stdout
        self.err: TextIO = err or sys.stderr
        self.rich_out: Any = None
        self.rich_err: Any = None
        if quiet:
            return
        try:
            from rich.console import Console
        except ImportError:
            return
        if _isatty(self.out):
            self.rich_out = Console(file=self.out, highlight=False)
        if _isatty(self.err):
            self.rich_err = Console(file=self.err, highlight=False)

    @contextmanager
    def progress(self, text: str) -> Iterator[Callable[[str], None] | None]:
        """Shows ``text`` while the step runs; gives a function that replaces it (None when
        nothing is shown: quiet, or standard error is not a terminal)."""
        if self.quiet or not _isatty(self.err):
            yield None
        elif self.rich_err is not None:
            from rich.markup import escape
            # drawn text (a bar of [#####.....]) and names are shown as they are, not as markup
            with self.rich_err.status(f"{escape(text)} ...") as status:
                yield lambda line: status.update(escape(line))
        else:
            def say(line: str) -> None:
                self.err.write(f"\r\033[K{line}")
                self.err.flush()
            self.err.write(f"{text} ...")
            self.err.flush()
            try:
                yield say
            finally:
                self.err.write("\r\033[K")
                self.err.flush()

    def flush(self) -> None:
        if not self.quiet:
            self.out.flush()

    def line(self, text: str) -> None:
        if not self.quiet:
            print(text, file=self.out)

    def note(self, text: str) -> None:
        if not self.quiet:
            print(f"note: {text}", file=self.err)

    def table(self, t: Table) -> None:
        if self.quiet:
            return
        if self.rich_out is not None:
            from rich import box
            from rich.markup import escape
            from rich.table import Table as RichTable
            # the title on its own line: a table's title would wrap at the table's width
            self.rich_out.print(f"[bold]{escape(t.title)}[/bold]")
            rt = RichTable(box=box.SIMPLE_HEAD, pad_edge=False)
            for name, right in zip(t.columns, t.right):
                rt.add_column(escape(name), justify="right" if right else "left",
                              overflow="fold")
            for row in t.rows:  # labels such as "B cells [naive]" are not markup
                rt.add_row(*(escape(c) for c in row))
            self.rich_out.print(rt)
            if t.legend:
                self.rich_out.print(f"[dim]{escape(t.legend)}[/dim]\n")
            return
        print(render_plain(t), file=self.out)


def _isatty(f: TextIO) -> bool:
    try:
        return f.isatty()
    except (AttributeError, ValueError):
        return False


def render_plain(t: Table) -> str:
    """A table as aligned plain text, for pipes, files and terminals without rich."""
    widths = [max([len(c)] + [len(r[i]) for r in t.rows]) for i, c in enumerate(t.columns)]

    def fmt(cells: Sequence[str]) -> str:
        return "  ".join(c.rjust(w) if right else c.ljust(w)
                         for c, w, right in zip(cells, widths, t.right)).rstrip()

    lines = [t.title, fmt(t.columns), "  ".join("-" * w for w in widths)]
    lines += [fmt(r) for r in t.rows]
    if t.legend:
        lines.append(t.legend)
    return "\n".join(lines) + "\n"


def _usage(args: argparse.Namespace) -> None:
    """Combinations the parser cannot refuse by itself."""
    if args.input is not None and any(v is not None for v in (args.cells, args.genes,
                                                               args.clusters)):
        raise UsageError("--cells, --genes and --clusters size the built-in dataset; they "
                         "cannot be used with INPUT")
    if args.out == "":
        raise UsageError("--out needs a directory name")
    if args.plot and not args.out:
        raise UsageError("--plot writes its pictures into --out DIR; give --out")
    if args.gene_names is not None and args.input is None:
        raise UsageError("--gene-names names the genes of an .npz INPUT")
    if args.with_matrix and not args.out:
        raise UsageError("--with-matrix puts X into DIR/analysis.h5ad; give --out")
    if args.plot_order and not args.plot:
        raise UsageError("--plot-order draws one more picture of --plot; give --plot")
    if args.input is None and (args.stream or args.memory_limit is not None):
        raise UsageError("--stream and --memory-limit read an .h5ad INPUT from disk; the "
                         "built-in dataset is made in memory")
    if args.stream is False and args.memory_limit is not None:
        raise UsageError("--memory-limit decides and sizes streaming; it cannot be used with "
                         "--no-stream")
    if args.compare and args.compare[0] == args.compare[1]:
        raise UsageError("--compare needs two different groups")
    from .run import MAX_GROUPS
    if args.clusters is not None and args.clusters > MAX_GROUPS:
        raise UsageError(f"--clusters: at most {MAX_GROUPS} clusters, got {args.clusters}")
    if args.input is None:
        _refuse_absurd_size(args.cells or 3000, args.genes or 2000)
    import corvane
    from corvane import _kernels
    if args.threads is not None:
        if args.threads > corvane.MAX_THREADS:
            raise UsageError(f"--threads: at most {corvane.MAX_THREADS}, got {args.threads}")
    elif corvane.max_threads() > corvane.MAX_THREADS:
        raise UsageError(f"the OpenMP thread count (OMP_NUM_THREADS) is {corvane.max_threads()}, "
                         f"above the most a team may have ({corvane.MAX_THREADS}); set it lower "
                         f"or give --threads")
    # Under an address-space limit the runtime cannot map a stack for every worker of a large
    # team and would end the process: ask for no more threads than fit.
    asked = args.threads if args.threads is not None else corvane.max_threads()
    fit = _kernels.threads_that_fit()
    if asked > fit:
        _say(f"the address-space limit (ulimit -v) leaves room for the stacks of {fit} "
             f"threads, not {asked}: using {fit}")
        args.threads = fit
        # the map's libraries load OpenMP runtimes of their own, which read this when they
        # start: one thread per core at most, as they would take, and no more than fit here
        os.environ["OMP_NUM_THREADS"] = str(min(fit, os.cpu_count() or 1))


# the built-in dataset's share of stored values (about 16%), and bytes per stored value
_SYNTHETIC_DENSITY, _BYTES_PER_VALUE = 0.16, 8


def _refuse_absurd_size(cells: int, genes: int) -> None:
    """A built-in dataset larger than the memory the process can get is refused before any of
    it is drawn."""
    from .memory import available, in_memory_need, size_text
    values = int(_SYNTHETIC_DENSITY * cells * genes)
    need = in_memory_need(values * _BYTES_PER_VALUE) + 64 * (cells + genes)
    room = available()
    if need > room.nbytes:
        raise UsageError(f"--cells {cells} x --genes {genes}: the built-in dataset would store "
                         f"about {values:.3g} values and need about {size_text(need)}, more "
                         f"than the {size_text(room.nbytes)} of {room.what}")


def _load(args: argparse.Namespace) -> Dataset:
    if args.input is None:
        if args.layer is not None or args.raw:
            raise UnknownKeyError("the built-in dataset has a single matrix",
                                  option="layer" if args.layer is not None else "raw")
        from .datasets import synthetic
        return synthetic(args.cells or 3000, args.genes or 2000,
                         n_clusters=args.clusters or 6, seed=args.seed)
    from .readers import read
    return read(args.input, layer=args.layer, use_raw=args.raw,
                all_features=args.all_features, gene_names=args.gene_names,
                stream=args.stream, memory_limit=args.memory_limit)


def _write(report: Report, out: pathlib.Path, plot: bool, ui: _Ui,
           order: bool = False, with_matrix: bool = False) -> list[pathlib.Path]:
    from .html import write_html
    from .output import write_out
    from .run import Step
    from .tsv import write_tsv

    def write(folder: pathlib.Path) -> list[pathlib.Path]:
        t0 = time.perf_counter()
        with ui.progress("writing TSV files"):
            files = write_tsv(report, folder)
        report.steps.append(Step("write TSV", time.perf_counter() - t0, 0, ""))
        if plot:
            from .plots import write_plots
            t0 = time.perf_counter()
            with ui.progress("drawing pictures"):
                pictures, notes = write_plots(report, folder, order=order)
            report.steps.append(Step("draw", time.perf_counter() - t0, 0, ""))
            files += pictures
            report.notes.extend(notes)
        files += _write_analysis(report, folder, with_matrix, ui)
        with ui.progress("writing report.html"):
            files.append(write_html(report, folder, files))
        return files

    return write_out(out, write)


def _write_analysis(report: Report, folder: pathlib.Path, with_matrix: bool,
                    ui: _Ui) -> list[pathlib.Path]:
    """analysis.h5ad, when anndata is installed (a note says so otherwise)."""
    import importlib.util

    from .h5ad import ANALYSIS_FILE, includes_matrix, write_analysis
    from .run import Step
    if importlib.util.find_spec("anndata") is None:
        report.notes.append(f"{ANALYSIS_FILE} not written: it needs anndata "
                            f"(pip install 'corvane[report]')")
        return []
    t0 = time.perf_counter()
    with ui.progress(f"writing {ANALYSIS_FILE}"):
        path = write_analysis(report, folder, with_matrix)
    report.steps.append(Step("write h5ad", time.perf_counter() - t0, 0, ""))
    if not includes_matrix(report, with_matrix):
        report.notes.append(f"{ANALYSIS_FILE} holds no X: " + (
            "the matrix is larger than 256 MiB; --with-matrix puts it in"
            if report.matrix is not None else "a streamed matrix is not held in memory"))
    return [path]


def _show(report: Report, written: list[pathlib.Path], out: pathlib.Path | None,
          ui: _Ui) -> None:
    from .tables import header, tables
    ui.line(header(report))
    ui.line("")
    for t in tables(report):
        ui.table(t)
    for n in report.notes:
        ui.note(n)
    if out is not None:
        ui.line(f"wrote {len(written)} files to {out}: " + ", ".join(f.name for f in written))
    ui.flush()


def _report(args: argparse.Namespace) -> int:
    _usage(args)
    ui = _Ui(args.quiet)
    out = pathlib.Path(args.out) if args.out else None
    if args.plot:
        from .plots import require_matplotlib
        require_matplotlib()
    if out is not None:
        from .html import HTML_FILE
        from .output import check_out
        from .plots import PNG_FILES
        from .tsv import TSV_FILES
        check_out(out, TSV_FILES + (HTML_FILE,) + (PNG_FILES if args.plot else ()))
    from .run import Options, run
    options = Options(groups=args.groups, embedding=args.embedding, lognorm=args.lognorm,
                      threads=args.threads, top=args.top, seed=args.seed,
                      subsample=args.subsample,
                      compare=tuple(args.compare) if args.compare else None,
                      recompute=args.recompute, resolution=args.resolution)
    report = run(lambda: _load(args), options, ui.progress)
    # the files first: nothing that goes wrong on printing can cost them
    written = (_write(report, out, args.plot, ui, args.plot_order, args.with_matrix)
               if out is not None
               else [])
    try:
        _show(report, written, out, ui)
    except BrokenPipeError:
        _discard_stdout()
        return errors.PIPE_CLOSED
    except OSError as e:
        _discard_stdout()
        kept = f"; the files in {out} are complete" if out is not None else ""
        raise OutputError(f"cannot write to standard output ({e.strerror or e}){kept}") \
            from None
    return 0


def _discard_stdout() -> None:
    """Point standard output at /dev/null, so the interpreter's last flush cannot fail."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


class Terminated(BaseException):
    """SIGTERM or SIGHUP, raised where the process is so that cleanups run."""


def _terminate(signum: int, frame: FrameType | None) -> None:
    raise Terminated(signum)


@contextmanager
def _terminate_as_exception() -> Iterator[None]:
    import threading
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may set handlers
        return
    old = {s: signal.signal(s, _terminate) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        yield
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)


def _say(text: str, command: str = "report") -> None:
    try:
        print(f"corvane {command}: {text}", file=sys.stderr)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit code (see ``EXIT_CODES``)."""
    # Large arrays in ordinary pages: NumPy's default advice to back them with huge pages makes
    # the first touch of fresh memory stall for seconds per GiB on some machines (memory
    # compaction, virtual machines), longer than the report's work on it. Read at NumPy's import.
    os.environ.setdefault("NUMPY_MADVISE_HUGEPAGE", "0")
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        with _terminate_as_exception():
            if args.command == "view":
                from corvane.view.cli import run as view
                return view(args)
            return _report(args)
    except ReportError as e:
        _say(f"error: {'--' + e.option + ': ' if e.option else ''}{e}", args.command)
        return e.exit_code
    except KeyboardInterrupt:
        _say("interrupted", args.command)
        return errors.INTERRUPTED
    except Terminated:
        _say("terminated", args.command)
        return errors.TERMINATED
    except Exception:
        traceback.print_exc()
        _say("internal error (exit code 1); please report the traceback above", args.command)
        return errors.INTERNAL
