"""The ``corvane`` command line: ``corvane report [INPUT] [options]``.

The report runs on an .h5ad file, a 10x Matrix Market folder, a scipy.sparse .npz file, or
without INPUT on the built-in synthetic dataset (:mod:`corvane.report.datasets`). Tables go to
standard output (drawn with rich on a terminal when rich is installed, plain text otherwise),
progress and notes to standard error. ``--out DIR`` writes TSV files (and ``--plot`` PNG
pictures) into a temporary folder beside DIR, moved into place only when everything is
written, so a failed run leaves DIR as it was.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import traceback
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any, TextIO

from .. import __version__
from .readers import Dataset, OutputError, ReportError, UnknownKeyError, read
from .run import Options, Report, Table, header, run, tables, write_tsv

__all__ = ["main", "build_parser", "EXIT_CODES"]

EXIT_CODES = {
    0: "success",
    1: "an unexpected internal error (please report it, with the traceback)",
    2: "wrong command-line usage",
    3: "the input is missing, of an unknown kind, or cannot be read",
    4: "an unknown obs column, obsm key, layer or group label (or an unusable one)",
    5: "the matrix has no cells or no genes",
    6: "an optional package is missing (anndata for .h5ad, matplotlib for --plot)",
    7: "the output directory cannot be written",
    130: "interrupted",
}

_DESCRIPTION = """\
Report on a single-cell expression matrix (cells x genes): load -> per-gene statistics ->
overdispersion (top genes) -> per-group summaries -> one-vs-rest markers (top genes per
group) -> two-group comparison on a seeded subsample -> viewer cell order. Prints compact
tables with the time and throughput of each step.

INPUT is an .h5ad file (needs anndata), a 10x-style Matrix Market folder (matrix.mtx[.gz],
features.tsv[.gz] or genes.tsv, barcodes.tsv[.gz]) or a .npz file written by
scipy.sparse.save_npz. Without INPUT, a built-in seeded synthetic dataset is used
(negative-binomial counts, clusters with marker genes, a 2-D embedding)."""


def _epilog() -> str:
    lines = ["exit codes:"] + [f"  {k:<3}  {v}" for k, v in EXIT_CODES.items()]
    lines += ["", "examples:", "  corvane report", "  corvane report --cells 50000 --genes 10000",
              "  corvane report pbmc.h5ad --groups louvain --out pbmc-report --plot",
              "  corvane report filtered_feature_bc_matrix/ --groups clusters.txt"]
    return "\n".join(lines)


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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
    s.add_argument("--lognorm", action=argparse.BooleanOptionalAction, default=None,
                   help="compute on log1p of the values (default: on when the values are "
                        "counts, that is non-negative integers, off otherwise)")
    c = p.add_argument_group("computation")
    c.add_argument("--threads", type=_positive, metavar="N",
                   help="OpenMP threads (default: all cores); results are identical for any N")
    c.add_argument("--top", type=_positive, default=10, metavar="N",
                   help="genes shown per table and markers kept per group (default 10)")
    c.add_argument("--seed", type=int, default=0, metavar="N",
                   help="seed of the built-in dataset and of the subsample (default 0)")
    c.add_argument("--subsample", type=_positive, default=1000, metavar="N",
                   help="cells drawn from each compared group (default 1000)")
    c.add_argument("--compare", nargs=2, metavar=("A", "B"),
                   help="the two groups to compare (default: the two largest)")
    o = p.add_argument_group("output")
    o.add_argument("--out", metavar="DIR",
                   help="write TSV files (summary, steps, genes, groups, markers, comparison, "
                        "cell_order) into DIR")
    o.add_argument("--plot", action="store_true",
                   help="also write PNG pictures into DIR (needs --out and matplotlib)")
    o.add_argument("-q", "--quiet", action="store_true",
                   help="print nothing but errors (no tables, no progress)")
    return parser


class _Ui:
    """Where the tables, notes and progress go; rich on a terminal when it is installed."""

    def __init__(self, quiet: bool, out: TextIO = sys.stdout, err: TextIO = sys.stderr):
        self.quiet = quiet
        self.out, self.err = out, err
        self.rich_out: Any = None
        self.rich_err: Any = None
        if quiet:
            return
        try:
            from rich.console import Console
        except ImportError:
            return
        if _isatty(out):
            self.rich_out = Console(file=out, highlight=False)
        if _isatty(err):
            self.rich_err = Console(file=err, highlight=False)

    @contextmanager
    def progress(self, text: str) -> Iterator[None]:
        if self.quiet or not _isatty(self.err):
            yield
        elif self.rich_err is not None:
            with self.rich_err.status(f"{text} ..."):
                yield
        else:
            self.err.write(f"{text} ...")
            self.err.flush()
            try:
                yield
            finally:
                self.err.write("\r\033[K")
                self.err.flush()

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
                rt.add_column(name, justify="right" if right else "left",
                              overflow="fold")
            for row in t.rows:
                rt.add_row(*row)
            self.rich_out.print(rt)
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
    return "\n".join(lines) + "\n"


def _check_out(out: pathlib.Path) -> None:
    """Refuse an output place that cannot work before any computing is done."""
    if out.exists() and not out.is_dir():
        raise OutputError(f"--out: {out} exists and is not a directory")
    parent = out.absolute().parent
    if not parent.is_dir():
        raise OutputError(f"--out: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK) or (out.is_dir()
                                                    and not os.access(out, os.W_OK | os.X_OK)):
        raise OutputError(f"--out: {out} is not writable")


def _write_out(report: Report, out: pathlib.Path, plot: bool, ui: _Ui) -> list[pathlib.Path]:
    """All files into a fresh folder beside ``out``, then moved into place.

    A new ``out`` is the renamed folder itself; into an existing ``out`` each file is moved
    with an atomic replace (other files there are left alone).
    """
    parent = out.absolute().parent
    try:
        tmp = pathlib.Path(tempfile.mkdtemp(prefix=f".{out.name}.", suffix=".partial",
                                            dir=parent))
    except OSError as e:
        raise OutputError(f"--out: cannot create a folder in {parent} ({e})") from None
    try:
        with ui.progress("writing TSV files"):
            files = write_tsv(report, tmp)
        if plot:
            from .plots import write_plots
            with ui.progress("drawing pictures"):
                pictures, notes = write_plots(report, tmp)
            files += pictures
            for n in notes:
                ui.note(n)
        if not out.exists():
            # mkdtemp made the folder private; the report's folder gets the usual mode
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(tmp, 0o777 & ~mask)
            os.rename(tmp, out)
        else:
            for f in files:
                os.replace(f, out / f.name)
            tmp.rmdir()
    except OSError as e:
        shutil.rmtree(tmp, ignore_errors=True)
        raise OutputError(f"--out: cannot write {out} ({e})") from None
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise
    return [out / f.name for f in files]


def _report(args: argparse.Namespace) -> int:
    ui = _Ui(args.quiet)
    builtin = args.input is None
    if not builtin and any(v is not None for v in (args.cells, args.genes, args.clusters)):
        print("corvane report: error: --cells, --genes and --clusters size the built-in "
              "dataset; they cannot be used with INPUT", file=sys.stderr)
        return 2
    if args.plot and not args.out:
        print("corvane report: error: --plot writes its pictures into --out DIR; give --out",
              file=sys.stderr)
        return 2
    if args.compare and args.compare[0] == args.compare[1]:
        print("corvane report: error: --compare needs two different groups", file=sys.stderr)
        return 2
    out = pathlib.Path(args.out) if args.out else None
    if args.plot:
        from .plots import require_matplotlib
        require_matplotlib()
    if out is not None:
        _check_out(out)

    def load() -> Dataset:
        if builtin:
            if args.layer is not None or args.raw:
                raise UnknownKeyError(f"{'--layer' if args.layer is not None else '--raw'}: "
                                      f"the built-in dataset has a single matrix")
            from .datasets import synthetic
            return synthetic(args.cells or 3000, args.genes or 2000,
                             n_clusters=args.clusters or 6, seed=args.seed)
        return read(args.input, layer=args.layer, use_raw=args.raw)

    options = Options(groups=args.groups, embedding=args.embedding, lognorm=args.lognorm,
                      threads=args.threads, top=args.top, seed=args.seed,
                      subsample=args.subsample,
                      compare=tuple(args.compare) if args.compare else None)
    report = run(load, options, ui.progress)
    ui.line(header(report))
    ui.line("")
    for t in tables(report):
        ui.table(t)
    for n in report.notes:
        ui.note(n)
    if out is not None:
        written = _write_out(report, out, args.plot, ui)
        ui.line(f"wrote {len(written)} files to {out}: "
                + ", ".join(f.name for f in written))
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit code (see ``EXIT_CODES``)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # --help, --version and usage errors
        return e.code if isinstance(e.code, int) else (0 if e.code is None else 2)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        return _report(args)
    except ReportError as e:
        print(f"corvane report: error: {e}", file=sys.stderr)
        return e.exit_code
    except KeyboardInterrupt:
        print("corvane report: interrupted", file=sys.stderr)
        return 130
    except Exception:
        traceback.print_exc()
        print("corvane report: internal error (exit code 1); please report the traceback "
              "above", file=sys.stderr)
        return 1
