"""Values against closed forms worked out by hand and evaluated with mpmath."""
import mpmath
import numpy as np

import quorvane
from support import assert_bits

mpmath.mp.prec = 200


def gaussian_log_density(m, variance):
    """log N(x; mu, variance) in 1-D for (x - mu)^2 / variance = m, to 200 bits."""
    return -mpmath.log(2 * mpmath.pi) / 2 - mpmath.log(variance) / 2 - mpmath.mpf(m) / 2


def assert_within_ulps(got, exact, ulps, what):
    expected = np.array([float(e) for e in exact])
    tolerance = ulps * np.spacing(np.abs(expected))
    assert np.all(np.abs(np.asarray(got) - expected) <= tolerance), f"{what}: {got} vs {expected}"


def test_one_gaussian_by_hand():
    # Mean 1, variance 4: m = (x - 1)^2 / 4 is exact for these x, and the log-likelihood
    # is -log(2 pi)/2 - log(4)/2 - m/2, within a few ulps (the log-density is computed in
    # double; with a single unit of weight 1 the mixing gives it back unchanged).
    X = np.array([[0.5], [-1.5], [3.0], [1.0]])
    r = quorvane.score(X, [[1.0]], [[1.0]], [[[4.0]]], [[[0.25]]])
    m = [0.0625, 1.5625, 1.0, 0.0]
    assert_bits(r.maha, np.array(m)[:, None], "Mahalanobis")
    assert_within_ulps(r.ll, [gaussian_log_density(v, 4) for v in m], 4, "ll")
    assert_bits(r.unit_post, np.ones((4, 1)), "unit posteriors")
    assert_bits(r.group_post, np.ones((4, 1)), "group posteriors")
    # nll: the log-likelihoods summed left to right, divided by N, negated.
    total = 0.0
    for v in r.ll:
        total += v
    assert_bits(r.nll, -(total / 4), "nll")


def test_equal_groups_share_by_weight():
    # Three groups with the same density and weights 1, 2, 5: the posteriors are the weight
    # ratios 1/8, 2/8, 5/8 (exact in binary) and ll = l + log(8), also far out where every
    # density underflows double (m = 2e8: the density is about e^-1e8).
    X = np.array([[0.0], [3.0], [-447.25], [14142.25]])
    r = quorvane.score(X, [[1.0, 2.0, 5.0]], [[0.0]] * 3, [[[1.0]]] * 3, [[[1.0]]] * 3)
    assert_bits(r.group_post, np.tile([0.125, 0.25, 0.625], (4, 1)), "posteriors")
    assert_bits(r.unit_post, r.group_post, "unit posteriors (one unit per group)")
    m = [mpmath.mpf(x) ** 2 for x in X[:, 0]]
    assert_within_ulps(r.ll, [gaussian_log_density(v, 1) + mpmath.log(8) for v in m], 4, "ll")


def test_posterior_far_between_two_groups():
    # x = 350.25 under N(0, 1) and N(1, 1), weights 1/2: both densities are below e^-61000,
    # yet the posterior of the far group is 1 / (1 + e^(x - 1/2)) = 1 / (1 + e^349.75),
    # about 1e-152, and ll = log(N(x; 1, 1)) + log(1/2) + log1p(e^-349.75).
    x = mpmath.mpf("350.25")
    r = quorvane.score(np.array([[350.25]]), [[0.5, 0.5]], [[0.0], [1.0]], [[[1.0]]] * 2, [[[1.0]]] * 2)
    far = 1 / (1 + mpmath.exp(x - mpmath.mpf("0.5")))
    # The log-densities near -61000 carry about 1e-11 of absolute rounding, which moves
    # the posterior by that much relatively.
    assert abs(r.group_post[0, 0] / float(far) - 1) < 1e-10
    assert_bits(r.group_post[0, 1], 1.0, "near group")
    exact_ll = gaussian_log_density((x - 1) ** 2, 1) + mpmath.log(0.5) + mpmath.log1p(mpmath.exp(-(x - 0.5)))
    assert_within_ulps(r.ll, [exact_ll], 4, "ll")


def test_non_symmetric_inverse_is_used_as_given():
    # (x - mu)' A (x - mu) with A = [[2, 1], [0, 1]] and x - mu = (1, 3): 2 + 3 + 9 = 14;
    # A's transpose gives the same number, so the orientation shows only in the bits of
    # general matrices (see test_octave.py); here the value itself is checked.
    A = np.array([[2.0, 1.0], [0.0, 1.0]])
    r = quorvane.score(np.array([[1.0, 3.0]]), [[1.0]], [np.zeros(2)], [np.eye(2)], [A], outputs=("maha",))
    assert_bits(r.maha, [[14.0]], "Mahalanobis")


def test_no_units():
    # c = 0 (weights of shape (0, s)): no unit is evaluated, so no group enters the mixture:
    # every log-likelihood is -inf (nll +inf), every group posterior 0, and the distances
    # are computed: (x - mu)^2 / variance, exact here.
    X = np.array([[-1.5], [0.0], [4.0]])
    r = quorvane.score(X, np.zeros((0, 2)), [[-1.0], [0.5]], [[[1.0]], [[0.5]]], [[[1.0]], [[2.0]]])
    assert_bits(r.ll, np.full(3, -np.inf), "ll")
    assert_bits(r.nll, np.inf, "nll")
    assert r.unit_post.shape == (3, 0)
    assert_bits(r.group_post, np.zeros((3, 2)), "group posteriors")
    assert_bits(r.maha, [[0.25, 8.0], [1.0, 0.5], [25.0, 24.5]], "Mahalanobis")
