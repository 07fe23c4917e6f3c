"""Sphinx configuration of corvane's documentation.

Build: ``pip install ".[docs]"`` into an environment where corvane is installed (autodoc
imports the compiled modules), then
``sphinx-build -W --keep-going -b html docs docs/_build/html``.
"""

from __future__ import annotations

import importlib
import re
from typing import Any

import corvane

project = "corvane"
author = "the corvane developers"
copyright = "the corvane developers"
version = release = corvane.__version__

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]

# The docstrings are NumPy style. numpydoc lists a class's Attributes section as a table of
# its fields rather than as separate entries, so named tuples are not described twice.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autosummary_generate = False
add_module_names = False

# `## Heading` anchors can be linked as page.md#heading from other pages.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# The examples show shell commands and Python; a block that does not parse is shown plain.
highlight_language = "default"

html_theme = "furo"
html_title = f"corvane {release}"
html_static_path: list[str] = []


def _skip_field_aliases(app: object, what: str, name: str, obj: object, skip: bool,
                        options: object) -> bool | None:
    # A named tuple's fields are documented by its Attributes section; the generated
    # "Alias for field number N" entries say nothing more.
    doc = getattr(obj, "__doc__", None) or ""
    if what == "class" and doc.startswith("Alias for field number"):
        return True
    return None


def _list_public_names(app: object, docname: str, source: list[str]) -> None:
    # "@all@ MODULE" in a page becomes the module's public functions and classes, one per line,
    # so a summary table lists all of them without a list kept by hand (constants such as
    # MAX_THREADS carry their type's docstring, which says nothing here).
    def names(match: re.Match[str]) -> str:
        module = importlib.import_module(match["module"])
        return "\n".join(match["indent"] + name for name in module.__all__
                         if callable(getattr(module, name)))

    source[0] = re.sub(r"^(?P<indent> *)@all@ (?P<module>[\w.]+)$", names, source[0], flags=re.M)


def setup(app: Any) -> None:
    app.connect("autodoc-skip-member", _skip_field_aliases)
    app.connect("source-read", _list_public_names)
