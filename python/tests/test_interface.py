"""How quorvane.score takes its arguments and makes its results; the estimator."""
import pickle
import threading
import tracemalloc

import numpy as np
import pytest

import quorvane
from shared_models import full_catalogue_mixture, w1_model
from support import assert_bits, assert_same_scores


@pytest.fixture(scope="module")
def w1():
    return w1_model(200)


@pytest.fixture(scope="module")
def w1_scores(w1):
    return quorvane.score(*w1, threads=1)


def test_layouts_of_the_same_values_give_the_same_bits(w1, w1_scores):
    X, weights, means, covs, invs = w1
    X32 = X.astype(np.float32)
    wide = np.zeros((X.shape[0], 2 * X.shape[1]))
    wide[:, ::2] = X
    variants = {
        "X in Fortran order": (np.asfortranarray(X), weights, means, covs, invs),
        "X a strided view": (wide[:, ::2], weights, means, covs, invs),
        "X a list": (X.tolist(), weights, means, covs, invs),
        "stacked arrays": (X, np.asarray(weights), np.stack(means), np.stack(covs), np.stack(invs)),
        "tuples, Fortran-ordered matrices": (X, weights, tuple(means), tuple(np.asfortranarray(c) for c in covs),
                                             tuple(np.asfortranarray(i) for i in invs)),
        "means as (1, D) and (D, 1)": (X, weights, [m.reshape(1, -1) if g % 2 else m.reshape(-1, 1)
                                                    for g, m in enumerate(means)], covs, invs),
        "trailing axes of length 1, as in Octave": (X, weights, [m[:, None, None] for m in means],
                                                    [c[:, :, None] for c in covs], invs),
        "extra entries of any kind": (X, weights, means + ["not read"], covs + [None], invs + [1j]),
    }
    for name, args in variants.items():
        assert_same_scores(quorvane.score(*args, threads=1), w1_scores, name)
    # Values that float32 and integers hold exactly convert to the same float64 values.
    assert_same_scores(quorvane.score(X32, *w1[1:]), quorvane.score(X32.astype(np.float64), *w1[1:]), "float32 X")
    Xi = np.round(X).astype(np.int32)
    assert_same_scores(quorvane.score(Xi, *w1[1:]), quorvane.score(Xi.astype(np.float64), *w1[1:]), "integer X")
    Xb = X > 0.5  # bool converts to 0.0 and 1.0
    assert_same_scores(quorvane.score(Xb, *w1[1:]), quorvane.score(Xb.astype(np.float64), *w1[1:]), "bool X")


def test_only_the_outputs_asked_for_are_made(w1, w1_scores):
    for outputs in [(), ("ll",), ("unit_post",), ("group_post", "maha"), ("maha", "ll", "unit_post")]:
        got = quorvane.score(*w1, outputs=outputs)
        expected = w1_scores._replace(**{f: None for f in quorvane.OUTPUTS if f not in outputs})
        assert_same_scores(got, expected, f"outputs={outputs}")
        for field in outputs:
            array = getattr(got, field)
            assert array.flags.c_contiguous and array.flags.owndata and array.dtype == np.float64


def test_results_not_asked_for_are_never_allocated():
    # c = 78 units in 3 groups: the unit posteriors of 4000 samples take 7.5 MB, the
    # log-likelihoods 32 kB. NumPy reports its allocations to tracemalloc.
    X, weights, means, covs, invs = full_catalogue_mixture()
    X = np.repeat(X, 200, axis=0)[:4000]
    model = quorvane.EllipticalMixture.from_parameters(weights, means, covs, invs)
    tracemalloc.start()
    try:
        ll = model.score_samples(X)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert ll.shape == (4000,)
    assert peak < 1_000_000, f"score_samples allocated {peak} bytes"


def test_thread_counts_give_the_same_bits(w1, w1_scores, monkeypatch):
    for threads in [2, 3, 1024, None]:
        assert_same_scores(quorvane.score(*w1, threads=threads), w1_scores, f"threads={threads}")
    for setting in ["1", "3", "junk"]:
        monkeypatch.setenv("QUORVANE_NUM_THREADS", setting)
        assert_same_scores(quorvane.score(*w1), w1_scores, f"QUORVANE_NUM_THREADS={setting}")


def test_concurrent_calls_from_python_threads(w1, w1_scores):
    # The GIL is released while scoring: calls from several Python threads run at once,
    # each on two module threads, and each gets the bits of a call alone.
    results = [None] * 4

    def run(k):
        results[k] = quorvane.score(*w1, threads=2)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for k, r in enumerate(results):
        assert_same_scores(r, w1_scores, f"thread {k}")


def test_nothing_is_read_without_samples():
    # As in Octave: with no sample, neither D nor any group is looked at.
    r = quorvane.score(np.zeros((0, 3)), [[0.5, 0.5]], "not a sequence", None, 7)
    assert np.isnan(r.nll)
    assert r.ll.shape == (0,) and r.unit_post.shape == (0, 2) and r.maha.shape == (0, 2)


@pytest.mark.parametrize("covariance", [np.ones((2, 2)), np.array([[1.0, 0.0], [0.0, -1.0]])],
                         ids=["singular", "indefinite"])
def test_no_samples_score_nan_under_any_covariance(covariance):
    # The mean of no log-likelihoods is 0/0, whatever the model: no sample means nothing to
    # refuse. One sample at the mean scores -inf (log det = -inf) or NaN (a negative
    # eigenvalue), without an error either.
    params = ([[1.0]], [np.zeros(2)], [covariance], [np.eye(2)])
    r = quorvane.score(np.zeros((0, 2)), *params)
    assert np.isnan(r.nll) and r.ll.shape == (0,)
    model = quorvane.EllipticalMixture.from_parameters(*params)
    assert np.isnan(model.score(np.zeros((0, 2))))
    one = quorvane.score(np.zeros((1, 2)), *params).nll
    assert one == -np.inf if covariance[1, 1] > 0 else np.isnan(one)


def test_estimator_methods(w1, w1_scores):
    X, weights, means, covs, invs = w1
    model = quorvane.EllipticalMixture.from_parameters(weights, means, covs, invs).set_params(threads=1)
    assert_bits(model.score_samples(X), w1_scores.ll, "score_samples")
    assert_bits(model.predict_proba(X), w1_scores.group_post, "predict_proba")
    assert_bits(model.predict_unit_proba(X), w1_scores.unit_post, "predict_unit_proba")
    assert_bits(model.mahalanobis(X), w1_scores.maha, "mahalanobis")
    assert_bits(model.score(X), -w1_scores.nll, "score")
    assert np.array_equal(model.predict(X), np.argmax(w1_scores.group_post, axis=1))
    # The samples were drawn from the groups in turn and the groups lie apart.
    assert np.mean(model.predict(X) == np.arange(len(X)) % 8) > 0.9
    restored = pickle.loads(pickle.dumps(model))
    assert_bits(restored.score_samples(X), w1_scores.ll, "pickled estimator")
    assert model.get_params()["threads"] == 1
    assert model.set_params(threads=2).threads == 2
    with pytest.raises(ValueError, match="invalid parameter 'bogus'"):
        model.set_params(bogus=1)


def test_estimator_inverts_the_covariances_when_not_given():
    # Inverses of powers of two are exact, so both ways give the same bits.
    X = np.array([[1.0, -2.0], [0.5, 3.0], [40.0, 2.0]])
    covs = [np.diag([4.0, 0.25]), np.diag([2.0, 8.0])]
    invs = [np.diag([0.25, 4.0]), np.diag([0.5, 0.125])]
    given = quorvane.EllipticalMixture.from_parameters([[0.3, 0.7]], [np.zeros(2), np.ones(2)], covs, invs)
    derived = quorvane.EllipticalMixture.from_parameters([[0.3, 0.7]], [np.zeros(2), np.ones(2)], covs)
    assert_bits(derived.predict_proba(X), given.predict_proba(X), "posteriors")
    # By hand: sum of inverse variance times squared offset.
    assert_bits(derived.mahalanobis(X), [[16.25, 1.125], [36.0625, 0.625], [416.0, 760.625]], "Mahalanobis")


def test_wrappers_pickle():
    # Dask ships functions by reference: the public functions must pickle.
    import quorvane.dask

    for f in [quorvane.score, quorvane.dask.score]:
        assert pickle.loads(pickle.dumps(f)) is f
    error = pickle.loads(pickle.dumps(quorvane.QuorvaneError("text\n", "matrix\n")))
    assert (str(error), error.diagnostic) == ("text\n", "matrix\n")
