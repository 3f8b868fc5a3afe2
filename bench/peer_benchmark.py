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

Run through bench/peer_benchmark.sh, which installs what it needs and points this process
at OpenBLAS; the script checks that NumPy and Quorvane's module really run on it: every
BLAS and LAPACK library loaded in the process comes from that OpenBLAS, and threadpoolctl
sees it with its threads.
In one process with NumPy, OpenBLAS's idle threads spin for about 2^28 cycles after every
call before they sleep, and meanwhile take a core from Quorvane's threads (and from anything
else); the script runs with OPENBLAS_THREAD_TIMEOUT=4 (idle threads sleep at once), which
leaves scikit-learn's own time as it is. Give OPENBLAS_THREAD_TIMEOUT=28 to see the default.
"""
import argparse
import os
import pathlib
import re
import statistics
import sys
import time

import numpy as np
from sklearn.mixture import GaussianMixture
from threadpoolctl import threadpool_info

import quorvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from shared_models import w1_model  # noqa: E402


def blas_in_use():
    """The BLAS libraries threadpoolctl sees loaded, as (internal_api, num_threads, path)."""
    return [(i["internal_api"], i["num_threads"], i["filepath"]) for i in threadpool_info() if i["user_api"] == "blas"]


def loaded_linear_algebra():
    """The BLAS and LAPACK libraries mapped into this process (NumPy's, SciPy's and those of
    quorvane's module, whose dsyevd_ comes from one of them), as real paths."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if len(line.split()) >= 6}
    return sorted({os.path.realpath(p) for p in paths
                   if re.search(r"/lib(open)?blas[^/]*\.so|/liblapack[^/]*\.so", p)})


def check_openblas(folder):
    """Exits unless NumPy and quorvane's module run on the OpenBLAS in `folder` alone."""
    blas = blas_in_use()
    print("threadpoolctl:", ", ".join(f"{api} ({threads} threads) {path}" for api, threads, path in blas))
    loaded = loaded_linear_algebra()
    print("BLAS and LAPACK loaded:", ", ".join(loaded))
    folder = os.path.realpath(folder)
    others = [p for p in loaded if os.path.dirname(p) != folder]
    if not any(api == "openblas" for api, _, _ in blas) or others or not any("lapack" in p for p in loaded):
        sys.exit(f"this process does not run on the OpenBLAS of {folder} alone: run bench/peer_benchmark.sh")


def sklearn_model(weights, means, covariances, inverse_covariances):
    """A GaussianMixture given by its parameters instead of fitted: the fitted attributes
    GaussianMixture documents, set from the model. precisions_cholesky_ is, as documented,
    the lower Cholesky factor of each precision matrix (the inverse covariance), as fit
    makes it from precisions_init. (fit with the parameters as initial values and
    max_iter=0 would do the same, but scikit-learn 1.2 then fails on covariances_.)"""
    gm = GaussianMixture(n_components=len(means), covariance_type="full")
    gm.weights_ = np.asarray(weights, dtype=float).ravel()
    gm.means_ = np.asarray(means)
    gm.covariances_ = np.asarray(covariances)
    gm.precisions_ = np.asarray(inverse_covariances)
    gm.precisions_cholesky_ = np.linalg.cholesky(gm.precisions_)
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

    X, weights, means, covs, invs = w1_model(args.samples)
    weights = weights / weights.sum()
    gm = sklearn_model(weights, means, covs, invs)
    quorvane.score(X[:1], weights, means, covs, invs)  # the module has loaded its LAPACK
    check_openblas(os.environ.get("QUORVANE_PEER_OPENBLAS", "(not set)"))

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
