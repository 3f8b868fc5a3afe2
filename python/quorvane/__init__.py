"""Quorvane: score samples under a mixture of elliptical units, mixed in 100-bit precision.

    quorvane.score(X, weights, means, covariances, inverse_covariances)
    quorvane.EllipticalMixture(weights, means, covariances)
    quorvane.EllipticalMixture.from_sklearn(gm)   # a fitted GaussianMixture
    quorvane.dask.score(...)   # a Dask array of samples, chunk by chunk on a cluster

The same core as the Octave module, with the same results bit for bit (on the same
LAPACK): X is (N, D) with one sample per row, the transpose of Octave's D x N.
"""
from importlib import metadata

from ._scoring import OUTPUTS, QuorvaneError, Scores, score
from .estimator import EllipticalMixture

__version__ = metadata.version("quorvane")  # the repository's VERSION, through the installed metadata

__all__ = ["score", "Scores", "OUTPUTS", "QuorvaneError", "EllipticalMixture", "__version__"]
