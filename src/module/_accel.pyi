"""corvane compute kernels (OpenMP) for the vessik Python package"""

import typing

import numpy
import numpy.typing

openmp: bool

def col_mean_var(
    data: numpy.ndarray,
    indptr: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    lognorm: bool = False,
) -> tuple: ...
def csc_to_csr(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
    ncols: typing.SupportsInt | typing.SupportsIndex,
) -> tuple: ...
def col_sum_by_group(
    data: numpy.ndarray,
    indptr: numpy.ndarray,
    indices: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
    ncols: typing.SupportsInt | typing.SupportsIndex,
    group_of_cell: numpy.ndarray,
    ngroups: typing.SupportsInt | typing.SupportsIndex,
    lognorm: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple: ...
def subsample_de_rank(
    data: numpy.ndarray,
    indptr: numpy.ndarray,
    indices: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    membership: numpy.ndarray,
    lognorm: bool = True,
) -> tuple: ...
def markers_one_vs_rest(
    S: numpy.ndarray,
    NE: numpy.ndarray,
    nper: numpy.ndarray,
    ncells: typing.SupportsInt | typing.SupportsIndex,
) -> tuple: ...
def overdispersion(
    mean: numpy.ndarray, var: numpy.ndarray, nobs: numpy.ndarray
) -> numpy.typing.NDArray[numpy.float64]: ...
def viewer_cell_order(
    primary_code: numpy.ndarray,
    emb: object = None,
    grid: typing.SupportsInt | typing.SupportsIndex = 1024,
) -> numpy.typing.NDArray[numpy.int64]: ...
def max_threads() -> int: ...
