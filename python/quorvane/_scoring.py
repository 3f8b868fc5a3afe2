"""In-process scoring: quorvane.score and the errors it raises.

The private extension quorvane._core does the work; these pure-Python wrappers are what
callers (and Dask, which pickles functions by reference) see.
"""
import numbers
from collections import namedtuple

import numpy as np

from . import _core

OUTPUTS = ("ll", "unit_post", "group_post", "maha")

Scores = namedtuple("Scores", ("nll",) + OUTPUTS)
Scores.__doc__ = """The results of one call (a field not asked for is None).

nll: the average negative log-likelihood, -sum(ll) / N, summed in sample order (NaN for
    N = 0).
ll: (N,) log-likelihoods.
unit_post: (N, c*s) unit posteriors; column u + g*c is unit u of group g.
group_post: (N, s) group posteriors, the sums of each group's unit posteriors.
maha: (N, s) squared Mahalanobis distances (x - mean) @ inverse_covariance @ (x - mean).
"""


class QuorvaneError(ValueError):
    """One of the module's five fixed refusals, with its exact text as the message.

    NumUnitsPerGroup below 1 or above 78, an overflow or domain error of the Laplace unit's
    Bessel function, or the eigen-solver failing on a covariance. `diagnostic` holds what
    the module shows about the failure (for the eigen-solver, the matrix it was left with;
    otherwise empty); it is never printed.
    """

    def __init__(self, message, diagnostic=""):
        super().__init__(message)
        self.message = message
        self.diagnostic = diagnostic


def _public_error(error):
    """The Python exception for a _core.CoreError(message, id, diagnostic)."""
    message, ident, diagnostic = error.args
    if not ident:
        return QuorvaneError(message, diagnostic)
    what = ident.partition(":")[2]
    if what in ("X", "fieldClass"):
        return TypeError(message)
    if what == "memory":
        return MemoryError(message)
    if what == "internal":
        return RuntimeError(message)
    return ValueError(message)


def describe(value):
    """What a refusal says it was given: "None", an array by its dtype, a class by its name,
    anything else by its type ("a dict", "an int"), as the extension names them."""
    if value is None:
        return "None"
    if isinstance(value, np.ndarray):
        return f"an array of dtype {value.dtype}"
    if isinstance(value, type):
        return f"the class {value.__name__}"
    name = type(value).__name__
    return ("an " if name[:1].lower() in "aeiou" else "a ") + name


def wanted(outputs):
    """The four flags of the outputs named in `outputs` (an iterable of OUTPUTS names)."""
    accepted = "outputs must be a sequence of names such as ('ll', 'maha')"
    if isinstance(outputs, str):
        raise TypeError(f"{accepted}, not a string")
    try:
        names = tuple(outputs)
    except TypeError:
        raise TypeError(f"{accepted}, not {describe(outputs)}") from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{accepted}, not a sequence holding {describe(name)}")
        if name not in OUTPUTS:
            raise ValueError(f"outputs: unknown name {name!r}; the outputs are {', '.join(OUTPUTS)}")
    return tuple(name in names for name in OUTPUTS)


def thread_count(threads, allow_none=True):
    """The thread count passed to the core: 0 for None (the module's rule), else 1 .. MAX_THREADS."""
    if threads is None and allow_none:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an integer or None, not {type(threads).__name__}")
    if not 1 <= threads <= _core.MAX_THREADS:
        raise ValueError(f"threads must be from 1 to {_core.MAX_THREADS}, not {threads}")
    return int(threads)


def score(X, weights, means, covariances, inverse_covariances, *, threads=None, outputs=OUTPUTS):
    """Scores samples under a mixture of elliptical units.

    X: (N, D) samples, one per row. A C-ordered float64 array is read where it stands;
        anything else is converted as numpy.ascontiguousarray(X, dtype=float64) would.
    weights: (c, s) weights; column g holds the c units of group g (c from 0 to 78; with
        c = 0 no unit is evaluated: every log-likelihood is -inf, every group posterior
        0, and the Mahalanobis distances are computed).
    means, covariances, inverse_covariances: sequences (lists, tuples, or arrays stacked
        along their first axis) with one entry per group: means (D,), covariances and
        inverses (D, D). The inverses are used exactly as given. A mean may also be
        (1, D) or (D, 1), and trailing axes of length 1 are ignored, as in Octave. Only
        the first s entries are read, and none when there is no sample.
    threads: None for the module's rule (every core, at most QUORVANE_NUM_THREADS if that
        is set, fewer for small calls), or a count from 1 to 1024. The results do not
        depend on it.
    outputs: the names of the per-sample results to return (default: all four); the
        others are None and no array is made for them. The log-likelihoods are always
        computed (the nll is their sum in sample order): when "ll" is not named they are
        written to N doubles of scratch, released before score() returns.

    Returns Scores(nll, ll, unit_post, group_post, maha), each (N, k) result C-ordered:
    the bits the Octave module returns for the transposed X and model, on the same LAPACK.

    Raises TypeError for an argument of the wrong class (complex, not numeric, not a
    sequence), ValueError naming the argument for a wrong shape or size, QuorvaneError for
    the module's fixed refusals, MemoryError when the results or working storage cannot
    be allocated. The GIL is released while the samples are scored; a KeyboardInterrupt
    (Ctrl-C, on the main thread) stops the call within about 10 ms, on any thread count.
    """
    return _score(X, weights, means, covariances, inverse_covariances, threads, outputs, None)


def _score(X, weights, means, covariances, inverse_covariances, threads, outputs, poll, without_zero_weights=False):
    """score() with `poll`: None, or a function the call invokes (with the GIL, about
    every 10 ms while it scores) that raises to stop the call; and without_zero_weights,
    which leaves out the units of weight 0 (their densities not formed, their products 0
    even where a density is infinite), as EllipticalMixture scores."""
    flags = wanted(outputs)
    count = thread_count(threads)
    try:
        result = _core.score(X, weights, means, covariances, inverse_covariances, count, *flags, poll,
                             without_zero_weights)
    except _core.CoreError as error:
        raise _public_error(error) from None
    return Scores(*result)


def check(X, weights, means, covariances, inverse_covariances):
    """Raises what score() would raise before scoring its first sample; X needs only
    .shape and .dtype (it is never read). Returns (c, s)."""
    try:
        return _core.check(X, weights, means, covariances, inverse_covariances)
    except _core.CoreError as error:
        raise _public_error(error) from None
