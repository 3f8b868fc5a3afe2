#!/usr/bin/env python3
"""The Octave module starts the threads QUORVANE_NUM_THREADS asks for.

octave-cli runs long calls (about a second on one thread: 100000 samples of four groups
of all 78 units in 8-D) with the variable set to "1", "3" and " 3" (not a setting: the
module's own rule, one thread per core up to what the call is worth), and before each
call writes the number of its own threads. This script, a second process, reads
/proc/<pid>/task of octave-cli while each call runs: a call on t threads shows the
threads octave-cli had before it plus t - 1 (the calling thread is Octave's own).

Usage: octave_thread_count.py BUILD_DIR [OCTAVE_CLI]
"""
import os
import subprocess
import sys
import tempfile
import time

build = os.path.realpath(sys.argv[1])
octave_cli = sys.argv[2] if len(sys.argv) > 2 else "octave-cli"
# The module's rule without a setting: a thread per core, at most what the call is worth
# (about 1.6 ms a sample on one thread / 0.25 ms: 6 threads), never more than 1024.
cores = min(os.cpu_count() or 1, 1024)
cases = [("1", 1), ("3", 3), (" 3", min(cores, 6))]

with tempfile.TemporaryDirectory() as work:
    phase = os.path.join(work, "phase")
    script = f"""
      addpath('{build}');
      randn('state', 3);
      D = 8;
      model = struct('Pi', ones(78, 4) / 312, 'Means', {{{{zeros(D, 1), ones(D, 1), -ones(D, 1), 2 * ones(D, 1)}}}},
                     'C', {{{{eye(D), 2 * eye(D), 0.5 * eye(D), eye(D)}}}}, 'Samples', zeros(D, 0));
      model.CInv = cellfun(@inv, model.C, 'UniformOutput', false);
      X = randn(D, 100000);
      settings = {{{", ".join(repr(s).replace('"', "'") for s, _ in cases)}}};
      for k = 1:numel(settings)
        setenv('QUORVANE_NUM_THREADS', settings{{k}});
        before = numel(dir('/proc/self/task')) - 2;
        fid = fopen('{phase}.tmp', 'w'); fprintf(fid, '%d %d', k, before); fclose(fid);
        rename('{phase}.tmp', '{phase}');
        nll = quorvane(X, model);
        fid = fopen('{phase}.tmp', 'w'); fprintf(fid, '0 0'); fclose(fid);
        rename('{phase}.tmp', '{phase}');
        pause(0.3);
      end
    """
    octave = subprocess.Popen([octave_cli, "--no-gui", "--norc", "--silent", "--no-history", "--eval", script])
    tasks = f"/proc/{octave.pid}/task"
    seen = {}  # case -> (threads before the call, most threads seen during it)
    deadline = time.monotonic() + 120
    while octave.poll() is None and time.monotonic() < deadline:
        try:
            with open(phase) as f:
                k, before = (int(v) for v in f.read().split())
            count = len(os.listdir(tasks))
        except (FileNotFoundError, ValueError):
            time.sleep(0.001)
            continue
        if k > 0:
            seen[k] = (before, max(count, seen.get(k, (0, 0))[1]))
        time.sleep(0.001)
    if octave.poll() is None:
        octave.kill()
        sys.exit("octave-cli did not finish within 120 s")
    if octave.returncode != 0:
        sys.exit(f"octave-cli failed ({octave.returncode})")

failed = False
for k, (setting, threads) in enumerate(cases, start=1):
    if k not in seen:
        print(f"QUORVANE_NUM_THREADS={setting!r}: the call was never seen running")
        failed = True
        continue
    before, most = seen[k]
    print(f"QUORVANE_NUM_THREADS={setting!r}: {before} threads before the call, {most} during it "
          f"(expected {before + threads - 1}: {threads} for the call)")
    failed |= most != before + threads - 1
sys.exit(1 if failed else 0)
