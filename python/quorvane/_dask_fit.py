"""Fitting on a Dask array of samples: the samples object the fitting core asks for sums.

The core runs the fit (k-means++ and Lloyd's steps, the start, every EM step and its
control) on the caller's thread and asks this object for each pass's sums. Each pass is
one Dask computation over X's row chunks: every chunk (a run of whole blocks of 1000
samples) gives the nodes of the block tree it holds whole, and combine_nodes puts them
together as the in-process fit does, so the parameters, the trace and the number of steps
are the same bits as an in-process fit of the same samples, whatever the chunking and
however many workers. The model (or the centres) travels once per pass, as one value of
the graph; a worker lost in a pass is Dask's to retry (every task is a pure function of
its inputs).
"""
import math

import dask
import dask.array as da
import numpy as np

from . import _core
from ._scoring import _public_error
from .dask import _chunk_poll, _Failure, _Run, _unknown_chunks

BLOCK = _core.FIT_BLOCK_SIZE


def _guarded(function, *args):
    try:
        return function(*args)
    except Exception as error:
        return _Failure(error)


def _aligned_rows(chunks, n):
    """Row chunks whose boundaries fall on multiples of BLOCK (the last may be short): each
    boundary moved to the nearest multiple, at least one block apart."""
    bounds, position = [], 0
    for size in chunks[:-1]:
        position += size
        bound = int(round(position / BLOCK)) * BLOCK
        if 0 < bound < n and (not bounds or bound > bounds[-1]):
            bounds.append(bound)
    edges = [0] + bounds + [n]
    return tuple(b - a for a, b in zip(edges, edges[1:]))


class DaskSamples:
    """The samples of a fit held as a Dask array X (N, D), one sample per row, with known
    chunk sizes."""

    def __init__(self, X):
        X = da.asarray(X)
        if X.ndim != 2:
            raise ValueError(f"X must be a 2-D array (n_samples x n_features), not an array of shape {X.shape}")
        if any(math.isnan(size) for size in X.shape) or any(math.isnan(c) for axis in X.chunks for c in axis):
            raise _unknown_chunks(X)
        self.N, self.D = int(X.shape[0]), int(X.shape[1])
        self.given = X  # as the caller chunked it, for the messages that name a chunk
        X = X.astype(np.float64)  # before the persist below, so that a pass does not convert again
        rows = _aligned_rows(X.chunks[0], self.N) if self.N else (0,)
        if rows != X.chunks[0] or X.numblocks[1] != 1:
            # Chunks that hold whole blocks; kept in memory, as every pass reads them.
            X = X.rechunk({0: rows, 1: -1}).persist()
        self.X = X
        self.total = -(-self.N // BLOCK)
        self.firsts = list(np.cumsum((0,) + self.X.chunks[0][:-1]) // BLOCK)
        self.labels = None

    def set_labels(self, labels):
        """The groups (0 .. s-1, one per sample, checked by the caller) of a start from labels."""
        self.labels = da.from_array(np.asarray(labels, dtype=np.int32), chunks=(self.X.chunks[0],))

    def _compute(self, function, *shared, labelled=False):
        """function(chunk, first block, *shared[, labels chunk]) on every chunk; the
        results in chunk order, raising the earliest chunk's failure. The shared values
        (the model, the centres) are one value of the graph: they travel once per worker."""
        shared = dask.delayed(shared, pure=True, traverse=False)
        # A fresh value per computation, which the chunks' work looks at between blocks: an
        # interrupted or cancelled pass stops (see quorvane.dask).
        run = dask.delayed(_Run, pure=False)()
        chunks = self.X.to_delayed().ravel()
        labels = self.labels.to_delayed().ravel() if labelled else [None] * len(chunks)
        tasks = [dask.delayed(_call_chunk, pure=False)(function, shared, run, chunk, int(first), label)
                 for chunk, first, label in zip(chunks, self.firsts, labels)]
        results = dask.compute(*tasks)
        for result in results:
            if isinstance(result, _Failure):
                raise result.error
        return results

    def _combine(self, node_lists):
        return _core.combine_nodes([node for nodes in node_lists for node in nodes], self.total)

    def sample(self, i):
        return np.asarray(self.X[i].compute(), dtype=np.float64)

    def em_statistics(self, model):
        return self._combine(self._compute(_chunk_em, self.total, *model))

    def nearest_block_sums(self, centres):
        return np.concatenate(self._compute(_chunk_nearest_sums, np.ascontiguousarray(centres)))

    def nearest_distances(self, centres, block):
        i = int(np.searchsorted(self.firsts, block, side="right")) - 1
        chunk = self.X.blocks[i, 0]
        return dask.compute(dask.delayed(_chunk_nearest_block)(chunk, block - self.firsts[i],
                                                                np.ascontiguousarray(centres)))[0]

    def label_sums(self, s, centres):
        if centres is None:
            return self._combine(self._compute(_chunk_label_sums, self.total, s, None, labelled=True))
        return self._combine(self._compute(_chunk_label_sums, self.total, s, np.ascontiguousarray(centres)))

    def label_shifted(self, s, centres, means):
        means = np.ascontiguousarray(means)
        if centres is None:
            return self._combine(self._compute(_chunk_label_shifted, self.total, s, None, means, labelled=True))
        return self._combine(self._compute(_chunk_label_shifted, self.total, s, np.ascontiguousarray(centres), means))

    def first_non_finite(self):
        """(chunk, row in the chunk, sample) of the first non-finite sample, or None: the
        chunks as the caller made them."""
        chunks = self.given.to_delayed()
        rows = dask.compute(*[dask.delayed(_first_non_finite_row)(list(row)) for row in chunks])
        position = 0
        for i, row in enumerate(rows):
            if row >= 0:
                return i, int(row), position + int(row)
            position += self.given.chunks[0][i]
        return None


def _call_chunk(function, shared, run, chunk, first, labels):
    extra = () if labels is None else (np.asarray(labels),)
    return _guarded(function, _chunk_poll(run), np.ascontiguousarray(chunk, dtype=np.float64), first, *shared, *extra)


def _chunk_em(poll, chunk, first, total, weights, means, covariances, inverses):
    try:
        return _core.chunk_em(chunk, first, total, weights, means, covariances, inverses, poll=poll)
    except _core.CoreError as error:
        raise _public_error(error) from None


def _chunk_nearest_sums(poll, chunk, first, centres):
    return _core.chunk_nearest_sums(chunk, centres, poll=poll)


def _chunk_nearest_block(chunk, block, centres):
    return _core.chunk_nearest_block(np.ascontiguousarray(chunk, dtype=np.float64), int(block), centres)


def _chunk_label_sums(poll, chunk, first, total, s, centres, labels=None):
    return _core.chunk_label_sums(chunk, first, total, s, centres, None if labels is None else labels.tolist(),
                                  poll=poll)


def _chunk_label_shifted(poll, chunk, first, total, s, centres, means, labels=None):
    return _core.chunk_label_shifted(chunk, first, total, s, centres, None if labels is None else labels.tolist(),
                                     means, poll=poll)


def _first_non_finite_row(blocks):
    """The first row of a chunk (its column blocks in a row) holding NaN or infinity, or -1."""
    chunk = np.concatenate([np.asarray(b) for b in blocks], axis=1)
    bad = ~np.isfinite(chunk).all(axis=1)
    return int(np.argmax(bad)) if bad.any() else -1
