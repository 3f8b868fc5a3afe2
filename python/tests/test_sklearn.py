"""EllipticalMixture.from_sklearn: a fitted GaussianMixture of every covariance type gives
scikit-learn's own log-likelihoods, posteriors and labels, near the data and 60 standard
deviations out, and for 'full' its information criteria; anything else is refused by name.
scikit-learn stays optional."""
import subprocess
import sys

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.mixture import BayesianGaussianMixture, GaussianMixture

import quorvane

COVARIANCE_TYPES = ["full", "tied", "diag", "spherical"]


@pytest.fixture(scope="module")
def data():
    """300 samples from three correlated 3-D clusters."""
    rng = np.random.default_rng(7)
    centres = np.array([[0.0, 0, 0], [6, 1, -2], [-4, 5, 3]])
    shapes = [np.diag([1.0, 0.5, 2.0]), np.array([[1.0, 0.6, 0], [0, 1.0, 0.3], [0, 0, 0.7]]), 0.8 * np.eye(3)]
    return np.vstack([rng.standard_normal((100, 3)) @ A.T + c for A, c in zip(shapes, centres)])


def far_samples(gm, rng):
    """Four samples per component at Mahalanobis radius 60 from its mean (its covariance,
    expanded to a full matrix by hand from each covariance_type)."""
    s, D = gm.means_.shape
    covs = {"full": lambda g: gm.covariances_[g], "tied": lambda g: gm.covariances_,
            "diag": lambda g: np.diag(gm.covariances_[g]), "spherical": lambda g: gm.covariances_[g] * np.eye(D)}
    far = []
    for g in range(s):
        L = np.linalg.cholesky(covs[gm.covariance_type](g))
        for _ in range(4):
            u = rng.standard_normal(D)
            far.append(gm.means_[g] + 60 * L @ (u / np.linalg.norm(u)))
    return np.array(far)


@pytest.mark.parametrize("covariance_type", COVARIANCE_TYPES)
def test_gives_what_scikit_learn_gives(covariance_type, data):
    gm = GaussianMixture(3, covariance_type=covariance_type, random_state=0).fit(data)
    model = quorvane.EllipticalMixture.from_sklearn(gm, threads=1)
    far = far_samples(gm, np.random.default_rng(1))
    assert np.all(gm.score_samples(far) < -600)  # far out indeed: every density below e^-600
    for what, X in [("training data", data), ("60 standard deviations out", far)]:
        np.testing.assert_allclose(model.score_samples(X), gm.score_samples(X), rtol=1e-10, atol=0, err_msg=what)
        # Posteriors down to the subnormal range, where both round to a few bits.
        np.testing.assert_allclose(model.predict_proba(X), gm.predict_proba(X), rtol=1e-9, atol=1e-300,
                                   err_msg=what)
        assert np.array_equal(model.predict(X), gm.predict(X)), what
    assert (model.threads, model.n_groups, model.units, model.n_features_in_) == (1, 3, (0,), 3)
    if covariance_type == "full":  # the same free parameters: s - 1 weights, s D means, s D (D + 1) / 2 covariances
        np.testing.assert_allclose(model.bic(data), gm.bic(data), rtol=1e-12)
        np.testing.assert_allclose(model.aic(data), gm.aic(data), rtol=1e-12)
    # The parameters are copies: refitting gm leaves the mixture as it was.
    before = model.score_samples(far)
    gm.fit(data[::2] * 3)
    np.testing.assert_array_equal(model.score_samples(far), before)


@pytest.mark.parametrize("gm, threads, cls, message", [
    (None, None, TypeError, "gm must be a fitted sklearn.mixture.GaussianMixture, not None"),
    ({"weights_": [1.0]}, None, TypeError, "gm must be a fitted sklearn.mixture.GaussianMixture, not a dict"),
    ("kmeans", None, TypeError, "gm must be a fitted sklearn.mixture.GaussianMixture, not a KMeans"),
    ("bayesian", None, TypeError,
     "gm must be a fitted sklearn.mixture.GaussianMixture, not a BayesianGaussianMixture"),
    (GaussianMixture(2), None, ValueError,
     "gm must be a fitted sklearn.mixture.GaussianMixture, but this GaussianMixture is not fitted (it has no "
     "weights_, means_, covariances_, precisions_): call gm.fit(X) first"),
    ("fitted", 0, ValueError, "threads must be from 1 to 1024, not 0"),
], ids=["None", "dict", "KMeans", "BayesianGaussianMixture", "unfitted", "threads"])
def test_refusals(gm, threads, cls, message, data):
    fitted = {"kmeans": lambda: KMeans(2, n_init=1, random_state=0).fit(data),
              "bayesian": lambda: BayesianGaussianMixture(n_components=2, random_state=0).fit(data),
              "fitted": lambda: GaussianMixture(2, random_state=0).fit(data)}
    if isinstance(gm, str):
        gm = fitted[gm]()
    with pytest.raises(cls) as info:
        quorvane.EllipticalMixture.from_sklearn(gm, threads=threads)
    assert type(info.value) is cls and str(info.value) == message


def test_scikit_learn_is_not_imported_with_the_package():
    code = "import sys, quorvane, quorvane.estimator; print('sklearn' in sys.modules)"
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"
