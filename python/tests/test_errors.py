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
REAL = "must hold real numbers (bool, integer or floating point up to 64 bits), not "
X_NDIM = "X must be a 2-D array (n_samples x n_features, one sample per row), not an array of shape "
RESHAPE = "; use X.reshape(-1, 1) for one feature or X.reshape(1, -1) for one sample"
MEAN_SIZE = ("means[{g}] must hold the D = {d} values of a mean (a {d} x 1 or 1 x {d} array; D is the number "
             "of columns of X), not shape {shape}")

# (what, arguments changed, exception class, exact message)
MALFORMED = [
    ("complex X", dict(X=VALID["X"] + 0j), TypeError, "X " + REAL + "dtype complex128"),
    ("text X", dict(X=[["a", "b"]]), TypeError, "X " + REAL + "dtype <U1"),
    ("X None", dict(X=None), TypeError, "X " + REAL + "None"),
    ("X a dict", dict(X={}), TypeError, "X " + REAL + "a dict"),
    ("X a class", dict(X=float), TypeError, "X " + REAL + "the class float"),
    ("X an integer beyond 64 bits", dict(X=2**64), TypeError, "X " + REAL + "an integer beyond 64 bits"),
    ("X an object array of numbers", dict(X=np.ones((2, 2), dtype=object)), TypeError, "X " + REAL + "dtype object"),
    ("ragged X", dict(X=[[1.0, 2.0], [3.0]]), TypeError,
     "X " + REAL + "a ragged nested sequence (its rows differ in length)"),
    ("long double X", dict(X=np.zeros((2, 2), dtype=np.longdouble)), TypeError, "X " + REAL + "dtype float128"),
    ("datetime X", dict(X=np.zeros((3, 2), dtype="datetime64[s]")), TypeError, "X " + REAL + "dtype datetime64[s]"),
    ("complex X before bad weights", dict(X=VALID["X"] + 0j, weights="bad"), TypeError,
     "X " + REAL + "dtype complex128"),
    ("1-D X", dict(X=np.zeros(2)), ValueError, X_NDIM + "(2,)" + RESHAPE),
    ("0-d X", dict(X=np.float64(1.0)), ValueError, X_NDIM + "()"),
    ("3-D X", dict(X=np.zeros((3, 2, 1))), ValueError, X_NDIM + "(3, 2, 1)"),
    ("complex weights", dict(weights=[[0.5 + 1j, 0.5]]), TypeError, "weights " + REAL + "dtype complex128"),
    ("weights of objects", dict(weights=[[{}, 0.5]]), TypeError, "weights " + REAL + "dtype object"),
    ("weights None", dict(weights=None), TypeError, "weights " + REAL + "None"),
    ("1-D weights", dict(weights=[0.5, 0.5]), ValueError,
     "weights must be a 2-D array (c units per group x s groups), not an array of shape (2,)"),
    ("3-D weights", dict(weights=np.zeros((1, 2, 1))), ValueError,
     "weights must be a 2-D array (c units per group x s groups), not an array of shape (1, 2, 1)"),
    ("means not a sequence", dict(means=0.0), TypeError,
     "means must be a sequence with one entry per group, not a float"),
    ("means a dict", dict(means={0: np.zeros(2), 1: np.ones(2)}), TypeError,
     "means must be a sequence with one entry per group, not a dict"),
    ("covariances None", dict(covariances=None), TypeError,
     "covariances must be a sequence with one entry per group, not None"),
    ("inverses a 0-d array", dict(inverse_covariances=np.array(1.0)), TypeError,
     "inverse_covariances must be a sequence with one entry per group, not an array of shape ()"),
    ("too few covariances", dict(covariances=[EYE]), ValueError,
     "covariances has 1 entries but weights has 2 groups (columns)"),
    ("text mean", dict(means=[np.zeros(2), "ab"]), TypeError, "means[1] " + REAL + "a str"),
    ("mean of text", dict(means=[np.zeros(2), ["a", "b"]]), TypeError, "means[1] " + REAL + "dtype <U1"),
    ("complex inverse", dict(inverse_covariances=[EYE, EYE * 1j]), TypeError,
     "inverse_covariances[1] " + REAL + "dtype complex128"),
    ("covariance None", dict(covariances=[EYE, None]), TypeError, "covariances[1] " + REAL + "None"),
    ("ragged covariance", dict(covariances=[[[1.0, 0.0], [0.0]], EYE]), TypeError,
     "covariances[0] " + REAL + "a ragged nested sequence (its rows differ in length)"),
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
     "the dimension D = 40000 (the number of columns of X) is too large for the eigen-solver, which takes D up "
     "to 32766"),
    # Arrays too large to convert are refused by name (NumPy holds these views in no memory).
    ("X too large to convert", dict(X=np.broadcast_to(np.float32(0), (2**31 - 1, 2**20))), MemoryError,
     "out of memory: X (shape (2147483647, 1048576)) could not be converted to float64"),
    # Refused for its size before it is converted (which would take 32 GB).
    ("c * s = 2^32", dict(weights=np.broadcast_to(np.int8(1), (2**16, 2**16))), ValueError,
     "weights has more units (rows x columns) than fit a 32-bit count"),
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
    (None, TypeError, "outputs must be a sequence of names such as ('ll', 'maha'), not None"),
    (5, TypeError, "outputs must be a sequence of names such as ('ll', 'maha'), not an int"),
    (["ll", 5], TypeError, "outputs must be a sequence of names such as ('ll', 'maha'), not a sequence holding an int"),
])
def test_bad_output_names(outputs, cls, message):
    import dask.array as da
    import quorvane.dask

    for call in (quorvane.score, quorvane.dask.score):
        X = VALID["X"] if call is quorvane.score else da.from_array(VALID["X"])
        with pytest.raises(cls) as info:
            call(**{**VALID, "X": X}, outputs=outputs)
        assert str(info.value) == message, call.__module__
