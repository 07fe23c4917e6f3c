"""The annotations sidecar: the user's labels, one TSV file beside the input.

The file has a header line ``cell<TAB>column<TAB>...`` and one line per cell that has at
least one label, keyed by the cell's name (``obs_names``); an empty field means no label.
It is rewritten whole after every change, into a temporary file in the same folder that is
then renamed over the old one, so a crash leaves either the old file or the new one. Lines
for cells the data do not have (a file written for another version of the input) are kept
and written back unchanged. The input itself is never touched.
"""

from __future__ import annotations

import csv
import io
import os
import pathlib
import threading
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
import pandas as pd

from corvane.view._files import replaced_whole

if TYPE_CHECKING:
    from .data import Column

__all__ = ["Sidecar", "default_path", "KEY"]

KEY = "cell"


def default_path(input_path: str | os.PathLike[str] | None) -> pathlib.Path:
    """``INPUT.annotations.tsv`` beside the input (a folder's sibling for a 10x folder); for
    the built-in dataset, ``corvane-builtin.annotations.tsv`` in the current folder."""
    if input_path is None:
        return pathlib.Path("corvane-builtin.annotations.tsv")
    p = pathlib.Path(input_path)
    return p.parent / f"{p.name}.annotations.tsv"


class Sidecar:
    """Reads and writes the annotation columns of the cells named ``cell_names``."""

    def __init__(self, path: str | os.PathLike[str], cell_names: pd.Index[str]):
        self.path = pathlib.Path(path)
        self.cell_names = cell_names
        self.unique = bool(cell_names.is_unique)
        self._foreign: pd.DataFrame | None = None  # lines of cells the data lack
        self._write_lock = threading.Lock()
        self.notes: list[str] = []

    def load(self) -> dict[str, tuple[list[str], npt.NDArray[np.intp]]]:
        """The file's columns as (levels, codes in load order, -1 = no label); nothing when
        the file does not exist yet."""
        if not self.path.exists():
            return {}
        if not self.unique:
            self.notes.append(f"the cell names are not unique, so the annotations in "
                              f"{self.path} cannot be matched to cells: not loaded")
            return {}
        try:
            frame = pd.read_csv(self.path, sep="\t", dtype=str, keep_default_na=False,
                                quoting=csv.QUOTE_NONE, index_col=0, encoding="utf-8")
        except (OSError, ValueError, UnicodeDecodeError, pd.errors.ParserError) as e:
            raise OSError(f"{self.path}: cannot read the annotations ({e})") from None
        frame.index = frame.index.astype(str)
        frame = frame[~frame.index.duplicated(keep="last")]
        where = self.cell_names.get_indexer(frame.index)
        known = where >= 0
        if not known.all():
            self._foreign = frame[~known]
            k = int((~known).sum())
            self.notes.append(f"{self.path}: {k} line{'s' if k != 1 else ''} name cells this "
                              f"input lacks; kept in the file as they are")
        out: dict[str, tuple[list[str], npt.NDArray[np.intp]]] = {}
        for name in frame.columns:
            values = frame[name].to_numpy()[known]
            codes = np.full(len(self.cell_names), -1, np.intp)
            labelled = values != ""
            levels = sorted(set(values[labelled].tolist()))
            lookup = {v: k for k, v in enumerate(levels)}
            codes[where[known][labelled]] = [lookup[v] for v in values[labelled]]
            out[str(name)] = (levels, codes)
        return out

    def text(self, columns: list[Column], cell_at: npt.NDArray[np.int64]) -> str:
        """The file's content for these annotation columns (codes in display order)."""
        n = len(self.cell_names)
        labels = {}
        any_label = np.zeros(n, bool)
        for col in columns:
            codes = np.empty(n, np.int64)
            codes[cell_at] = col.codes  # back to load order
            has = codes != col.missing
            any_label |= has
            names = np.asarray(col.levels + [""], dtype=object)
            labels[col.name] = names[np.where(has, codes, len(col.levels))]
        rows = np.flatnonzero(any_label)
        frame = pd.DataFrame({k: v[rows] for k, v in labels.items()},
                             index=pd.Index(self.cell_names[rows].astype(str), name=KEY))
        if self._foreign is not None:
            extra = self._foreign.reindex(columns=frame.columns, fill_value="")
            extra.index.name = KEY
            frame = pd.concat([frame, extra])
        buf = io.StringIO()
        frame.to_csv(buf, sep="\t", quoting=csv.QUOTE_NONE, lineterminator="\n")
        return buf.getvalue()

    def save(self, columns: list[Column], cell_at: npt.NDArray[np.int64]) -> None:
        """Write the file atomically (temporary file in the same folder, then a rename)."""
        if not self.unique:
            raise OSError("the cell names are not unique, so annotations cannot be saved "
                          "by name")
        content = self.text(columns, cell_at)
        with self._write_lock, replaced_whole(self.path) as tmp:
            with open(tmp, "w", encoding="utf-8", newline="") as f:
                f.write(content)
