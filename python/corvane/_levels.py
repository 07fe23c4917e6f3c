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

from typing import Any, Literal

import numpy as np
import scipy.sparse as sp

from ._inputs import Resolved, check_flag, is_dask

__all__ = ["instead_of_scaled", "lognorm_for_levels", "value_kind"]

ValueKind = Literal["counts", "scaled", "other"]

# Integrality is judged on an evenly spaced sample of the stored values: logged or corrected
# values are fractional almost everywhere, so a sample decides as well as a full pass would.
_SAMPLE = 1 << 16


def _disk_sample(M: object) -> np.ndarray[Any, Any] | None:
    """An evenly spaced sample of at most about 65 536 stored values of a matrix that a backed
    AnnData leaves on disk (None for a matrix in memory). Reading every value would cost a
    pass over the file, so on disk the sign, too, is judged on the sample."""
    from .stream import is_on_disk

    if not is_on_disk(M):
        return None
    group: Any = getattr(M, "group", None)
    ds: Any = group["data"] if group is not None else M
    if ds.shape[0] == 0:
        return np.empty(0)
    per_entry = int(np.prod(ds.shape[1:])) if len(ds.shape) > 1 else 1
    step = max(1, ds.shape[0] // max(1, _SAMPLE // max(per_entry, 1)))
    return np.asarray(ds[::step]).reshape(-1)


def _values_of(M: object) -> np.ndarray[Any, Any] | None:
    """The stored values of M without copying them (None for a type read elsewhere)."""
    sample = _disk_sample(M)
    if sample is not None:
        return sample
    if sp.issparse(M):
        data = getattr(M, "data", None)
        return data if isinstance(data, np.ndarray) else None
    if isinstance(M, np.ndarray):
        return M.reshape(-1) if M.flags.c_contiguous or M.flags.f_contiguous else M.ravel()
    return None


def value_kind(M: object) -> ValueKind:
    """``"counts"`` (non-negative integers), ``"scaled"`` (some value below zero) or
    ``"other"`` (non-negative, not all integers; also any matrix type not read here).

    The sign is taken from every stored value (one pass, no copy); integrality from an evenly
    spaced sample of at most 65 536 of them.
    """
    if is_dask(M):
        return _dask_kind(M)
    data = _values_of(M)
    if data is None or data.size == 0:
        return "other"
    kind = data.dtype.kind
    if kind in "bu":
        return "counts"
    if kind not in "if":
        return "other"
    low = data.min()
    if np.isnan(low):
        return "other"
    if low < 0:
        return "scaled"
    if kind == "i":
        return "counts"
    sample = data[:: max(1, data.size // _SAMPLE)]
    whole = bool(np.all(np.isfinite(sample))) and bool(np.all(np.floor(sample) == sample))
    return "counts" if whole else "other"


def _dask_kind(M: Any) -> ValueKind:
    """value_kind over the chunks of a dask array (one pass; chunks without values abstain)."""
    import dask.base
    from dask.delayed import delayed as _delayed

    compute: Any = dask.base.compute
    delayed: Any = _delayed

    def kind(block: object) -> ValueKind | None:
        data = _values_of(block)
        return None if data is None or data.size == 0 else value_kind(block)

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
