"""Scores a million samples chunk by chunk on a local Dask cluster of two processes."""
import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import quorvane
import quorvane.dask

weights = [[0.7, 0.3]]
means = [np.zeros(2), np.array([1.0, 2.0])]
covariances = [np.eye(2), np.array([[2.0, 0.5], [0.5, 1.0]])]
inverses = [np.linalg.inv(c) for c in covariances]

if __name__ == "__main__":
    # Client("tcp://scheduler-host:8786") runs the same code on a real cluster.
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1") as cluster, Client(cluster):
        X = da.random.RandomState(0).normal(size=(1_000_000, 2), chunks=(250_000, 2))
        r = quorvane.dask.score(X, weights, means, covariances, inverses, outputs=("ll", "group_post"))
        print(r.group_post)
        nll, ll, group_post = dask.compute(r.nll, r.ll, r.group_post)
        print("nll", nll)
        print("group_post[:2]\n", group_post[:2])
        whole = quorvane.score(X.compute(), weights, means, covariances, inverses)
        print("same bits as one call:", nll == whole.nll and np.array_equal(ll, whole.ll)
              and np.array_equal(group_post, whole.group_post))
