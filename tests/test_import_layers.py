"""The library's modules form floors: each imports only modules on lower floors, at the top of
the module. A function-body import between corvane's own modules hides a cycle, so it is
refused too, except where the imported module needs an optional dependency."""

from __future__ import annotations

import ast
import pathlib
from typing import NamedTuple

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "python" / "corvane"

# Lowest first. The native modules are the ground beneath every floor; corvane.dask sits on
# _compute and _results, below the public functions that hand dask arrays to it.
FLOORS: list[set[str]] = [
    {"_accel", "corvane._kernels", "corvane.typing"},
    {"corvane._inputs"},
    {"corvane._levels", "corvane._results"},
    {"corvane._compute", "corvane._pipeline"},
    {"corvane.stream", "corvane.dask"},
    {"corvane._api"},
    {"corvane.get", "corvane.pp", "corvane.tl"},
    {"corvane"},
]
FLOOR = {module: level for level, modules in enumerate(FLOORS) for module in modules}

# Imports inside functions that are allowed: these modules need an optional dependency
# (corvane.dask needs dask), so importing them at the top would make it a requirement.
OPTIONAL = {"corvane.dask"}


def _module_name(path: pathlib.Path, root: pathlib.Path = PACKAGE.parent) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


class Import(NamedTuple):
    module: str  # the corvane module imported from (or _accel)
    name: str | None  # the name imported from it (None for a module)
    where: str  # "top", "function" or "typing" (under `if TYPE_CHECKING:`)
    line: int


def _imports(path: pathlib.Path, root: pathlib.Path = PACKAGE.parent) -> list[Import]:
    """What one module imports from corvane (and _accel)."""
    name = _module_name(path, root)
    package = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
    found: list[Import] = []

    def targets(node: ast.Import | ast.ImportFrom) -> list[tuple[str, str | None]]:
        if isinstance(node, ast.Import):
            return [(a.name, None) for a in node.names]
        base = node.module or ""
        if node.level:
            base = ".".join(package[: len(package) - node.level + 1] + ([base] if base else []))
        # `from . import x` imports the module x; `from .m import f` imports f of m
        return [(f"{base}.{a.name}", None) if f"{base}.{a.name}" in FLOOR else (base, a.name)
                for a in node.names]

    def walk(node: ast.AST, where: str) -> None:
        for child in ast.iter_child_nodes(node):
            inner = where
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                inner = "function"
            elif isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                inner = "typing"
            if isinstance(child, (ast.Import, ast.ImportFrom)):
                found.extend(Import(t, n, where, child.lineno) for t, n in targets(child)
                             if t == "_accel" or t == "corvane" or t.startswith("corvane."))
            walk(child, inner)

    walk(ast.parse(path.read_text()), "top")
    return found


LIBRARY = sorted(p for p in PACKAGE.glob("*.py") if _module_name(p) != "corvane.__main__")


def test_every_library_module_has_a_floor():
    assert {_module_name(p) for p in LIBRARY} <= set(FLOOR)


@pytest.mark.parametrize("path", LIBRARY, ids=lambda p: p.stem)
def test_imports_only_go_down(path):
    me = _module_name(path)
    faults = []
    for target, _, where, line in _imports(path):
        if target not in FLOOR:
            faults.append(f"line {line}: imports {target}, which is not part of the library")
        elif where != "typing" and FLOOR[target] >= FLOOR[me] and me != "corvane":
            faults.append(f"line {line}: imports {target}, on floor {FLOOR[target]}, from "
                          f"floor {FLOOR[me]}")
        elif where == "function" and target not in OPTIONAL:
            faults.append(f"line {line}: imports {target} inside a function")
    assert not faults, f"{me}:\n" + "\n".join(faults)


BENCHMARKS = sorted((PACKAGE.parent.parent / "benchmarks").glob("*.py"))


@pytest.mark.parametrize("path", LIBRARY + BENCHMARKS, ids=lambda p: p.stem)
def test_no_private_names_of_other_modules(path):
    # A module uses another's public names, or the shared-internal ones (no underscore) of
    # the private modules; a name with an underscore is its own module's business.
    root = PACKAGE.parent if path.is_relative_to(PACKAGE) else path.parent
    me = _module_name(path, root)
    private = [f"line {i.line}: {i.name} of {i.module}" for i in _imports(path, root)
               if i.name is not None and i.name.startswith("_") and i.module != me
               and i.name != "__version__"]
    assert not private, f"{me}:\n" + "\n".join(private)


def test_the_checks_see_a_cycle_and_a_private_name(tmp_path):
    # the rules above, on modules that do what the old structure did
    fake = tmp_path / "corvane"
    fake.mkdir()
    (fake / "_inputs.py").write_text("def f():\n    from .stream import open_h5ad\n")
    (fake / "tl.py").write_text("from ._api import _names, gene_stats\n")
    assert _imports(fake / "_inputs.py", tmp_path) == [
        Import("corvane.stream", "open_h5ad", "function", 2)]
    assert _imports(fake / "tl.py", tmp_path) == [Import("corvane._api", "_names", "top", 1),
                                                  Import("corvane._api", "gene_stats", "top", 1)]
