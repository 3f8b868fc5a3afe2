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
