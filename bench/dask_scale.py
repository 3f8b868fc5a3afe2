"""Scale benchmark of quorvane.dask.score (a script, not a test).

N samples (2,000,000 by default) of the W1 workload's model (c = 1, s = 8, D = 16; built
as in python/tests/shared_models.py) are scored
  - in process: quorvane.score on the whole X, with the module's default threads;
  - on a LocalCluster of 2 worker processes with 1 thread each (127.0.0.1), X already on
    the workers in row chunks:
      "gathered": every result computed and brought back to this process;
      "on workers": every result computed on the workers, only the nll brought back.
The three are run in turn, repetition after repetition, so that the ratios compare runs
made under the same load; the script reports the best and the median time of each, their
throughput, the per-repetition ratio to the in-process time (best and median), the peak
memory of this process and of each worker, and checks that the bits are the same.

Run with the package installed (scripts/test.sh builds build/python-venv):
    build/python-venv/bin/python -P bench/dask_scale.py [--samples N] [--chunk ROWS] [--repeat R]
"""
import argparse
import logging
import pathlib
import resource
import statistics
import sys
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import quorvane
import quorvane.dask

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from shared_models import w1_model  # noqa: E402


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # Linux: kB


def timed(f):
    start = time.perf_counter()
    value = f()
    return time.perf_counter() - start, value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=2_000_000)
    parser.add_argument("--chunk", type=int, default=100_000, help="rows per chunk")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    N = args.samples

    X, *params = w1_model(N)
    print(f"W1 model: c = 1, s = 8, D = 16; N = {N:,} samples ({X.nbytes / 1e6:.0f} MB), "
          f"chunks of {args.chunk:,} rows")

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, memory_limit=0, silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        Xd = client.persist(da.from_array(X, chunks=(args.chunk, 16)))
        wait(Xd)
        times = {"in process": [], "gathered": [], "on workers": []}
        for _ in range(args.repeat):
            t, local = timed(lambda: quorvane.score(X, *params))
            times["in process"].append(t)
            t, gathered = timed(lambda: dask.compute(*quorvane.dask.score(Xd, *params)))
            times["gathered"].append(t)
            t, nll = timed(lambda: quorvane.dask.score(Xd, *params).nll.compute())
            times["on workers"].append(t)
            same = all(np.array_equal(np.asarray(a).view(np.uint64), np.asarray(b).view(np.uint64))
                       for a, b in zip(gathered, local)) and np.float64(nll) == np.float64(local.nll)
            if not same:
                raise SystemExit("the Dask results differ from the in-process results")
            del gathered
        worker_peaks = client.run(peak_rss_mb)

    print(f"{'':12} {'best':>9} {'median':>9} {'samples/s (best)':>17} {'ratio best':>11} {'ratio median':>13}")
    base = times["in process"]
    for name, ts in times.items():
        ratios = [t / b for t, b in zip(ts, base)]
        print(f"{name:12} {min(ts):8.2f}s {statistics.median(ts):8.2f}s {N / min(ts):17,.0f} "
              f"{min(ratios):11.2f} {statistics.median(ratios):13.2f}")
    print("ratio: time / in-process time of the same repetition; results identical bit for bit")
    print(f"peak memory: this process {peak_rss_mb():.0f} MB (X and all results in process, plus the gathered copy)")
    for address, mb in sorted(worker_peaks.items()):
        print(f"peak memory: worker {address} {mb:.0f} MB")


if __name__ == "__main__":
    main()
