"""How much memory the report may use, and whether an ``.h5ad`` matrix is streamed from disk.

An in-memory run holds the matrix as loaded, and for a moment the arrays as read beside their
compact form, plus the interpreter and libraries: about twice the matrix's stored bytes plus
half a gigabyte (:func:`in_memory_need`); a matrix stored by gene is also turned cell-major
once, with int64 indices, which takes 1.5 times its bytes more. It streams (two passes over
the file in row chunks) when that exceeds three quarters of what this process can get
(:func:`available`): the memory the system reports as available, a cgroup's limit less its
usage, and an address-space limit (``ulimit -v``) less the address space already mapped,
whichever is least. A
``--memory-limit`` stands in for the probe.
"""

from __future__ import annotations

import os
import re
import resource
from typing import NamedTuple

__all__ = ["Available", "available", "in_memory_need", "parse_size", "size_text",
           "should_stream", "chunk_budget"]

# The interpreter, NumPy/SciPy/pandas/anndata and the report's own outputs.
BASE_BYTES = 512 * 2**20
# The part of what is available an in-memory run may plan to fill.
COMFORT = 0.75


class Available(NamedTuple):
    """Bytes this process can use and what bounds them (for the report's note)."""

    nbytes: int
    what: str


def _meminfo() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _physical() -> int | None:
    try:
        return int(os.sysconf("SC_PHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
    except (ValueError, OSError, AttributeError):
        return None


def _read_int(path: str) -> int | None:
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None  # "max": no limit


def _cgroup() -> int | None:
    """The cgroup's memory limit less its usage (v2, else v1), or None without a limit."""
    for limit, usage in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                         ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                          "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        cap = _read_int(limit)
        # v1 reports "no limit" as a huge number near 2**63
        if cap is not None and cap < 2**60:
            return max(cap - (_read_int(usage) or 0), 0)
    return None


def _address_space() -> int | None:
    """RLIMIT_AS less the address space this process already maps, or None without a limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    mapped = 0
    try:
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        pass
    return max(soft - mapped, 0)


def available() -> Available:
    """What this process can get: the least of available memory, the cgroup's room and the
    address-space room."""
    found = [(n, what) for n, what in ((_meminfo() or _physical(), "available memory"),
                                       (_cgroup(), "the cgroup's memory limit"),
                                       (_address_space(), "the address-space limit (ulimit -v)"))
             if n is not None]
    if not found:
        return Available(2**63, "no known limit")
    return Available(*min(found))


def in_memory_need(matrix_bytes: int, by_gene: bool = False) -> int:
    """Bytes an in-memory report on a matrix of ``matrix_bytes`` stored bytes plans for."""
    return int((3.5 if by_gene else 2) * matrix_bytes) + BASE_BYTES


def should_stream(matrix_bytes: int, room: Available, by_gene: bool = False) -> bool:
    return in_memory_need(matrix_bytes, by_gene) > COMFORT * room.nbytes


def chunk_budget(room: Available, default: int) -> int:
    """Bytes of stored arrays per chunk: the library's default, less when the room is small
    (a chunk and the report's temporaries stay within a quarter of what is left after the
    interpreter), but at least 1 MiB."""
    return max(min(default, (room.nbytes - BASE_BYTES) // 4), 2**20)


_UNITS = {"": 1, "B": 1, "K": 2**10, "KB": 10**3, "KIB": 2**10, "M": 2**20, "MB": 10**6,
          "MIB": 2**20, "G": 2**30, "GB": 10**9, "GIB": 2**30, "T": 2**40, "TB": 10**12,
          "TIB": 2**40}


def parse_size(text: str) -> int:
    """``1500000000``, ``1.5G``, ``800M``, ``2GiB``, ``2GB`` as bytes (K/M/G are powers of 1024,
    KB/MB/GB of 1000); ValueError otherwise."""
    m = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([A-Za-z]*)\s*", text)
    if m is None or m.group(2).upper() not in _UNITS:
        raise ValueError(f"expected a size such as 1500M or 2G, got {text!r}")
    return int(float(m.group(1)) * _UNITS[m.group(2).upper()])


def size_text(n: float) -> str:
    """Bytes as a short text: 812 MB, 3.04 GB."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.3g} {unit}"
    return f"{int(n)} B"
