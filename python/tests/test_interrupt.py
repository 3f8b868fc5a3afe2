"""A KeyboardInterrupt stops a running call at once, on any thread count, and the process
goes on: the next call gives the same bits. Each case runs in a child process that is sent
SIGINT as a user's Ctrl-C would send it."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import sys, time
    import numpy as np
    import quorvane

    # Three groups of all 78 units in 6-D: 2,000,000 samples take half a minute or more.
    rng = np.random.default_rng(1)
    D, c, s = 6, 78, 3
    X = rng.uniform(-2.0, 2.0, size=(2_000_000, D))
    covs = [np.eye(D), 2 * np.eye(D), 0.5 * np.eye(D)]
    args = (np.full((c, s), 1.0 / (c * s)), [np.zeros(D), np.ones(D), -np.ones(D)], covs,
            [np.linalg.inv(a) for a in covs])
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


@pytest.mark.parametrize("threads", [1, 2])
def test_keyboard_interrupt_stops_a_call(threads):
    child = subprocess.Popen([sys.executable, "-P", "-c", CHILD, str(threads)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "scoring"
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
