"""corvane: fast, deterministic kernels for single-cell expression matrices."""

from __future__ import annotations

__version__ = "0.1.0"
