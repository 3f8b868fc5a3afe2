"""Models and samples shared by the Python tests, the Octave comparison and the Dask tests.

Each case is (X, weights, means, covariances, inverse_covariances) in the Python layout:
X (N, D) one sample per row, weights (c, s), lists of s means, covariances and inverses.
"""
import numpy as np

# The 78 unit kinds in dimension 6 (where the Laplace unit applies): a diagonal covariance
# and samples from the mean out to m of about 2.3e5, with m exactly 1, 0.25 and 75 (the
# support boundaries of some uniform and cone units).
CATALOGUE_D = 6
CATALOGUE_COV = np.diag([4, 0.25, 1, 3, 2, 0.5])
CATALOGUE_INV = np.diag([0.25, 4, 1, 1 / 3, 0.5, 2])
CATALOGUE_X = np.array([
    [0, 2, 0, 0, 0.1, 1, 3, 10, 60, 400],
    [0, 0, 0.25, 0, 0.02, -0.3, 1, -3, 20, -100],
    [0, 0, 0, 5, -0.05, 0.4, -2, 4, -30, 200],
    [0, 0, 0, 0, 0.03, 0.5, 2, 6, 25, 300],
    [0, 0, 0, 10, 0.01, -0.6, 1, -5, 40, -250],
    [0, 0, 0, 0, 0.04, 0.2, -1, 2, -10, 150],
]).T


def unit_alone(u):
    """Weight 1 on unit u of one group of 78, 0 on the others."""
    weights = np.zeros((78, 1))
    weights[u, 0] = 1.0
    return (CATALOGUE_X, weights, [np.zeros(CATALOGUE_D)], [CATALOGUE_COV], [CATALOGUE_INV])


def random_spd(rng, D):
    A = rng.standard_normal((D, D))
    return A @ A.T / D + 0.5 * np.eye(D)


def full_catalogue_mixture():
    """Three groups of 78 units with random weights and full random covariances; the
    inverses from numpy.linalg.inv are not exactly symmetric, so the orientation in
    which they are read shows in the bits."""
    rng = np.random.default_rng(11)
    D = CATALOGUE_D
    means = [np.zeros(D), np.array([1, -1, 0.5, 0, 2, -0.5]), np.array([-2, 0, 1, 1, -1, 0])]
    covs = [random_spd(rng, D) for _ in range(3)]
    X = np.vstack([rng.standard_normal((12, D)), 3 * rng.standard_normal((6, D)), 40 * rng.standard_normal((4, D))])
    return (X, rng.uniform(size=(78, 3)) + 0.05, means, covs, [np.linalg.inv(c) for c in covs])


def three_groups_of_all_units():
    """Three groups of all 78 units in D = 6, every unit weighted 1 / 234, covariances I,
    2 I and I / 2 around means 0, 1 and -1 in every coordinate: a model whose scoring takes
    long on many samples. Returns (weights, means, covariances, inverse_covariances)."""
    D, c, s = 6, 78, 3
    covs = [np.eye(D), 2 * np.eye(D), 0.5 * np.eye(D)]
    return (np.full((c, s), 1.0 / (c * s)), [np.zeros(D), np.ones(D), -np.ones(D)], covs,
            [np.linalg.inv(a) for a in covs])


def w1_model(N, seed=5):
    """The W1 workload's model (c = 1, s = 8, D = 16): each group a random rotation (three
    Householder reflections) of random variances, so its inverse is known, with a random
    mean; N samples drawn from the groups in turn."""
    rng = np.random.default_rng(seed)
    s, D = 8, 16
    means, covs, invs, roots = [], [], [], []
    for _ in range(s):
        Q = np.eye(D)
        for _ in range(3):
            v = rng.standard_normal(D)
            Q = Q - 2 * np.outer(v, v @ Q) / (v @ v)
        lam = rng.uniform(0.2, 1.0, D) * 2
        covs.append((Q * lam) @ Q.T)
        invs.append((Q / lam) @ Q.T)
        roots.append(Q * np.sqrt(lam))
        means.append(rng.standard_normal(D) * 2)
    weights = rng.uniform(0.2, 1.0, (1, s))
    X = rng.standard_normal((N, D))
    for g in range(s):
        X[g::s] = means[g] + X[g::s] @ roots[g].T
    return (X, weights, means, covs, invs)


def laplace_overflow(failing_rows, N=40):
    """D = 66, three units (Gaussian, Kotz, Laplace): the Laplace unit's K_32 overflows at
    every sample off the mean; samples at the mean score (+inf, the Kotz pole)."""
    D = 66
    X = np.zeros((N, D))
    X[list(failing_rows), :] = 1.0
    return (X, np.full((3, 1), 1 / 3), [np.zeros(D)], [np.eye(D)], [np.eye(D)])


NAN_COV = np.array([[1, np.nan, 0], [np.nan, 1, np.nan], [0, np.nan, 1]])

# 1-D groups for the degenerate weights.
_X1 = np.array([[-1.5], [0], [0.75], [4]])
_M1 = [np.array([-1.0]), np.array([0.5]), np.array([3.0])]
_C1 = [np.array([[1.0]]), np.array([[0.5]]), np.array([[2.0]])]
_I1 = [np.array([[1.0]]), np.array([[2.0]]), np.array([[0.5]])]
_X2 = np.hstack([_X1, -_X1 / 2])
_M2 = [np.array([-1.0, 0]), np.array([0.5, 1]), np.array([3.0, -1])]
_C2 = [np.eye(2), np.diag([0.5, 2]), 2 * np.eye(2)]
_I2 = [np.eye(2), np.diag([2, 0.5]), 0.5 * np.eye(2)]


def tiny_m_model():
    """D = 6 with two groups: a sample at m = 1e-320 overflows K_2 in group 0; any other
    sample reaches group 1, whose covariance the eigen-solver fails on."""
    cov = np.eye(6)
    cov[:3, :3] = NAN_COV
    return (np.full((3, 2), 1 / 6), [np.zeros(6)] * 2, [np.eye(6), cov], [np.eye(6)] * 2)


def tiny_m_sample():
    x = np.zeros(6)
    x[1] = 1e-160
    return x


EIGEN = "LAPACK: Error while calling dsyevd in EigValVec\n"
OVERFLOW = "Overflow in BesselKN"


def cases():
    """{name: case}: every unit kind alone, mixtures near and far, degenerate weights,
    fixed refusals, and the layout of the inputs (a non-symmetric explicit inverse)."""
    rng = np.random.default_rng(3)
    table = {f"unit {u} alone": unit_alone(u) for u in range(78)}
    table["full catalogue mixture"] = full_catalogue_mixture()
    table["W1 model"] = w1_model(64)
    nonsym = rng.standard_normal((3, 3)) + 3 * np.eye(3)
    table["non-symmetric inverse"] = (rng.standard_normal((5, 3)), [[0.25, 0.75]], [np.zeros(3), np.ones(3)],
                                      [random_spd(rng, 3), random_spd(rng, 3)], [nonsym, nonsym.T])
    table["far: tie of three groups"] = (np.array([[44.75], [-447.25], [1414.25], [14142.25]]), [[1.0, 2, 5]],
                                         [np.zeros(1)] * 3, [np.ones((1, 1))] * 3, [np.ones((1, 1))] * 3)
    table["far: distinct groups"] = (
        np.array([[60, 25], [-45, 70], [130, -20], [0, -90], [-400, 300], [1e3, -1e3]]), [[0.6, 0.3, 0.1]],
        [np.zeros(2), np.array([3.0, 1]), np.array([-2.0, 4])],
        [np.array([[2, 0.3], [0.3, 1]]), np.diag([0.5, 4]), np.array([[1, -0.4], [-0.4, 3]])],
        [np.linalg.inv(np.array([[2, 0.3], [0.3, 1]])), np.diag([2, 0.25]),
         np.linalg.inv(np.array([[1, -0.4], [-0.4, 3]]))])
    table["far: Gaussian and Kotz, subnormal weights"] = (
        np.array([[38.75, 0], [-27.5, 26.25], [30, -24.5]]), [[1e-15, 1e-20], [5e-316, 1e-317]],
        [np.zeros(2), np.array([1.0, 0])], [np.eye(2)] * 2, [np.eye(2)] * 2)
    table["a group with zero weights"] = (_X1, [[0.4, 0, 0.6]], _M1, _C1, _I1)
    table["a group with a negative weight"] = (_X1, [[0.5, -0.25, 0.75]], _M1, _C1, _I1)
    table["two units summing to zero"] = (_X2, [[0.3, 1, 0.2], [0.2, -1, 0.3]], _M2, _C2, _I2)
    table["two units summing below zero"] = (_X2, [[0.3, 0.5, 0.2], [0.2, -0.75, 0.3]], _M2, _C2, _I2)
    table["all weights zero"] = (_X1, [[0.0, 0, 0]], _M1, _C1, _I1)
    table["no units (c = 0)"] = (_X1, np.zeros((0, 3)), _M1, _C1, _I1)
    table["no groups (s = 0)"] = (_X1, np.zeros((1, 0)), [], [], [])
    table["no samples"] = (np.zeros((0, 2)), [[0.5, 0.5]], _M2[:2], _C2[:2], _I2[:2])
    table["79 units per group"] = (np.ones((1, 1)), np.full((79, 1), 1 / 79), [np.zeros(1)], [np.eye(1)],
                                   [np.eye(1)])
    table["eigen-solver failure in the second group"] = (np.ones((2, 3)), [[0.5, 0.5]], [np.zeros(3)] * 2,
                                                         [np.eye(3), NAN_COV], [np.eye(3)] * 2)
    table["dimension 0"] = (np.zeros((2, 0)), [[1.0]], [np.zeros(0)], [np.zeros((0, 0))], [np.zeros((0, 0))])
    table["Laplace K_32 overflow at a later sample"] = laplace_overflow([2], N=3)
    return table
