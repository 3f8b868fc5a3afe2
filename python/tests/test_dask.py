"""quorvane.dask.score on a LocalCluster of two worker processes on 127.0.0.1: the same
bits as one in-process call for every chunking, and the error that call raises."""
import dask
import dask.array as da
import numpy as np
import pytest

import quorvane
import quorvane.dask
from shared_models import EIGEN, OVERFLOW, full_catalogue_mixture, laplace_overflow, tiny_m_model, tiny_m_sample, w1_model
from support import assert_same_scores


def computed(result):
    """The Scores of a quorvane.dask.score result, computed in one pass."""
    values = dask.compute(*[r for r in result if r is not None])
    it = iter(values)
    return quorvane.Scores(*[None if r is None else next(it) for r in result])


def split(n, sizes):
    """Row chunk sizes: the given sizes, then the rest in one chunk."""
    rest = n - sum(sizes)
    return tuple(sizes) + ((rest,) if rest else ())


W1 = w1_model(203)
MIXTURE = full_catalogue_mixture()

# (model, row chunks, column chunks): one chunk, even and uneven rows, one sample per
# chunk, and columns split (rechunked to whole rows).
CHUNKINGS = [
    ("W1", (203,), 16),
    ("W1", (50, 50, 50, 50, 3), 16),
    ("W1", split(203, (1, 100, 2)), 16),
    ("W1", (64, 64, 64, 11), 5),
    ("mixture", (1,) * 22, 6),
    ("mixture", (10, 12), 4),
]


@pytest.mark.parametrize("model, rows, cols", CHUNKINGS)
def test_same_bits_as_one_call(client, model, rows, cols):
    X, *params = W1 if model == "W1" else MIXTURE
    expected = quorvane.score(X, *params)
    result = quorvane.dask.score(da.from_array(X, chunks=(rows, cols)), *params)
    assert result.ll.chunks == (rows,) and result.unit_post.chunks[0] == rows
    assert_same_scores(computed(result), expected, f"{model} in chunks {rows}")


def test_fewer_outputs_and_no_samples(client):
    X, *params = W1
    expected = quorvane.score(X, *params, outputs=("group_post",))
    result = quorvane.dask.score(da.from_array(X, chunks=37), *params, outputs=("group_post",))
    assert_same_scores(computed(result), expected, "group posteriors only")
    empty = np.zeros((0, 16))
    assert_same_scores(computed(quorvane.dask.score(da.from_array(empty), *params)),
                       quorvane.score(empty, *params), "no samples")


def test_threaded_scheduler_and_module_threads():
    # Without a client Dask's local threads run the chunks; two module threads per chunk.
    X, *params = W1
    result = quorvane.dask.score(da.from_array(X, chunks=60), *params, threads=2)
    with dask.config.set(scheduler="threads"):
        assert_same_scores(computed(result), quorvane.score(X, *params), "local threads")


def in_process_error(X, params):
    with pytest.raises(Exception) as info:
        quorvane.score(X, *params)
    return info.value


FAILING = laplace_overflow([7, 8, 20], N=24)
# With 16 chunks the failures are summarised in blocks of 4: row 3 ends the first block,
# and the last chunk learns of it through that block's summary alone.
FAILING_3_OF_16 = laplace_overflow([3], N=16)
# Every sample fails: at sample 0 with the eigen-solver failure (or the overflow), at the
# others with the other error; only the earliest chunk's error is the in-process one.
EIGEN_FIRST = (np.vstack([np.ones(6)] + [tiny_m_sample()] * 11),) + tiny_m_model()
OVERFLOW_FIRST = (np.vstack([tiny_m_sample()] + [np.ones(6)] * 11),) + tiny_m_model()

# (case, row chunks, message of the in-process error)
FAILING_CHUNKINGS = [
    ("overflow at 7, 8, 20", (24,), OVERFLOW),
    ("overflow at 7, 8, 20", (1,) * 24, OVERFLOW),
    ("overflow at 7, 8, 20", (8, 16), OVERFLOW),
    ("overflow at 7, 8, 20", (5, 3, 12, 4), OVERFLOW),
    ("overflow at 3 of 16", (1,) * 16, OVERFLOW),
    ("eigen first", (1,) * 12, EIGEN),
    ("eigen first", (3, 9), EIGEN),
    ("overflow first", (1,) * 12, OVERFLOW),
]


@pytest.mark.parametrize("case, rows, message", FAILING_CHUNKINGS)
def test_first_failing_chunk_raises_the_in_process_error(client, case, rows, message):
    X, *params = {"overflow at 7, 8, 20": FAILING, "overflow at 3 of 16": FAILING_3_OF_16,
                  "eigen first": EIGEN_FIRST, "overflow first": OVERFLOW_FIRST}[case]
    expected = in_process_error(X, params)
    assert str(expected) == message
    result = quorvane.dask.score(da.from_array(X, chunks=(rows, X.shape[1])), *params)
    for attempt in range(3):  # the order in which the chunks fail varies from run to run
        with pytest.raises(quorvane.QuorvaneError) as info:
            computed(result)
        assert (str(info.value), info.value.diagnostic) == (str(expected), expected.diagnostic)
    # Each output alone raises it too, and so does the last chunk's part alone: it waits for
    # the first failure of every chunk before it.
    with pytest.raises(quorvane.QuorvaneError) as info:
        result.maha.compute()
    assert str(info.value) == message
    with pytest.raises(quorvane.QuorvaneError) as info:
        result.ll[-1:].compute()
    assert (str(info.value), info.value.diagnostic) == (str(expected), expected.diagnostic)


@pytest.mark.parametrize("what, X, changes, cls", [
    ("complex X", da.zeros((10, 2), chunks=5, dtype=complex), {}, TypeError),
    ("1-D X", da.zeros(10, chunks=5), {}, ValueError),
    ("means too short", da.zeros((10, 2), chunks=5), {"means": [np.zeros(3)]}, ValueError),
    ("1-row X, 3-value mean", da.zeros((1, 2), chunks=1), {"means": [np.zeros(3)]}, ValueError),
    ("79 units per group", da.zeros((10, 2), chunks=5), {"weights": np.full((79, 1), 1 / 79)},
     quorvane.QuorvaneError),
])
def test_refusals_known_before_scoring_are_raised_at_once(what, X, changes, cls):
    params = dict(weights=[[1.0]], means=[np.zeros(2)], covariances=[np.eye(2)], inverse_covariances=[np.eye(2)])
    params.update(changes)
    with pytest.raises(cls) as expected:
        quorvane.score(X.compute(), **params)
    with pytest.raises(cls) as info:
        quorvane.dask.score(X, **params)
    assert str(info.value) == str(expected.value)
