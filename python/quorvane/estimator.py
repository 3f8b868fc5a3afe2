"""EllipticalMixture: a mixture given by its parameters, used in scikit-learn's manner."""
import numpy as np

from ._scoring import check, score


class EllipticalMixture:
    """A mixture of s groups of c elliptical units each, given by its parameters.

    weights (c, s), and one mean (D,), covariance (D, D) and, optionally, inverse
    covariance (D, D) per group, as quorvane.score takes them. Without
    inverse_covariances the inverses are numpy.linalg.inv of the covariances, computed on
    first use. threads is passed to quorvane.score. Nothing is fitted: every method scores
    X (n_samples, n_features) under the given parameters and raises what quorvane.score
    raises.
    """

    def __init__(self, weights, means, covariances, inverse_covariances=None, threads=None):
        self.weights = weights
        self.means = means
        self.covariances = covariances
        self.inverse_covariances = inverse_covariances
        self.threads = threads

    def get_params(self, deep=True):
        return {name: getattr(self, name) for name in self._PARAMS}

    def set_params(self, **params):
        for name, value in params.items():
            if name not in self._PARAMS:
                raise ValueError(f"invalid parameter {name!r} for EllipticalMixture")
            setattr(self, name, value)
        self.__dict__.pop("_derived_inverses", None)
        return self

    _PARAMS = ("weights", "means", "covariances", "inverse_covariances", "threads")

    def _score(self, X, *outputs):
        inverses = self.inverse_covariances
        if inverses is None:
            inverses = self._inverses(X)
        return score(X, self.weights, self.means, self.covariances, inverses, threads=self.threads, outputs=outputs)

    def _inverses(self, X):
        """numpy.linalg.inv of the covariances that score() reads, once they have passed
        its checks (made with the covariances standing in for their inverses, so that a
        malformed one is reported as score() reports it)."""
        if "_derived_inverses" in self.__dict__:
            return self._derived_inverses
        try:
            X = np.asarray(X)
        except (ValueError, TypeError):
            return self.covariances  # never read: score() refuses X first
        covs = self.covariances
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
        self._derived_inverses = inverses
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
        """(n_samples,) index of the group with the largest posterior (the first on ties)."""
        return np.argmax(self.predict_proba(X), axis=1)

    def predict_unit_proba(self, X):
        """(n_samples, c*s) unit posteriors; column u + g*c is unit u of group g."""
        return self._score(X, "unit_post").unit_post

    def mahalanobis(self, X):
        """(n_samples, s) SQUARED Mahalanobis distances to each group's mean."""
        return self._score(X, "maha").maha
