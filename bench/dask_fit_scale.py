"""Scale benchmark of fitting on Dask (a script, not a test).

N samples (2,000,000 by default) of the W1 workload's model (c = 1, s = 8, D = 16; built
as in python/tests/shared_models.py) are fitted from the same start for a few EM steps
  - in process, on both cores (the fitting core's threads);
  - on a LocalCluster of 2 worker processes with 1 thread each (127.0.0.1), X already on
    the workers in row chunks (100,000 rows by default), each step one pass over the chunks.
The two are run in turn, repetition after repetition, so that the ratio compares runs made
under the same load; the script reports the time per EM step of each (best and median), the
per-repetition ratio, the peak memory of this process and of each worker, and checks that
the parameters, the trace and the number of steps are the same bits.

Run with the package installed (scripts/test.sh builds build/python-venv):
    build/python-venv/bin/python -P bench/dask_fit_scale.py [--samples N] [--chunk ROWS] [--steps S] [--repeat R]
"""
import argparse
import logging
import pathlib
import resource
import statistics
import sys
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

from quorvane import _core
from quorvane._dask_fit import DaskSamples

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from shared_models import w1_model  # noqa: E402


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux: kB


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2_000_000)
    parser.add_argument("--chunk", type=int, default=100_000, help="rows per chunk")
    parser.add_argument("--steps", type=int, default=3, help="EM steps per fit")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    N = args.samples
    X, *_ = w1_model(N)
    X = np.ascontiguousarray(X)
    print(f"W1 model: c = 1, s = 8, D = 16; N = {N:,} samples ({X.nbytes / 1e6:.0f} MB), "
          f"chunks of {args.chunk:,} rows, {args.steps} EM steps per fit")
    # One start for both: k-means++ and Lloyd's steps on the first 100,000 samples' groups.
    labels = _core.kmeans_labels(X[:100_000], 8, 1, 0)
    start = _core.start_from_labels(X[:100_000], 8, labels, [0], 1e-6, 0)

    def in_process():
        return _core.fit_from(X, *start, [0], args.steps, 0.0, 1e-6, 0, 0)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, memory_limit=0, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        Xd = client.persist(da.from_array(X, chunks=(args.chunk, 16)))
        wait(Xd)
        samples = DaskSamples(Xd)

        def on_dask():
            return _core.fit_from_samples(samples, *start, [0], args.steps, 0.0, 1e-6, 0)

        times = {"in process": [], "Dask": []}
        for _ in range(args.repeat):
            for name, fit in (("in process", in_process), ("Dask", on_dask)):
                begin = time.perf_counter()
                result = fit()
                times[name].append((time.perf_counter() - begin) / (args.steps + 1))
                if name == "in process":
                    local = result
                else:
                    (params, report), (local_params, local_report) = result, local
                    same = all(np.array_equal(a.view(np.uint64), b.view(np.uint64))
                               for a, b in zip(params, local_params))
                    same &= [s["log_likelihood"] for s in report["steps"]] == \
                            [s["log_likelihood"] for s in local_report["steps"]]
                    same &= report["iterations"] == local_report["iterations"]
                    if not same:
                        raise SystemExit("the Dask fit differs from the in-process fit")
        worker_peaks = client.run(peak_rss_mb)

    print("time per pass (an EM step, or the last E-step), the fit's passes timed together:")
    print(f"{'':12} {'best':>9} {'median':>9} {'ratio best':>11} {'ratio median':>13}")
    base = times["in process"]
    for name, ts in times.items():
        ratios = [t / b for t, b in zip(ts, base)]
        print(f"{name:12} {min(ts):8.3f}s {statistics.median(ts):8.3f}s {min(ratios):11.2f} "
              f"{statistics.median(ratios):13.2f}")
    print("ratio: time / in-process time of the same repetition; parameters, trace and steps identical bit for bit")
    print(f"peak memory: this process {peak_rss_mb():.0f} MB (X in process)")
    for address, mb in sorted(worker_peaks.items()):
        print(f"peak memory: worker {address} {mb:.0f} MB")


if __name__ == "__main__":
    main()
