import logging
import os

import pytest


def pytest_report_header(config):
    return f"QUORVANE_MEX_DIR={os.environ.get('QUORVANE_MEX_DIR', '(not set)')}"


@pytest.fixture(scope="module")
def client():
    """A Dask client of a LocalCluster of two single-threaded worker processes on 127.0.0.1,
    one cluster per test module. Failing chunks are expected in the tests that use it: the
    workers' warnings about them are not shown."""
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=logging.CRITICAL) as cluster:
        with Client(cluster) as c:
            yield c
