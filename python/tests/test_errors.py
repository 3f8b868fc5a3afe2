"""Every error path of quorvane.score: malformed arguments, the fixed refusals, and the
arguments of the Python layer. Messages are the ones the shared validation writes with
the Python names."""
import re

import numpy as np
import pytest

import quorvane
from quorvane import _core, _scoring
from shared_models import EIGEN, OVERFLOW, cases, tiny_m_model, tiny_m_sample

SHARED = cases()  # the refusals the Octave comparison shares

EYE = np.eye(2)
VALID = dict(X=np.array([[0.5, 1.5], [1.0, 0.0], [-2.0, 3.0]]), weights=[[0.5, 0.5]],
             means=[np.zeros(2), np.ones(2)], covariances=[EYE, EYE], inverse_covariances=[EYE, EYE])
X_CLASS = "X must be a real, full double matrix (n_samples x n_features, one sample per row)"
X_NDIM = "X must be a 2-D array (n_samples x n_features, one sample per row), not an array of shape "
MEAN_SIZE = ("means[{g}] must hold the D = {d} values of a mean (a {d} x 1 or 1 x {d} array; D is the number "
             "of columns of X), not shape {shape}")

# (what, arguments changed, exception class, exact message)
MALFORMED = [
    ("complex X", dict(X=VALID["X"] + 0j), TypeError, X_CLASS),
    ("text X", dict(X=[["a", "b"]]), TypeError, X_CLASS),
    ("ragged X", dict(X=[[1.0, 2.0], [3.0]]), TypeError, X_CLASS),
    ("long double X", dict(X=np.zeros((2, 2), dtype=np.longdouble)), TypeError, X_CLASS),
    ("complex X before bad weights", dict(X=VALID["X"] + 0j, weights="bad"), TypeError, X_CLASS),
    ("1-D X", dict(X=np.zeros(2)), ValueError, X_NDIM + "(2,)"),
    ("3-D X", dict(X=np.zeros((3, 2, 1))), ValueError, X_NDIM + "(3, 2, 1)"),
    ("complex weights", dict(weights=[[0.5 + 1j, 0.5]]), TypeError, "weights must be a real, full double array"),
    ("weights of objects", dict(weights=[[{}, 0.5]]), TypeError, "weights must be a real, full double array"),
    ("1-D weights", dict(weights=[0.5, 0.5]), ValueError,
     "weights must be a 2-D array (c units per group x s groups), not an array of shape (2,)"),
    ("3-D weights", dict(weights=np.zeros((1, 2, 1))), ValueError,
     "weights must be a 2-D array (c units per group x s groups), not an array of shape (1, 2, 1)"),
    ("means not a sequence", dict(means=0.0), TypeError, "means must be a sequence with one entry per group"),
    ("means a dict", dict(means={0: np.zeros(2), 1: np.ones(2)}), TypeError,
     "means must be a sequence with one entry per group"),
    ("inverses a 0-d array", dict(inverse_covariances=np.array(1.0)), TypeError,
     "inverse_covariances must be a sequence with one entry per group"),
    ("too few covariances", dict(covariances=[EYE]), ValueError,
     "covariances has 1 entries but weights has 2 groups (columns)"),
    ("text mean", dict(means=[np.zeros(2), "ab"]), TypeError, "means[1] must be a real, full double array"),
    ("complex inverse", dict(inverse_covariances=[EYE, EYE * 1j]), TypeError,
     "inverse_covariances[1] must be a real, full double array"),
    ("mean of the wrong length", dict(means=[np.zeros(3), np.ones(2)]), ValueError,
     MEAN_SIZE.format(g=0, d=2, shape="(3,)")),
    ("mean of 2 x 2", dict(means=[np.zeros(2), np.ones((2, 2))]), ValueError,
     MEAN_SIZE.format(g=1, d=2, shape="(2, 2)")),
    ("X with a column too many", dict(X=np.zeros((3, 3))), ValueError, MEAN_SIZE.format(g=0, d=3, shape="(2,)")),
    ("covariance of 2 x 3", dict(covariances=[np.zeros((2, 3)), EYE]), ValueError,
     "covariances[0] must be a 2 x 2 matrix (D is the number of columns of X), not shape (2, 3)"),
    ("3-D inverse", dict(inverse_covariances=[EYE, np.stack([EYE, EYE], axis=2)]), ValueError,
     "inverse_covariances[1] must be a 2 x 2 matrix (D is the number of columns of X), not shape (2, 2, 2)"),
    ("mean checked before its group's covariance", dict(means=[np.zeros(1), np.ones(2)], covariances=[1j, EYE]),
     ValueError, MEAN_SIZE.format(g=0, d=2, shape="(1,)")),
    # Sizes that a 32-bit count cannot hold (the arrays take no memory: D = 0 or N = 1).
    ("N beyond 32 bits", dict(X=np.empty((2**31, 0))), ValueError,
     "the number of rows of X exceeds the largest 32-bit dimension"),
    ("D too large for the eigen-solver", dict(X=np.zeros((1, 40000))), ValueError,
     "the dimension D = 40000 is too large for the eigen-solver"),
]


@pytest.mark.parametrize("what, changes, cls, message", MALFORMED, ids=[case[0] for case in MALFORMED])
def test_malformed_arguments(what, changes, cls, message, capfd):
    with pytest.raises(cls) as info:
        quorvane.score(**{**VALID, **changes})
    assert type(info.value) is cls and str(info.value) == message
    assert capfd.readouterr() == ("", "")


MATRIX_ROWS = r"((-?(nan|inf|\d+\.\d{6})\t){3}\n){3}\n\n"
SIX_ROWS = r"((-?(nan|inf|\d+\.\d{6})\t){6}\n){6}\n\n"

# (what, arguments, message, diagnostic: exact text or a compiled pattern)
REFUSALS = [
    ("79 units per group", SHARED["79 units per group"],
     "The value of NumUnitsPerGroup can not exceed from 78 in QUORVANE", ""),
    ("dimension 0", SHARED["dimension 0"], EIGEN, "\n\n"),
    ("eigen-solver failure in the second group", SHARED["eigen-solver failure in the second group"],
     EIGEN, re.compile(MATRIX_ROWS)),
    ("Laplace unit in dimension 66, later sample", SHARED["Laplace K_32 overflow at a later sample"], OVERFLOW, ""),
    ("Laplace unit in dimension 6, m = 1e-320", (tiny_m_sample()[None, :],) + tiny_m_model(), OVERFLOW, ""),
    # The first failing sample decides: the same two samples in either order.
    ("eigen-solver failure at sample 0, overflow at sample 1",
     (np.vstack([np.ones(6), tiny_m_sample()]),) + tiny_m_model(), EIGEN, re.compile(SIX_ROWS)),
    ("overflow at sample 0, eigen-solver failure at sample 1",
     (np.vstack([tiny_m_sample(), np.ones(6)]),) + tiny_m_model(), OVERFLOW, ""),
]


@pytest.mark.parametrize("what, args, message, diagnostic", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_fixed_refusals(what, args, message, diagnostic, capfd):
    with pytest.raises(quorvane.QuorvaneError) as info:
        quorvane.score(*args, threads=2)
    error = info.value
    assert isinstance(error, ValueError)
    assert str(error) == message and error.message == message
    if isinstance(diagnostic, str):
        assert error.diagnostic == diagnostic
    else:
        assert diagnostic.fullmatch(error.diagnostic), repr(error.diagnostic)
    assert capfd.readouterr() == ("", ""), "nothing is printed"


def test_error_classes_by_identifier():
    # Every identifier the core raises, including the two no Python input can reach
    # (running out of working storage, an internal fault) and the two fixed refusals no
    # sample reaches ("at least 1 unit": c = 0 evaluates no unit; "Domain error in
    # BesselKN": the argument sqrt(2m) is positive whenever the unit calls it).
    table = [
        ("quorvane:X", TypeError), ("quorvane:fieldClass", TypeError), ("quorvane:sampleSize", ValueError),
        ("quorvane:piSize", ValueError), ("quorvane:cellCount", ValueError), ("quorvane:meanSize", ValueError),
        ("quorvane:covSize", ValueError), ("quorvane:size", ValueError), ("quorvane:memory", MemoryError),
        ("quorvane:internal", RuntimeError), ("", quorvane.QuorvaneError),
    ]
    for ident, cls in table:
        error = _scoring._public_error(_core.CoreError("text", ident, "shown"))
        assert type(error) is cls and str(error) == "text", ident
    refusal = _scoring._public_error(_core.CoreError("Domain error in BesselKN", "", ""))
    assert (str(refusal), refusal.diagnostic) == ("Domain error in BesselKN", "")


@pytest.mark.parametrize("threads, cls, message", [
    (0, ValueError, "threads must be from 1 to 1024, not 0"),
    (1025, ValueError, "threads must be from 1 to 1024, not 1025"),
    (2.0, TypeError, "threads must be an integer or None, not float"),
    (True, TypeError, "threads must be an integer or None, not bool"),
])
def test_bad_thread_counts(threads, cls, message):
    with pytest.raises(cls) as info:
        quorvane.score(**VALID, threads=threads)
    assert str(info.value) == message


@pytest.mark.parametrize("outputs, cls, message", [
    (("ll", "posteriors"), ValueError, "outputs: unknown name 'posteriors'; the outputs are ll, unit_post, "
                                       "group_post, maha"),
    ("ll", TypeError, "outputs must be a sequence of names such as ('ll', 'maha'), not a string"),
])
def test_bad_output_names(outputs, cls, message):
    with pytest.raises(cls) as info:
        quorvane.score(**VALID, outputs=outputs)
    assert str(info.value) == message
