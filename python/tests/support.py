"""Comparisons for the Python tests."""
import numpy as np


def assert_bits(got, expected, what):
    """Fails unless got and expected have the same shape and the same IEEE bits in every
    element; NaN matches NaN whatever its payload, and +0 and -0 are told apart."""
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape, f"{what}: shape {got.shape}, expected {expected.shape}"
    nan = np.isnan(got)
    bad = (nan != np.isnan(expected)) | (~nan & (got.view(np.uint64) != expected.view(np.uint64)))
    if bad.any():
        i = np.flatnonzero(bad)[0]
        raise AssertionError(f"{what}: element {i} is {got.flat[i]!r}, expected {expected.flat[i]!r} (bit for bit)")


def assert_same_scores(got, expected, what):
    """Every field of two Scores, bit for bit (None must match None)."""
    for field, g, e in zip(expected._fields, got, expected):
        if e is None:
            assert g is None, f"{what}: {field} should not be made"
        else:
            assert_bits(g, e, f"{what}: {field}")


def assert_same_fit(a, b, what):
    """Two fitted EllipticalMixture estimators: the parameters and lower_bound_ bit for
    bit, the same trace_ (every field of every entry), n_iter_ and converged_."""
    for name in ("weights_", "means_", "covariances_", "precisions_", "lower_bound_"):
        got, expected = getattr(a, name), getattr(b, name)
        assert_bits(got, expected, f"{what}: {name}")
        # Two fits of the same samples agree in the payloads of any NaN too.
        assert np.array_equal(np.asarray(got, dtype=np.float64).view(np.uint64),
                              np.asarray(expected, dtype=np.float64).view(np.uint64)), f"{what}: {name} (NaN payloads)"
    assert a.trace_ == b.trace_, f"{what}: trace_"
    assert a.n_iter_ == b.n_iter_ and a.converged_ == b.converged_, f"{what}: n_iter_ or converged_"
