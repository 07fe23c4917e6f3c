"""Import, registration table, docstrings and argument dispatch of the extension module."""

from __future__ import annotations

import importlib
import inspect
import subprocess
import sys

import numpy as np
import pytest

import _accel

SIGNATURES = {
    "col_mean_var": "col_mean_var(data: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, n_threads: typing.SupportsInt | typing.SupportsIndex = 0, lognorm: bool = False) -> tuple",
    "csc_to_csr": "csc_to_csr(data: numpy.ndarray, indices: numpy.ndarray, indptr: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, ncols: typing.SupportsInt | typing.SupportsIndex) -> tuple",
    "col_sum_by_group": "col_sum_by_group(data: numpy.ndarray, indptr: numpy.ndarray, indices: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, ncols: typing.SupportsInt | typing.SupportsIndex, group_of_cell: numpy.ndarray, ngroups: typing.SupportsInt | typing.SupportsIndex, lognorm: bool = False, n_threads: typing.SupportsInt | typing.SupportsIndex = 0) -> tuple",
    "subsample_de_rank": "subsample_de_rank(data: numpy.ndarray, indptr: numpy.ndarray, indices: numpy.ndarray, nrows: typing.SupportsInt | typing.SupportsIndex, ngenes: typing.SupportsInt | typing.SupportsIndex, membership: numpy.ndarray, lognorm: bool = True) -> tuple",
    "markers_one_vs_rest": "markers_one_vs_rest(S: numpy.ndarray, NE: numpy.ndarray, nper: numpy.ndarray, ncells: typing.SupportsInt | typing.SupportsIndex) -> tuple",
    "overdispersion": "overdispersion(mean: numpy.ndarray, var: numpy.ndarray, nobs: numpy.ndarray) -> numpy.typing.NDArray[numpy.float64]",
    "viewer_cell_order": "viewer_cell_order(primary_code: numpy.ndarray, emb: object = None, grid: typing.SupportsInt | typing.SupportsIndex = 1024) -> numpy.typing.NDArray[numpy.int64]",
    "max_threads": "max_threads() -> int",
}


def test_module_attributes():
    assert _accel.__doc__ == "corvane compute kernels (OpenMP) for the vessik Python package"
    assert _accel.openmp is True
    n = _accel.max_threads()
    assert type(n) is int and n > 0


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_docstring_is_the_signature_line(name):
    assert getattr(_accel, name).__doc__ == SIGNATURES[name] + "\n"


def test_registration_order():
    # Functions appear in the module dict in registration order.
    names = [k for k, v in vars(_accel).items() if callable(v) and not k.startswith("_")]
    assert names == list(SIGNATURES)


def test_reimport_returns_working_module():
    del sys.modules["_accel"]
    again = importlib.import_module("_accel")
    mean, _, _ = again.col_mean_var(np.array([2.0]), np.array([0, 1]), 2)
    assert mean.tolist() == [1.0]
    importlib.reload(again)
    assert again.openmp is True


def test_only_the_entry_point_is_exported():
    path = _accel.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__accel"]


def test_numpy_not_loaded_by_import():
    code = "import sys, _accel; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


D = np.array([1.0, 3.0])
P = np.array([0, 2])


@pytest.mark.parametrize(
    "call",
    [
        lambda: _accel.col_mean_var([1.0, 3.0], P, 4),  # list where an array is expected
        lambda: _accel.col_mean_var(D, None, 4),
        lambda: _accel.col_mean_var(D, P, 4.0),  # float for an int64
        lambda: _accel.col_mean_var(D, P, 4, n_threads=2**31),  # out of int32 range
        lambda: _accel.col_mean_var(D, P, 2**63),  # out of int64 range
        lambda: _accel.col_mean_var(D, P, 4, lognorm="yes"),  # str is no bool
        lambda: _accel.col_mean_var(D, P),  # missing argument
        lambda: _accel.col_mean_var(D, P, 4, nthreads=2),  # unknown keyword
        lambda: _accel.max_threads(1),
    ],
)
def test_dispatch_refuses_wrong_kinds_with_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_dispatch_error_names_the_signature():
    with pytest.raises(TypeError, match=r"col_mean_var\(\): incompatible function arguments"):
        _accel.col_mean_var([1.0], P, 4)


@pytest.mark.parametrize(
    "kwargs, lognorm",
    [({}, False), ({"lognorm": None}, False), ({"lognorm": 1}, True), ({"lognorm": np.bool_(True)}, True)],
)
def test_scalar_conversions(kwargs, lognorm):
    got = _accel.col_mean_var(D, P, np.int64(4), **kwargs)
    want = _accel.col_mean_var(D, P, 4, 0, lognorm)
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_keyword_calls():
    got = _accel.col_mean_var(data=D, indptr=P, nrows=4, n_threads=1, lognorm=False)
    assert got[1].tolist() == [2.0]


def test_signatures_visible_to_inspect_help():
    assert "n_threads: typing.SupportsInt | typing.SupportsIndex = 0" in inspect.getdoc(_accel.col_mean_var)


def _other_interpreters():
    import glob
    import os

    found = []
    for path in sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python"))):
        version = path.split("/versions/")[1].split("/")[0]
        if not version.startswith("3.12") and version.count(".") == 2:
            found.append(path)
    return found


@pytest.mark.skipif(not _other_interpreters(), reason="no other Python interpreter to try")
def test_other_python_versions_refuse_to_load():
    code = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        f"l = m.ExtensionFileLoader('_accel', {_accel.__file__!r})\n"
        f"s = u.spec_from_file_location('_accel', {_accel.__file__!r}, loader=l)\n"
        "try:\n    u.module_from_spec(s)\nexcept ImportError as e:\n    print('ImportError:', e)\n"
    )
    for python in _other_interpreters():
        out = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=60)
        assert out.stdout.startswith("ImportError:"), (python, out.stdout, out.stderr)
        if "Python version mismatch" in out.stdout:
            assert "module was compiled for Python 3.12, but the interpreter version is incompatible" in out.stdout
