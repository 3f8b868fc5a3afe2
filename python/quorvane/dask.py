"""Scoring a Dask array of samples chunk by chunk: quorvane.dask.score.

Every per-sample result depends on that sample alone, so each row chunk of X is scored by
one in-process call wherever the Dask scheduler runs it (threads, processes, or the
cluster of a distributed Client), and the results are the same bits as one call on the
whole of X. The nll is the left-to-right sum of all log-likelihoods in sample order, as
the module sums them. When chunks fail, the error raised is the earliest chunk's, which is
the one the in-process call raises: a chunk's results are released only by a task that
looks at the outcomes of that chunk and of every chunk before it and raises the first
failure among them, so every task that raises, raises the same error.

A computation that is interrupted or cancelled stops scoring within about 10 ms of the
chunks' polls: on Dask's local schedulers, a KeyboardInterrupt (or any error) ends the
computation and a callback registered here marks its run as cancelled, which the chunks
being scored on its threads see; on a distributed cluster, a chunk whose task the worker
has cancelled (client.cancel, or its futures released) sees that. Either way the chunk's
call raises, its result is dropped, and no chunk of the computation goes on scoring.
"""
import math

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.callbacks import Callback
from dask.highlevelgraph import HighLevelGraph

from . import _scoring
from ._scoring import OUTPUTS, Scores


class _Model:
    """The model arguments as one opaque value of the graph (Dask does not look inside)."""

    def __init__(self, args):
        self.args = args


class _Failure:
    """What a chunk gives when its call raises: the exception, raised later in order."""

    def __init__(self, error):
        self.error = error


class _Cancelled(Exception):
    """Raised inside a chunk's call when its computation was interrupted or cancelled."""


class _Run:
    """One computation of the graph: a task makes a fresh one each time the graph is
    computed, and the chunks scored in that computation look at it."""

    def __init__(self):
        self.cancelled = False


def _finish(dsk, state, errored):
    # Dask's local schedulers call this when a computation ends, also on an interrupt.
    if errored:
        for value in list(state["cache"].values()):
            if isinstance(value, _Run):
                value.cancelled = True


_LOCAL_CANCELLATION = Callback(finish=_finish)
_LOCAL_CANCELLATION.register()


def _distributed_task_cancelled():
    """A function telling whether the distributed task running on this thread was
    cancelled, or None when this thread runs no distributed task."""
    try:
        from distributed.worker import thread_state
    except ImportError:
        return None
    state = getattr(thread_state, "execution_state", None)
    key = getattr(thread_state, "key", None)
    if not state or key is None or "worker" not in state:
        return None
    tasks = state["worker"].state.tasks

    def cancelled():
        task = tasks.get(key)
        return task is None or task.state in ("cancelled", "released", "forgotten")

    return cancelled


def _chunk_poll(run):
    """The poll of a chunk's work in the computation `run` (made on the thread of the chunk's
    task): it raises _Cancelled once that computation was interrupted or the task cancelled."""
    task_cancelled = _distributed_task_cancelled()

    def poll():
        if run.cancelled or (task_cancelled is not None and task_cancelled()):
            raise _Cancelled()

    return poll


def _unknown_chunks(X):
    """The refusal of an X whose chunk sizes are not known."""
    return ValueError(f"X has chunks of unknown size (shape {X.shape}): call X.compute_chunk_sizes() first")


def _score_chunk(x, model, run, threads, outputs):
    poll = _chunk_poll(run)
    try:
        return _scoring._score(x, *model.args, threads, outputs, poll)
    except Exception as error:  # raised in chunk order by _raise_first_failure
        return _Failure(error)


def _failure_of(outcome):
    return outcome.error if isinstance(outcome, _Failure) else None


def _first_failure(failures):
    return next((failure for failure in failures if failure is not None), None)


def _raise_first_failure(failures):
    failure = _first_failure(failures)
    if failure is not None:
        raise failure


def _field(outcome, name, passed):
    # `passed` is the task that has seen the failures of this chunk and those before it:
    # taking it makes the field wait for that check (its value is not needed).
    return getattr(outcome, name)


def _nll(n, ll_blocks):
    # np.add.accumulate adds strictly left to right (no pairwise summation), starting
    # from the running total, exactly as the module's loop does.
    total = np.float64(0.0)
    for block in ll_blocks:
        total = np.add.accumulate(np.concatenate(([total], block)))[-1]
    with np.errstate(invalid="ignore", divide="ignore"):
        return -(total / np.float64(n))


def score(X, weights, means, covariances, inverse_covariances, *, threads=1, outputs=OUTPUTS):
    """Scores a Dask array of samples chunk by chunk; arguments as quorvane.score.

    X: a Dask array (or anything dask.array.asarray takes) of shape (N, D), one sample
        per row, with known chunk sizes. It is rechunked to hold all D columns in each
        chunk; its row chunks are scored independently. The model arguments are shipped
        once with the graph.
    threads: module threads per chunk: 1 by default, one per Dask worker thread, so that
        a worker never runs more threads than it was given; None for the module's rule
        on the worker.
    outputs: as in quorvane.score.

    Returns Scores whose fields are Dask arrays: nll a 0-d array, ll (N,), unit_post
    (N, c*s), group_post and maha (N, s), each row-chunked like X (None when not asked
    for). Compute them together (dask.compute(*result)) so that each chunk is scored once.
    They are the bits one quorvane.score call on the whole X returns, and computing them
    raises what that call raises. Malformed arguments and refusals that need no sample
    are raised here at once, before anything is computed.
    """
    flags = _scoring.wanted(outputs)
    _scoring.thread_count(threads)  # checked here, before anything is computed
    if not isinstance(X, da.Array):
        # What NumPy makes no array of real numbers of is refused as quorvane.score refuses it.
        try:
            array = np.asarray(X)
        except Exception:
            array = None
        if array is None or array.dtype.kind not in "biuf":
            _scoring.score(X, weights, means, covariances, inverse_covariances, outputs=())
        X = array
    if any(math.isnan(size) for size in X.shape):
        raise _unknown_chunks(X)
    c, s = _scoring.check(X, weights, means, covariances, inverse_covariances)
    if isinstance(X, np.ndarray):
        # Named at random rather than by a hash of the values, which would read all of X
        # now (and copy it first, were it a strided or broadcast view).
        X = da.from_array(X, name=False)
    if X.numblocks[1] != 1:
        X = X.rechunk({1: -1})

    token = tokenize(X, weights, means, covariances, inverse_covariances, threads, flags)
    name = {part: f"quorvane-{part}-{token}" for part in ("chunk", "nll") + OUTPUTS}
    asked = tuple(out for out, flag in zip(OUTPUTS, flags) if flag)
    chunk_outputs = asked if "ll" in asked else asked + ("ll",)  # the nll needs ll

    # Chunk i's results pass through a task that sees the failures of chunks 0 .. i: the
    # first failure of each whole block of chunks before it, then those of its own block
    # (blocks of about sqrt(n) chunks keep this to O(n sqrt(n)) edges and two steps deep).
    n = X.numblocks[0]
    block = math.isqrt(max(n - 1, 0)) + 1
    model_key = "quorvane-model-" + token
    run_key = "quorvane-run-" + token
    failure = [("quorvane-failure-" + token, i) for i in range(n)]
    first = [("quorvane-first-" + token, j) for j in range(0, n, block)]
    core = {model_key: _Model((weights, means, covariances, inverse_covariances)), run_key: (_Run,)}
    for j, key in enumerate(first):
        core[key] = (_first_failure, failure[j * block : (j + 1) * block])
    fields = {out: {} for out in chunk_outputs}
    for i in range(n):
        chunk = (name["chunk"], i)
        passed = ("quorvane-passed-" + token, i)
        core[chunk] = (_score_chunk, (X.name, i, 0), model_key, run_key, threads, chunk_outputs)
        core[failure[i]] = (_failure_of, chunk)
        core[passed] = (_raise_first_failure, first[: i // block] + failure[i - i % block : i + 1])
        for out in chunk_outputs:
            key = (name[out], i) if out == "ll" else (name[out], i, 0)
            fields[out][key] = (_field, chunk, out, passed)
    N = X.shape[0]
    nll_layer = {(name["nll"],): (_nll, N, [(name["ll"], i) for i in range(n)])}

    layers = dict(X.dask.layers)
    dependencies = dict(X.dask.dependencies)
    layers[name["chunk"]] = core
    dependencies[name["chunk"]] = set(X.__dask_layers__())
    for out in chunk_outputs:
        layers[name[out]] = fields[out]
        dependencies[name[out]] = {name["chunk"]}
    layers[name["nll"]] = nll_layer
    dependencies[name["nll"]] = {name["ll"]}
    graph = HighLevelGraph(layers, dependencies)

    rows = X.chunks[0]
    widths = {"unit_post": c * s, "group_post": s, "maha": s}

    def result(out):
        if not flags[OUTPUTS.index(out)]:
            return None
        if out == "ll":
            return da.Array(graph, name[out], chunks=(rows,), meta=np.empty((0,), np.float64))
        return da.Array(graph, name[out], chunks=(rows, (widths[out],)), meta=np.empty((0, 0), np.float64))

    nll = da.Array(graph, name["nll"], chunks=(), meta=np.empty((), np.float64))
    return Scores(nll, *(result(out) for out in OUTPUTS))
