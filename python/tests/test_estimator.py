"""EllipticalMixture's parameters: every value derived from them follows them as they are at
the call (precisions_ included), from_parameters, the refusal of samples holding NaN or
infinity, predict without posteriors to choose from, and an unfitted model. Expected values
are closed forms evaluated with mpmath."""
import mpmath
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import quorvane

mpmath.mp.prec = 200


def gaussian_mixture(x, weights, means, covariances, inverses=None):
    """(log sum_g w_g N(x; mu_g, C_g), [(x - mu_g)' P_g (x - mu_g)]) to 200 bits: the
    log-likelihood and distances of a mixture of one Gaussian unit per group, the distances
    with P_g = inverses[g] (C_g^-1 when not given), as the scorer takes them."""
    D = len(x)
    terms, maha = [], []
    for g, (w, mu, C) in enumerate(zip(weights, means, covariances)):
        C = mpmath.matrix(np.asarray(C, dtype=float).tolist())
        P = mpmath.inverse(C) if inverses is None else mpmath.matrix(np.asarray(inverses[g], dtype=float).tolist())
        d = mpmath.matrix([mpmath.mpf(float(a)) - mpmath.mpf(float(b)) for a, b in zip(x, mu)])
        m = (d.T * P * d)[0]
        maha.append(float(m))
        terms.append(mpmath.log(w) - D * mpmath.log(2 * mpmath.pi) / 2 - mpmath.log(mpmath.det(C)) / 2 - m / 2)
    top = max(terms)
    return float(top + mpmath.log(sum(mpmath.exp(t - top) for t in terms))), maha


X = np.array([[3.0, -2.0], [0.5, 0.5], [-1.0, 4.0]])
WEIGHTS = [[0.25, 0.75]]
MEANS = [np.zeros(2), np.ones(2)]
NEW_COVS = [np.array([[9.0, 1.0], [1.0, 2.0]]), np.diag([0.1, 0.4])]
NEW_INVS = [np.linalg.inv(c) for c in NEW_COVS]
TWICE = [2 * p for p in NEW_INVS]  # inverses that do not match NEW_COVS, to show they are used


def fitted(start_covs):
    """A model fitted to 40 samples (max_iter=0: the start from labels, with the fit's own
    inverses), then given WEIGHTS and MEANS (its covariances are the fit's)."""
    rng = np.random.default_rng(0)
    data = np.vstack([rng.standard_normal((20, 2)), rng.standard_normal((20, 2)) + 3])
    model = quorvane.EllipticalMixture(2, init=np.repeat([0, 1], 20), max_iter=0).fit(data)
    model.weights_ = np.array(WEIGHTS)
    model.means_ = np.array(MEANS)
    return model


def from_parameters(start_covs):
    return quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, start_covs)


def assign(model):
    model.covariances_ = [c.copy() for c in NEW_COVS]


def assign_stacked(model):
    model.covariances_ = np.stack(NEW_COVS)


def edit_in_place(model):
    for g in range(2):
        model.covariances_[g][:] = NEW_COVS[g]


def edit_elements(model):
    # One element at a time; the starting covariances differ from NEW_COVS in each.
    for g, i, j in np.ndindex(2, 2, 2):
        model.covariances_[g, i, j] = NEW_COVS[g][i, j]


def assign_precisions_after(model):
    model.covariances_ = np.stack(NEW_COVS)
    model.precisions_ = TWICE


def assign_precisions_before(model):
    model.precisions_ = TWICE  # taken for the covariances of the moment, which then change
    model.covariances_ = np.stack(NEW_COVS)


# (what, the change made after a first call, the inverses it leaves in use)
CHANGES = [
    ("assign covariances_", assign, None),
    ("assign stacked covariances_", assign_stacked, None),
    ("edit each covariance in place", edit_in_place, None),
    ("edit elements in place", edit_elements, None),
    ("assign precisions_ after covariances_", assign_precisions_after, TWICE),
    ("assign precisions_ before covariances_", assign_precisions_before, None),
]


@pytest.mark.parametrize("make", [from_parameters, fitted], ids=["from_parameters", "fitted"])
@pytest.mark.parametrize("what, change, inverses", CHANGES, ids=[case[0] for case in CHANGES])
def test_values_follow_the_parameters_as_they_are_now(what, change, inverses, make):
    model = make(np.stack([np.eye(2), 3 * np.eye(2)]))
    model.score_samples(X)
    kept = model.precisions_
    assert model.precisions_ is kept  # while the covariances are as they were: the stored inverses
    change(model)
    expected = [gaussian_mixture(x, WEIGHTS[0], MEANS, NEW_COVS, inverses) for x in X]
    np.testing.assert_allclose(model.score_samples(X), [e[0] for e in expected], rtol=1e-12, atol=0)
    np.testing.assert_allclose(model.mahalanobis(X), [e[1] for e in expected], rtol=1e-12, atol=0)
    np.testing.assert_allclose(model.precisions_, NEW_INVS if inverses is None else inverses, rtol=1e-14, atol=0)
    # The other parameters too: a model assigned new means and weights scores with them.
    model.means_ = np.array([[2.0, -1.0], [0.0, 0.0]])
    model.weights_[:] = [[0.5, 0.5]]
    expected = [gaussian_mixture(x, [0.5, 0.5], model.means_, NEW_COVS, inverses)[0] for x in X]
    np.testing.assert_allclose(model.score_samples(X), expected, rtol=1e-12, atol=0)


def test_from_parameters_makes_a_fitted_mixture():
    given = [np.array([[0.25], [0.0], [0.75]])]  # c = 3: the weights of units 0 and 2 set
    means = [np.zeros(2), np.array([[1.0], [1.0]])]  # a (D, 1) mean is read as the D values
    for inverses in (None, NEW_INVS):
        model = quorvane.EllipticalMixture.from_parameters(WEIGHTS, means, NEW_COVS, inverse_covariances=inverses)
        assert (model.n_groups, model.units, model.n_features_in_) == (2, (0,), 2)
        assert model.weights_.shape == (1, 2) and model.means_.shape == (2, 2) and model.covariances_.shape == (2, 2, 2)
        expected = [gaussian_mixture(x, WEIGHTS[0], MEANS, NEW_COVS)[0] for x in X]
        np.testing.assert_allclose(model.score_samples(X), expected, rtol=1e-12, atol=0)
    model = quorvane.EllipticalMixture.from_parameters(np.hstack(given * 2), means, NEW_COVS)
    assert (model.n_groups, model.units) == (2, (0, 1, 2))
    # The parameters are copies: changing the given arrays later changes nothing.
    covs = [c.copy() for c in NEW_COVS]
    model = quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, covs)
    before = model.score_samples(X)
    covs[0][:] = np.eye(2)
    np.testing.assert_array_equal(model.score_samples(X), before)


@pytest.mark.parametrize("covs, cls, message", [
    ([np.eye(2), np.zeros((2, 3))], ValueError,
     "covariances[1] must be a 2 x 2 matrix (D is the number of values of means[0]), not shape (2, 3)"),
    ([np.eye(2), np.eye(2) * 1j], TypeError,
     "covariances[1] must hold real numbers (bool, integer or floating point up to 64 bits), not dtype complex128"),
    ([np.eye(2), np.ones((2, 2))], ValueError,
     "covariances[1] cannot be inverted (Singular matrix): give inverse_covariances"),
], ids=["shape", "complex", "singular"])
def test_from_parameters_refusals(covs, cls, message):
    with pytest.raises(cls) as info:
        quorvane.EllipticalMixture.from_parameters([[0.5, 0.5]], [np.zeros(2)] * 2, covs)
    assert str(info.value) == message


def test_assigned_parameters_are_refused_by_their_names():
    model = quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, NEW_COVS)
    for name, value, cls, message in [
        ("covariances_", np.stack([np.eye(2), np.ones((2, 2))]), ValueError,
         "covariances_[1] cannot be inverted (Singular matrix): assign precisions_ after covariances_"),
        ("covariances_", np.eye(2), ValueError,
         "covariances_ must be an (n_groups, n_features, n_features) array, not shape (2, 2)"),
        ("means_", np.zeros((1, 2)), ValueError, "means_ has 1 entries but weights_ has 2 groups (columns)"),
        ("means_", np.zeros((2, 3)), ValueError, "X has 2 features, but EllipticalMixture is expecting 3 features "
                                                 "as input (the columns of its means_)."),
        ("weights_", np.ones(2), ValueError,
         "weights_ must be a 2-D array (c units per group x s groups), not an array of shape (2,)"),
    ]:
        changed = quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, NEW_COVS)
        setattr(changed, name, value)
        with pytest.raises(cls) as info:
            changed.score_samples(X)
        assert str(info.value) == message, name
    assert model.score_samples(X).shape == (3,)


METHODS = ["score_samples", "score", "predict", "predict_proba", "predict_unit_proba", "mahalanobis", "bic", "aic"]


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_methods_refuse_samples_holding_nan_or_infinity(bad):
    model = quorvane.EllipticalMixture.from_parameters(WEIGHTS, MEANS, NEW_COVS)
    Xbad = X.copy()
    Xbad[2, 1] = bad
    for data in (Xbad, Xbad.astype(np.float32), Xbad.tolist()):
        for method in METHODS:
            with pytest.raises(ValueError) as info:
                getattr(model, method)(data)
            assert str(info.value) == ("X must hold finite values, but sample 2 (row 2 of X) holds NaN or infinity; "
                                       "quorvane.score scores such samples (NaN in, NaN out)"), method
        with pytest.raises(ValueError) as info:
            quorvane.EllipticalMixture().fit(data)
        assert str(info.value) == "X must hold finite values, but sample 2 (row 2 of X) holds NaN or infinity"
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
    model = quorvane.EllipticalMixture.from_parameters(weights, means, covs)
    with pytest.raises(ValueError) as info:
        model.predict(data)
    assert str(info.value) == message
    assert model.predict_proba(data).shape == (len(data), np.shape(weights)[1])  # given as they are
    assert model.predict(data[:0]).shape == (0,)


def test_an_unfitted_model_says_so():
    model = quorvane.EllipticalMixture(2)
    for method in METHODS:
        with pytest.raises(NotFittedError) as info:
            getattr(model, method)(X)
        assert str(info.value) == ("This EllipticalMixture instance is not fitted yet. Call 'fit' with appropriate "
                                   "arguments before using this estimator (or make one with "
                                   "EllipticalMixture.from_parameters or from_sklearn)."), method
    assert not hasattr(model, "precisions_")
    assert quorvane.NotFittedError is NotFittedError
