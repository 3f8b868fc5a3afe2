"""Quorvane: score samples under a mixture of elliptical units, mixed in 100-bit precision.

    quorvane.score(X, weights, means, covariances, inverse_covariances)
    quorvane.EllipticalMixture(n_groups, units=(0, 9)).fit(X)    # a scikit-learn estimator
    quorvane.EllipticalMixture.from_parameters(weights, means, covariances)
    quorvane.EllipticalMixture.from_sklearn(gm)   # a fitted GaussianMixture
    quorvane.dask.score(...)   # a Dask array of samples, chunk by chunk on a cluster

The same core as the Octave module, with the same results bit for bit (on the same
LAPACK): X is (N, D) with one sample per row, the transpose of Octave's D x N.
quorvane.ConvergenceWarning and quorvane.NotFittedError are scikit-learn's classes when
scikit-learn is installed (looked up on first use; importing quorvane never imports it).
"""
from importlib import metadata

from . import estimator as _estimator
from ._scoring import OUTPUTS, QuorvaneError, Scores, score
from .estimator import EllipticalMixture

__version__ = metadata.version("quorvane")  # the repository's VERSION, through the installed metadata

__all__ = ["score", "Scores", "OUTPUTS", "QuorvaneError", "EllipticalMixture", "__version__"]


def __getattr__(name):
    if name in ("ConvergenceWarning", "NotFittedError"):
        return getattr(_estimator, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
