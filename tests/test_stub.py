"""The installed type stub describes exactly the built module."""

from __future__ import annotations

import ast
import pathlib

import pytest

import _accel

# A stub-only package beside the module, where type checkers look for a top-level extension.
STUB = pathlib.Path(_accel.__file__).with_name("_accel-stubs") / "__init__.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def render(fn: ast.FunctionDef) -> str:
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
    parts = []
    for a, d in zip(args, defaults):
        text = f"{a.arg}: {ast.unparse(a.annotation)}"
        if d is not None:
            text += f" = {ast.unparse(d)}"
        parts.append(text)
    return f"{fn.name}({', '.join(parts)}) -> {ast.unparse(fn.returns)}"


def test_stub_is_installed_beside_the_module():
    assert STUB.is_file()


def test_stub_lists_every_public_name():
    public = {k for k in vars(_accel) if not k.startswith("_")}
    tree = ast.parse(STUB.read_text())
    declared = set(stub_functions()) | {
        n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)
    }
    assert declared == public


@pytest.mark.parametrize("name", sorted(k for k in vars(_accel) if callable(getattr(_accel, k)) and not k.startswith("_")))
def test_stub_signature_matches_docstring(name):
    assert render(stub_functions()[name]) + "\n" == getattr(_accel, name).__doc__
