"""The report's errors and the one table of exit codes.

Readers and the pipeline raise a :class:`ReportError` subclass with a plain message; an error
about a value the user chose names that choice in ``option`` (``"groups"``, ``"layer"``, ...),
and the command line prefixes the matching flag. ``EXIT_CODES`` is the only list of exit
codes: ``--help`` prints it and the table in docs/report.md is checked against it.
"""

from __future__ import annotations

__all__ = [
    "EXIT_CODES",
    "ReportError",
    "UsageError",
    "InputError",
    "UnknownKeyError",
    "EmptyMatrixError",
    "MissingDependencyError",
    "OutputError",
    "exit_code_table",
]

OK, INTERNAL, USAGE, INPUT, UNKNOWN_KEY, EMPTY, MISSING_DEPENDENCY, OUTPUT = range(8)
INTERRUPTED, PIPE_CLOSED, TERMINATED = 130, 141, 143

EXIT_CODES: dict[int, str] = {
    OK: "success",
    INTERNAL: "an unexpected internal error (the traceback is printed; please report it)",
    USAGE: "wrong command-line usage (unknown option, a value out of range, --plot without "
           "--out, --cells with INPUT, ...)",
    INPUT: "the input is missing, of an unknown kind, damaged or cannot be read (also a "
           "groups file that is not UTF-8 text)",
    UNKNOWN_KEY: "an unknown obs column, obsm key, layer or group label (or an unusable one, "
                 "such as a column of real numbers for --groups)",
    EMPTY: "the matrix has no cells or no genes",
    MISSING_DEPENDENCY: "an optional package is missing (anndata for .h5ad, matplotlib for "
                        "--plot)",
    OUTPUT: "the output cannot be written (--out DIR, a directory in the way of a report "
            "file, or standard output such as a full disk)",
    INTERRUPTED: "interrupted (Ctrl-C); --out DIR is left as it was",
    PIPE_CLOSED: "standard output was closed early (by head in a pipeline, say); the --out "
                 "files are written",
    TERMINATED: "terminated (SIGTERM); --out DIR is left as it was",
}


def exit_code_table() -> list[tuple[int, str]]:
    """(code, meaning) rows, in code order."""
    return sorted(EXIT_CODES.items())


class ReportError(Exception):
    """A problem the user can fix; ``exit_code`` is what the command returns.

    ``option`` names the request the message is about (``"groups"`` for ``--groups``), or
    is None when the message stands on its own.
    """

    exit_code = INTERNAL

    def __init__(self, message: str, *, option: str | None = None):
        super().__init__(message)
        self.option = option


class UsageError(ReportError):
    exit_code = USAGE


class InputError(ReportError):
    exit_code = INPUT


class UnknownKeyError(ReportError):
    exit_code = UNKNOWN_KEY


class EmptyMatrixError(ReportError):
    exit_code = EMPTY


class MissingDependencyError(ReportError):
    exit_code = MISSING_DEPENDENCY


class OutputError(ReportError):
    exit_code = OUTPUT
