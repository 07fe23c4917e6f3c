"""``python -m corvane``: the command line, the same as the ``corvane`` script.

``python -m corvane report`` runs the report on the built-in dataset; ``--help`` lists the
options and exit codes (see :mod:`corvane.report.cli`).
"""

from __future__ import annotations

from .report.cli import main

__all__ = ["main"]

if __name__ == "__main__":
    raise SystemExit(main())
