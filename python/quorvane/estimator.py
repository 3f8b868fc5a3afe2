"""EllipticalMixture: a mixture given by its parameters, used in scikit-learn's manner."""
import numpy as np

from ._scoring import check, describe, score, thread_count

_INT32_MAX = 2**31 - 1  # larger dimensions are refused by score() for their size

# How scikit-learn's GaussianMixture holds its covariances (and precisions), per
# covariance_type, for s components in D dimensions.
_SKLEARN_SHAPES = {"full": lambda s, D: (s, D, D), "tied": lambda s, D: (D, D),
                   "diag": lambda s, D: (s, D), "spherical": lambda s, D: (s,)}


def _fitted_array(gm, name):
    """A fitted attribute of gm as a new float64 array."""
    value = getattr(gm, name)
    try:
        array = np.asarray(value)
    except Exception:
        array = None
    if array is None or array.dtype.kind not in "biuf" or array.dtype.itemsize > 8:
        raise ValueError(f"gm.{name} must be an array of real numbers, not {describe(value)}")
    return array.astype(np.float64)


def _expanded(values, covariance_type, s, D):
    """scikit-learn's covariances or precisions of one covariance_type as s full D x D
    matrices."""
    if covariance_type == "full":
        return values
    if covariance_type == "tied":
        return np.repeat(values[None, :, :], s, axis=0)
    if covariance_type == "diag":
        return values[:, :, None] * np.eye(D)
    return values[:, None, None] * np.eye(D)


def _finite_samples(X):
    """X as the C-ordered float64 array score() reads when it is a 2-D array of real numbers,
    refused when a sample holds NaN or infinity; anything else unchanged, for score() to
    describe (or refuse for its size, before anything is converted)."""
    try:
        array = np.asarray(X)
    except Exception:
        return X
    kind = array.dtype.kind
    real = kind in "biu" or (kind == "f" and array.dtype.itemsize <= 8)
    if not real or array.ndim != 2 or array.size == 0 or max(array.shape) > _INT32_MAX:
        return X
    try:
        array = np.ascontiguousarray(array, dtype=np.float64)
    except (MemoryError, ValueError):
        return X
    if not (np.isfinite(array.min()) and np.isfinite(array.max())):
        i = int(np.flatnonzero(~np.isfinite(array).all(axis=1))[0])
        raise ValueError(f"X must hold finite values, but sample {i} (row {i} of X) holds NaN or infinity; "
                         "quorvane.score scores such samples (NaN in, NaN out)")
    return array


class EllipticalMixture:
    """A mixture of s groups of c elliptical units each, given by its parameters.

    weights (c, s), and one mean (D,), covariance (D, D) and, optionally, inverse
    covariance (D, D) per group, as quorvane.score takes them. Without
    inverse_covariances the inverses are numpy.linalg.inv of the covariances, computed
    anew by every call from the covariances as they are then (after an assignment or an
    edit in place too). threads is passed to quorvane.score. Nothing is fitted: every
    method scores X (n_samples, n_features) under the given parameters and raises what
    quorvane.score raises; they refuse samples holding NaN or infinity, as scikit-learn's
    estimators do (quorvane.score scores them).

    EllipticalMixture.from_parameters(weights, means, covariances, inverse_covariances)
    and EllipticalMixture.from_sklearn(gm) make one.
    """

    def __init__(self, weights, means, covariances, inverse_covariances=None, threads=None):
        self.weights = weights
        self.means = means
        self.covariances = covariances
        self.inverse_covariances = inverse_covariances
        self.threads = threads

    @classmethod
    def from_parameters(cls, weights, means, covariances, inverse_covariances=None):
        """The mixture of the given parameters, as quorvane.score takes them: weights
        (c, s), and per group a mean (D,), a covariance (D, D) and, optionally, its inverse
        (numpy.linalg.inv of the covariance when not given)."""
        return cls(weights, means, covariances, inverse_covariances)

    @classmethod
    def from_sklearn(cls, gm, *, threads=None):
        """The mixture of a fitted sklearn.mixture.GaussianMixture: one Gaussian unit per
        component (c = 1, s = n_components), its weights_ as the (1, s) weights, its
        means_, its covariances_ as full (s, D, D) matrices and its precisions_ as their
        inverses, whatever its covariance_type ('full', 'tied', 'diag', 'spherical').
        score_samples, predict_proba and predict then give what gm's methods give (up to
        rounding), also for samples far out in the tails. The arrays are copied: refitting
        gm later does not change the mixture. threads as in quorvane.score.

        Raises TypeError when gm is not a GaussianMixture, ValueError when it is not
        fitted or its fitted attributes do not fit its covariance_type.
        """
        accepted = "a fitted sklearn.mixture.GaussianMixture"
        try:
            from sklearn.mixture import GaussianMixture
        except ImportError:
            raise TypeError(f"gm must be {accepted} (scikit-learn is not installed), not {describe(gm)}") from None
        if not isinstance(gm, GaussianMixture):
            raise TypeError(f"gm must be {accepted}, not {describe(gm)}")
        thread_count(threads)
        fitted = ("weights_", "means_", "covariances_", "precisions_")
        if not all(hasattr(gm, name) for name in fitted):
            raise ValueError(f"gm must be {accepted}, but this GaussianMixture is not fitted (it has no "
                             f"{', '.join(fitted)}): call gm.fit(X) first")
        kind = gm.covariance_type
        if not isinstance(kind, str) or kind not in _SKLEARN_SHAPES:
            raise ValueError(f"gm.covariance_type must be one of {', '.join(map(repr, _SKLEARN_SHAPES))}, "
                             f"not {kind!r}")
        means = _fitted_array(gm, "means_")
        if means.ndim != 2:
            raise ValueError(f"gm.means_ must be an (n_components, n_features) array, not shape {means.shape}")
        s, D = means.shape
        weights = _fitted_array(gm, "weights_")
        if weights.shape != (s,):
            raise ValueError(f"gm.weights_ must have shape {(s,)} (one weight per component), not {weights.shape}")
        parameters = {}
        for name in ("covariances_", "precisions_"):
            values = _fitted_array(gm, name)
            expected = _SKLEARN_SHAPES[kind](s, D)
            if values.shape != expected:
                raise ValueError(f"gm.{name} must have shape {expected} for covariance_type {kind!r}, "
                                 f"not {values.shape}")
            parameters[name] = _expanded(values, kind, s, D)
        model = cls.from_parameters(weights[None, :], means, parameters["covariances_"], parameters["precisions_"])
        return model.set_params(threads=threads)

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params):
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError(f"invalid parameter {name!r} for EllipticalMixture")
            setattr(self, name, value)
        return self

    _PARAMS = ("weights", "means", "covariances", "inverse_covariances", "threads")

    def _score(self, X, *outputs):
        X = _finite_samples(X)
        inverses = self.inverse_covariances
        if inverses is None:
            inverses = self._inverses(X)
        return score(X, self.weights, self.means, self.covariances, inverses, threads=self.threads, outputs=outputs)

    def _inverses(self, X):
        """numpy.linalg.inv of the covariances that score() reads, as they are now, once
        they have passed its checks (made with the covariances standing in for their
        inverses, so that a malformed one is reported as score() reports it)."""
        covs = self.covariances
        try:
            X = np.asarray(X)
        except Exception:
            X = None
        if X is None or X.ndim != 2 or X.dtype.kind not in "biuf":
            return covs  # never read: score() refuses X first
        _, s = check(X, self.weights, self.means, covs, covs)
        if X.shape[0] == 0:
            return covs  # never read: without samples no group is
        D = X.shape[1]
        inverses = []
        for g in range(s):
            try:
                inverses.append(np.linalg.inv(np.asarray(covs[g], dtype=np.float64).reshape(D, D)))
            except np.linalg.LinAlgError as error:
                raise ValueError(f"covariances[{g}] cannot be inverted ({error}): give inverse_covariances") from None
        return inverses

    def score_samples(self, X):
        """(n_samples,) log-likelihood of each sample."""
        return self._score(X, "ll").ll

    def score(self, X, y=None):
        """The mean log-likelihood of the samples (the negated nll; NaN without samples)."""
        return -self._score(X).nll

    def predict_proba(self, X):
        """(n_samples, s) group posteriors."""
        return self._score(X, "group_post").group_post

    def predict(self, X):
        """(n_samples,) index of the group with the largest posterior (the first on ties).

        Raises ValueError naming the first sample whose group posteriors are undefined:
        NaN (as when no group's weights sum to a positive value, a parameter is NaN or
        infinite, or the sample is at a unit's pole), all zero (c = 0: no unit) or none at
        all (s = 0)."""
        r = self._score(X, "ll", "group_post")
        ll, proba = r.ll, r.group_post
        if proba.shape[0] == 0:
            return np.zeros(0, dtype=np.intp)
        nan = np.isnan(proba).any(axis=1)
        undefined = nan | ~(proba > 0).any(axis=1)
        if undefined.any():
            i = int(np.argmax(undefined))
            if proba.shape[1] == 0:
                why = "there are none (weights has no groups, s = 0)"
            elif nan[i]:
                why = (f"they are NaN, with the log-likelihood {ll[i]}: the weights, means and covariances give "
                       "it no finite positive density (as when no group's weights sum to a positive value, a "
                       "parameter is NaN or infinite, or the sample is at a unit's pole)")
            else:
                why = "they are all zero (weights has no units, c = 0)"
            raise ValueError(f"predict: sample {i} (row {i} of X) has no group posteriors to choose from: {why}")
        return np.argmax(proba, axis=1)

    def predict_unit_proba(self, X):
        """(n_samples, c*s) unit posteriors; column u + g*c is unit u of group g."""
        return self._score(X, "unit_post").unit_post

    def mahalanobis(self, X):
        """(n_samples, s) SQUARED Mahalanobis distances to each group's mean."""
        return self._score(X, "maha").maha
