"""What kind of values a matrix holds, and whether a function takes log1p of them.

One rule for the whole API. Summaries of the values (``gene_stats``, ``group_stats``,
``get.aggregate``, ``corvane.dask``) take them as they are unless ``lognorm=True``. Functions
that compare expression levels (markers, comparisons, variable genes, ``tl.rank_genes_groups``)
need them on a log scale, so with ``lognorm=None`` they look at the values first:

* non-negative integers are counts: ``log1p`` is applied;
* other non-negative values are taken to be log-normalised already: used as they are;
* negative values are scaled (centred) data, which carry no expression level: refused with a
  message that says what to pass instead.

An explicit ``lognorm=True`` or ``False`` always wins.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp

from ._inputs import Resolved, check_flag, is_dask, is_on_disk

__all__ = ["instead_of_scaled", "lognorm_for_levels", "value_kind"]

ValueKind = Literal["counts", "scaled", "other"]

# Values looked at per piece: the tests' temporaries stay under a megabyte whatever the matrix;
# a matrix on disk is read in larger pieces, as each read has its own cost.
_PIECE, _DISK_PIECE = 1 << 16, 1 << 22


def _pieces(M: object) -> tuple[np.dtype[Any], Iterator[np.ndarray[Any, Any]]] | None:
    """The stored values of M, piece after piece, without copying those in memory (None for
    a type read elsewhere). A matrix that a backed AnnData leaves on disk is read once."""
    data: Any
    if is_on_disk(M):
        group: Any = getattr(M, "group", None)
        ds: Any = group["data"] if group is not None else M
        per_entry = int(np.prod(ds.shape[1:])) if len(ds.shape) > 1 else 1
        step = max(1, _DISK_PIECE // max(per_entry, 1))
        return ds.dtype, (np.asarray(ds[p:p + step]).reshape(-1)
                          for p in range(0, int(ds.shape[0]), step))
    if sp.issparse(M):
        data = getattr(M, "data", None)
        if not isinstance(data, np.ndarray):
            return None
    elif isinstance(M, np.ndarray):
        data = M.reshape(-1) if M.flags.c_contiguous or M.flags.f_contiguous else M.ravel()
    else:
        return None
    return data.dtype, (data[p:p + _PIECE] for p in range(0, data.size, _PIECE))


def value_kind(M: object) -> ValueKind:
    """``"counts"`` (non-negative integers), ``"scaled"`` (some value below zero) or
    ``"other"`` (non-negative, not all integers; NaN or infinity anywhere; nothing stored;
    also any matrix type not read here).

    Every stored value is read, once, a piece at a time (no copy of a matrix in memory; a
    matrix on disk is read up front), so the answer for the same values is the same wherever
    they are.
    """
    if is_dask(M):
        return _dask_kind(M)
    found = _pieces(M)
    if found is None:
        return "other"
    dtype, pieces = found
    kind = dtype.kind
    if kind not in "iubf":
        return "other"
    seen = negative = False
    whole = True
    for piece in pieces:
        if piece.size == 0:
            continue
        seen = True
        if kind in "bu":
            break
        low = piece.min()
        if np.isnan(low):
            return "other"
        negative = negative or bool(low < 0)
        if kind == "f" and whole:
            whole = bool(np.all(np.isfinite(piece))) and bool(np.all(np.floor(piece) == piece))
    if not seen:
        return "other"
    if negative:
        return "scaled"
    return "counts" if whole else "other"


def _dask_kind(M: Any) -> ValueKind:
    """value_kind over the chunks of a dask array (one pass; chunks without values abstain)."""
    import dask.base
    from dask.delayed import delayed as _delayed

    compute: Any = dask.base.compute
    delayed: Any = _delayed

    def kind(block: object) -> ValueKind | None:
        found = _pieces(block)
        empty = found is None or all(piece.size == 0 for piece in found[1])
        return None if empty else value_kind(block)

    kinds = [k for k in compute(*[delayed(kind)(b) for b in M.to_delayed().ravel()])
             if k is not None]
    if "scaled" in kinds:
        return "scaled"
    return "counts" if kinds and all(k == "counts" for k in kinds) else "other"


def lognorm_for_levels(lognorm: object, M: object, function: str, instead: str) -> bool:
    """The lognorm of a function that compares expression levels (see the module's rule).

    ``instead`` says what the caller can pass in place of scaled data, for the message.
    """
    if lognorm is not None:
        return check_flag(lognorm, "lognorm")
    kind = value_kind(M)
    if kind == "scaled":
        raise ValueError(
            f"{function}: X holds negative values, as scaled (centred) data do, and these carry "
            f"no expression level to compare. Pass {instead}, or lognorm=False to use the "
            f"values as they are")
    return kind == "counts"


def instead_of_scaled(r: Resolved) -> str:
    """What to pass in place of scaled data: the AnnData's own alternatives where it has them."""
    if r.adata is None:
        return "the counts or log-normalised values"
    options = []
    if r.adata.raw is not None:
        options.append("use_raw=True")
    options += [f"layer={name!r}" for name in r.adata.layers.keys()
                if isinstance(name, str)]
    if not options:
        return "an AnnData whose .raw or a layer holds counts or log-normalised values"
    return " or ".join(options) + " if that holds counts or log-normalised values"
