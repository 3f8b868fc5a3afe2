"""A KeyboardInterrupt stops a running call (a scoring, an EM fit) at once, on any thread
count, and the process goes on: the next call gives the same bits. Each case runs in a
child process that is sent SIGINT as a user's Ctrl-C would send it."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from shared_models import three_groups_of_all_units

HERE = pathlib.Path(__file__).resolve().parent

CHILD = textwrap.dedent(f"""
    import sys, time
    import numpy as np
    import quorvane
    sys.path.insert(0, {str(HERE)!r})
    from shared_models import three_groups_of_all_units

    # Three groups of all 78 units in 6-D: 2,000,000 samples take half a minute or more.
    rng = np.random.default_rng(1)
    X = rng.uniform(-2.0, 2.0, size=(2_000_000, 6))
    args = three_groups_of_all_units()
    threads = int(sys.argv[1])
    before = quorvane.score(X[:3000], *args, threads=threads)
    print("scoring", flush=True)
    try:
        quorvane.score(X, *args, threads=threads)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    after = quorvane.score(X[:3000], *args, threads=threads)
    same = all(np.array_equal(a, b) for a, b in zip(before[1:], after[1:])) and before.nll == after.nll
    print("same bits", same, flush=True)
""")


# An EM fit, stopped the same way; the same small fit gives the same bits before and after.
FIT_CHILD = textwrap.dedent("""
    import time
    import numpy as np
    import quorvane

    X = np.random.default_rng(0).standard_normal((200_000, 6))  # 500 steps take a minute or more
    small = quorvane.EllipticalMixture(2, units=(0, 9), max_iter=3, tol=0, random_state=0)
    before = small.fit(X[:5000]).means_
    print("fitting", flush=True)
    try:
        quorvane.EllipticalMixture(4, units=(0, 9), max_iter=500, tol=0, random_state=0).fit(X)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print("same bits", np.array_equal(small.fit(X[:5000]).means_, before), flush=True)
""")


@pytest.mark.parametrize("code, argv, started", [(CHILD, ["1"], "scoring"), (CHILD, ["2"], "scoring"),
                                                 (FIT_CHILD, [], "fitting")], ids=["1", "2", "fit"])
def test_keyboard_interrupt_stops_a_call(code, argv, started):
    child = subprocess.Popen([sys.executable, "-W", "ignore", "-P", "-c", code, *argv], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == started, child.stderr.read()
        time.sleep(1.5)  # well inside the call
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:1] == ["interrupted"], (words, child.stderr.read())
        took = float(words[1]) - sent  # time.monotonic is the same clock in both processes
        assert took < 1.0, f"KeyboardInterrupt came {took:.3f} s after SIGINT"
        assert child.stdout.readline().strip() == "same bits True"
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()


DASK_LOCAL = textwrap.dedent(f"""
    import sys, time
    import dask, dask.array as da
    import quorvane.dask
    sys.path.insert(0, {str(HERE)!r})
    from shared_models import three_groups_of_all_units

    args = three_groups_of_all_units()
    # Four chunks of 500,000 samples: each takes many seconds on one thread.
    X = da.random.RandomState(1).uniform(-2, 2, size=(2_000_000, 6), chunks=(500_000, 6))
    r = quorvane.dask.score(X, *args, outputs=("ll",))
    print("computing", flush=True)
    try:
        dask.compute(r.nll, scheduler="threads", num_workers=2)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")

# After the interrupt: the processor time the process uses in the next second.
CPU_AFTER = textwrap.dedent("""
    time.sleep(0.2)  # the chunks' threads see the cancellation within their next poll
    busy = time.process_time()
    time.sleep(1.0)
    print("cpu", time.process_time() - busy, flush=True)
""")


# A fit on a Dask array, each pass one computation: the interrupt ends the pass under way.
DASK_FIT_LOCAL = textwrap.dedent("""
    import time
    import dask, dask.array as da
    import numpy as np
    import quorvane

    # Two chunks of 100,000 samples of 6-D: an E-step of 78-unit groups takes seconds per chunk.
    X = da.random.RandomState(1).standard_normal(size=(200_000, 6), chunks=(100_000, 6))
    model = quorvane.EllipticalMixture(3, units=tuple(range(78)), max_iter=50, tol=0, random_state=0)
    print("computing", flush=True)
    try:
        with dask.config.set(scheduler="threads", num_workers=2):
            model.fit(X)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
""")


@pytest.mark.parametrize("code", [DASK_LOCAL + CPU_AFTER, DASK_FIT_LOCAL + CPU_AFTER], ids=["score", "fit"])
def test_keyboard_interrupt_stops_a_dask_computation_on_local_threads(code):
    child = subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "computing"
        time.sleep(2.0)  # the chunks are being scored
        sent = time.monotonic()
        os.kill(child.pid, signal.SIGINT)
        words = child.stdout.readline().split()
        assert words[:1] == ["interrupted"], (words, child.stderr.read())
        assert float(words[1]) - sent < 1.0
        # No thread of the process goes on scoring: it uses next to no processor time.
        words = child.stdout.readline().split()
        assert words[0] == "cpu" and float(words[1]) < 0.3, words
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()


def test_a_cancelled_computation_stops_scoring_on_the_workers():
    distributed = pytest.importorskip("distributed")
    import dask.array as da
    import quorvane.dask

    args = three_groups_of_all_units()
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        X = da.random.RandomState(1).uniform(-2, 2, size=(2_000_000, 6), chunks=(500_000, 6))
        future = client.compute(quorvane.dask.score(X, *args, outputs=("ll",)).nll)
        deadline = time.monotonic() + 30
        while not any(client.processing().values()) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1.5)  # inside the chunks' calls
        future.cancel()
        time.sleep(0.5)
        before = client.run(time.process_time)
        time.sleep(1.0)
        after = client.run(time.process_time)
        used = max(after[w] - before[w] for w in before)
        assert used < 0.3, f"a worker used {used:.2f} s of processor time in 1 s after the cancellation"
