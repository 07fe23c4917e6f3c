"""Cell-major (CSR) kernels of corvane, a count sampler, Wilcoxon rank sums, the fitted trend."""

import typing

import numpy
import numpy.typing

def csr_mean_var(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    lognorm: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """Per-gene (mean, var, nnz) of a canonical CSR matrix, as col_mean_var on its CSC form."""

def csr_gene_sums(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    sums: object,
    nnz: object,
    lognorm: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> None:
    """Pass 1 over a chunk of rows: adds to per-gene sums (float64) and nnz (int64) in place."""

def csr_gene_sq_dev(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    mean: numpy.ndarray,
    sq_dev: object,
    lognorm: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> None:
    """Pass 2 over a chunk of rows: adds squared deviations from mean to sq_dev in place."""

def csr_row_scan(
    data: numpy.ndarray,
    indptr: numpy.ndarray,
    sums: object,
    detected: object,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """Each row's sum (float64) and non-zero count (int64) written into sums and detected;
    returns (min, max, any_nan, any_inf, whole, count) of the values read."""

def csr_sum_by_group(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    group_of_cell: numpy.ndarray,
    ngroups: typing.SupportsInt | typing.SupportsIndex,
    lognorm: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
    out: object = None,
) -> tuple:
    """Per-group (sum, sumsq, count), as col_sum_by_group on the CSC form; adds into out."""

def finish_mean(
    sums: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float64]:
    """Per-gene mean sums / nrows, as every mean kernel finishes it."""

def finish_var(
    mean: numpy.ndarray,
    nnz: numpy.ndarray,
    sq_dev: numpy.ndarray,
    nrows: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float64]:
    """Per-gene sample variance from mean, nnz and sq_dev; 0.0 when nrows <= 1."""

def first_noncanonical(
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    bound: typing.SupportsInt | typing.SupportsIndex,
) -> int:
    """First position of a minor index outside [0, bound) or out of order in its slot, or -1."""

def negative_binomial_counts(
    p0: numpy.ndarray,
    q: numpy.ndarray,
    theta: numpy.ndarray,
    kind_of_cell: numpy.ndarray,
    seed: typing.SupportsInt | typing.SupportsIndex = 0,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """Negative-binomial counts as CSR arrays (data, indices, indptr), one uniform per entry."""

def overdispersion_trend(
    mean: numpy.ndarray,
    var: numpy.ndarray,
    nobs: numpy.ndarray,
) -> tuple:
    """Overdispersion (scores, trend): _accel.overdispersion's scores and the fitted trend."""

def threads_that_fit() -> int:
    """Most threads a team can have now under the address-space limit; 2**31 - 1 without one."""

def wilcoxon_rank_sums(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ncells: typing.SupportsInt | typing.SupportsIndex,
    group_of_cell: numpy.ndarray,
    ngroups: typing.SupportsInt | typing.SupportsIndex,
    reference: typing.SupportsInt | typing.SupportsIndex = -1,
    group_sums: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """Wilcoxon rank sums (rank_sum, tie_sum) per group and gene of a canonical CSC matrix."""

def wilcoxon_rank_sums_csr(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    group_of_cell: numpy.ndarray,
    ngroups: typing.SupportsInt | typing.SupportsIndex,
    reference: typing.SupportsInt | typing.SupportsIndex = -1,
    group_sums: bool = False,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """wilcoxon_rank_sums of a canonical CSR matrix, bit for bit, without a transposed copy."""

def csr_clipped_sums(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    ngenes: typing.SupportsInt | typing.SupportsIndex,
    clip: numpy.ndarray,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple:
    """Per-gene sum and sum of squares of min(x, clip[gene]) of a canonical CSR matrix."""

def log1p(
    values: numpy.ndarray,
    out: object = None,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> numpy.ndarray:
    """The C library's log1p of every value, into out (may be values) or a new array."""

def csr_dense_rows(
    data: numpy.ndarray,
    indices: numpy.ndarray,
    indptr: numpy.ndarray,
    position: numpy.ndarray,
    out: object,
    lognorm: bool = False,
    scale: object = None,
    n_threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> numpy.ndarray:
    """CSR rows as a dense float64 block of the columns position maps genes to, into out."""
