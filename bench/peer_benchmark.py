"""Quorvane against scikit-learn's GaussianMixture on the W1 workload (a script, not a test).

W1: a Gaussian mixture of s = 8 groups in D = 16 dimensions, N = 20,000 samples (the model
of python/tests/shared_models.py, weights normalised to sum to 1). scikit-learn scores it
with score_samples + predict_proba (double-precision log-sum-exp, NumPy on OpenBLAS with
both cores); Quorvane with one call that returns the log-likelihoods and the posteriors
(100-bit mixing, the module's default threads). The two are timed in turn, repetition
after repetition, so that their ratio compares runs made under the same load; the script
reports the best and the median of each and of the per-repetition ratio, and checks that
the log-likelihoods agree within 1e-12 (relative to max(1, |ll|)) and the posteriors
within 1e-12.

Run through bench/peer_benchmark.sh, which installs what it needs and puts NumPy on OpenBLAS.
In one process with NumPy, OpenBLAS's idle threads spin for about 2^28 cycles after every
call before they sleep, and meanwhile take a core from Quorvane's threads (and from anything
else); the script runs with OPENBLAS_THREAD_TIMEOUT=4 (idle threads sleep at once), which
leaves scikit-learn's own time as it is. Give OPENBLAS_THREAD_TIMEOUT=28 to see the default.
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np
from sklearn.mixture import GaussianMixture
from sklearn.mixture._gaussian_mixture import _compute_precision_cholesky
from threadpoolctl import threadpool_info

import quorvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from shared_models import w1_model  # noqa: E402


def blas_in_use():
    """The BLAS libraries threadpoolctl sees loaded, as (internal_api, num_threads, path)."""
    return [(i["internal_api"], i["num_threads"], i["filepath"]) for i in threadpool_info() if i["user_api"] == "blas"]


def sklearn_model(weights, means, covariances):
    """A GaussianMixture given by its parameters instead of fitted."""
    gm = GaussianMixture(n_components=len(means), covariance_type="full")
    gm.weights_ = np.asarray(weights, dtype=float).ravel()
    gm.means_ = np.asarray(means)
    gm.covariances_ = np.asarray(covariances)
    gm.precisions_cholesky_ = _compute_precision_cholesky(gm.covariances_, "full")
    gm.precisions_ = np.asarray([p @ p.T for p in gm.precisions_cholesky_])
    gm.n_features_in_ = gm.means_.shape[1]
    gm.converged_ = True
    gm.n_iter_ = 0
    gm.lower_bound_ = -np.inf
    return gm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=21)
    args = parser.parse_args()

    blas = blas_in_use()
    print("NumPy's BLAS:", ", ".join(f"{api} ({threads} threads) {path}" for api, threads, path in blas))
    if not any(api == "openblas" for api, _, _ in blas):
        sys.exit("NumPy does not use OpenBLAS here: run bench/peer_benchmark.sh")

    X, weights, means, covs, invs = w1_model(args.samples)
    weights = weights / weights.sum()
    gm = sklearn_model(weights, means, covs)

    def run_sklearn():
        return gm.score_samples(X), gm.predict_proba(X)

    def run_quorvane():
        r = quorvane.score(X, weights, means, covs, invs, outputs=("ll", "group_post"))
        return r.ll, r.group_post

    # Agreement, once.
    sk_ll, sk_post = run_sklearn()
    q_ll, q_post = run_quorvane()
    ll_error = np.max(np.abs(q_ll - sk_ll) / np.maximum(1.0, np.abs(sk_ll)))
    post_error = np.max(np.abs(q_post - sk_post))
    print(f"agreement: log-likelihoods {ll_error:.2e} (relative), posteriors {post_error:.2e}")
    if not (ll_error <= 1e-12 and post_error <= 1e-12):
        sys.exit("the two disagree by more than 1e-12")

    times = {"scikit-learn": [], "quorvane": []}
    ratios = []
    for _ in range(args.repeat):
        for name, f in (("scikit-learn", run_sklearn), ("quorvane", run_quorvane)):
            start = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - start)
        ratios.append(times["scikit-learn"][-1] / times["quorvane"][-1])

    timeout = os.environ.get("OPENBLAS_THREAD_TIMEOUT", "(OpenBLAS's default)")
    print(f"W1: N = {args.samples}, s = 8, D = 16; {args.repeat} repetitions in turn; "
          f"OPENBLAS_THREAD_TIMEOUT = {timeout}")
    print(f"{'':14}{'best':>10}{'median':>10}")
    for name, t in times.items():
        print(f"{name:14}{min(t) * 1e3:8.1f} ms{statistics.median(t) * 1e3:8.1f} ms")
    best_ratio = min(times["scikit-learn"]) / min(times["quorvane"])
    print(f"ratio scikit-learn / quorvane: best times {best_ratio:.2f}, "
          f"per repetition median {statistics.median(ratios):.2f} (range {min(ratios):.2f} - {max(ratios):.2f})")


if __name__ == "__main__":
    main()
