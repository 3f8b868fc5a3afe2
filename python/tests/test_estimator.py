"""EllipticalMixture: every value derived from the parameters as they are at the call, the
refusal of samples holding NaN or infinity, and predict without posteriors to choose from.
Expected values are closed forms evaluated with mpmath."""
import mpmath
import numpy as np
import pytest

import quorvane

mpmath.mp.prec = 200


def gaussian_mixture(x, weights, means, covariances):
    """(log sum_g w_g N(x; mu_g, C_g), [(x - mu_g)' C_g^-1 (x - mu_g)]) to 200 bits: the
    log-likelihood and distances of a mixture of one Gaussian unit per group."""
    D = len(x)
    terms, maha = [], []
    for w, mu, C in zip(weights, means, covariances):
        C = mpmath.matrix(np.asarray(C, dtype=float).tolist())
        d = mpmath.matrix([mpmath.mpf(float(a)) - mpmath.mpf(float(b)) for a, b in zip(x, mu)])
        m = (d.T * mpmath.inverse(C) * d)[0]
        maha.append(float(m))
        terms.append(mpmath.log(w) - D * mpmath.log(2 * mpmath.pi) / 2 - mpmath.log(mpmath.det(C)) / 2 - m / 2)
    top = max(terms)
    return float(top + mpmath.log(sum(mpmath.exp(t - top) for t in terms))), maha


X = np.array([[3.0, -2.0], [0.5, 0.5], [-1.0, 4.0]])
WEIGHTS = [[0.25, 0.75]]
MEANS = [np.zeros(2), np.ones(2)]
NEW_COVS = [np.array([[9.0, 1.0], [1.0, 2.0]]), np.diag([0.1, 0.4])]


def assign(model):
    model.covariances = [c.copy() for c in NEW_COVS]


def edit_in_place(model):
    for g in range(2):
        model.covariances[g][:] = NEW_COVS[g]


def set_params(model):
    model.set_params(covariances=[c.copy() for c in NEW_COVS])


# (what, covariances the model starts with, the change made after a first call)
CHANGES = [
    ("assign covariances", [np.eye(2), np.eye(2)], assign),
    ("edit each covariance in place", [np.eye(2), np.eye(2)], edit_in_place),
    ("edit the stacked covariances in place", np.stack([np.eye(2), np.eye(2)]), edit_in_place),
    ("set_params", [np.eye(2), np.eye(2)], set_params),
]


@pytest.mark.parametrize("what, start, change", CHANGES, ids=[case[0] for case in CHANGES])
def test_values_follow_the_parameters_as_they_are_now(what, start, change):
    model = quorvane.EllipticalMixture(WEIGHTS, MEANS, start)
    model.score_samples(X)  # the inverses of the first covariances were derived here
    change(model)
    expected = [gaussian_mixture(x, WEIGHTS[0], MEANS, NEW_COVS) for x in X]
    np.testing.assert_allclose(model.score_samples(X), [e[0] for e in expected], rtol=1e-12, atol=0)
    np.testing.assert_allclose(model.mahalanobis(X), [e[1] for e in expected], rtol=1e-12, atol=0)
    # The other parameters too: a model assigned new means and weights scores with them.
    model.means = [np.array([2.0, -1.0]), np.zeros(2)]
    model.weights = [[0.5, 0.5]]
    expected = [gaussian_mixture(x, [0.5, 0.5], model.means, NEW_COVS)[0] for x in X]
    np.testing.assert_allclose(model.score_samples(X), expected, rtol=1e-12, atol=0)


def test_from_parameters_makes_the_mixture():
    invs = [np.linalg.inv(c) for c in NEW_COVS]
    for model in (quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, NEW_COVS),
                  quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, NEW_COVS, inverse_covariances=invs)):
        assert isinstance(model, quorvane.EllipticalMixture)
        expected = [gaussian_mixture(x, WEIGHTS[0], MEANS, NEW_COVS)[0] for x in X]
        np.testing.assert_allclose(model.score_samples(X), expected, rtol=1e-12, atol=0)


METHODS = ["score_samples", "score", "predict", "predict_proba", "predict_unit_proba", "mahalanobis"]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_methods_refuse_samples_holding_nan_or_infinity(bad):
    model = quorvane.EllipticalMixture(WEIGHTS, MEANS, NEW_COVS)
    Xbad = X.copy()
    Xbad[2, 1] = bad
    for data in (Xbad, Xbad.astype(np.float32), Xbad.tolist()):
        for method in METHODS:
            with pytest.raises(ValueError) as info:
                getattr(model, method)(data)
            assert str(info.value) == ("X must hold finite values, but sample 2 (row 2 of X) holds NaN or infinity; "
                                       "quorvane.score scores such samples (NaN in, NaN out)"), method
    # quorvane.score keeps the module's rule: such a sample is scored on its own.
    ll = quorvane.score(Xbad, WEIGHTS, MEANS, NEW_COVS, [np.linalg.inv(c) for c in NEW_COVS]).ll
    assert np.all(np.isfinite(ll[:2])) and not np.isfinite(ll[2])


NO_DENSITY = (": the weights, means and covariances give it no finite positive density (as when no group's "
              "weights sum to a positive value, a parameter is NaN or infinite, or the sample is at a unit's pole)")
# (what, weights, means, covariances, X, message)
NO_POSTERIORS = [
    ("all weights zero", [[0.0, 0.0]], MEANS, NEW_COVS, X,
     "predict: sample 0 (row 0 of X) has no group posteriors to choose from: they are NaN, with the "
     "log-likelihood -inf" + NO_DENSITY),
    # Gaussian weight 0, Kotz weight 1: the Kotz unit's density has a pole at the mean.
    ("a sample at the Kotz unit's pole", [[0.0], [1.0]], [np.zeros(2)], [np.eye(2)], np.array([[1.0, 1.0], [0, 0]]),
     "predict: sample 1 (row 1 of X) has no group posteriors to choose from: they are NaN, with the "
     "log-likelihood inf" + NO_DENSITY),
    ("a NaN mean", WEIGHTS, [np.zeros(2), np.array([np.nan, 0])], NEW_COVS, X,
     "predict: sample 0 (row 0 of X) has no group posteriors to choose from: they are NaN, with the "
     "log-likelihood nan" + NO_DENSITY),
    ("no units (c = 0)", np.zeros((0, 2)), MEANS, NEW_COVS, X,
     "predict: sample 0 (row 0 of X) has no group posteriors to choose from: they are all zero (weights has "
     "no units, c = 0)"),
    ("no groups (s = 0)", np.zeros((1, 0)), [], [], X,
     "predict: sample 0 (row 0 of X) has no group posteriors to choose from: there are none (weights has no "
     "groups, s = 0)"),
]


@pytest.mark.parametrize("what, weights, means, covs, data, message", NO_POSTERIORS,
                         ids=[case[0] for case in NO_POSTERIORS])
def test_predict_refuses_samples_without_posteriors(what, weights, means, covs, data, message):
    model = quorvane.EllipticalMixture(weights, means, covs)
    with pytest.raises(ValueError) as info:
        model.predict(data)
    assert str(info.value) == message
    assert model.predict_proba(data).shape == (len(data), np.shape(weights)[1])  # given as they are
    assert model.predict(data[:0]).shape == (0,)
