#!/usr/bin/env bash
# Times this tree's evaluator against another commit's on the three benchmark workloads,
# with one thread and with two, the two sides run in turn round after round so that their
# ratio compares runs made under the same load. Checks first that both give the same bits.
#
#   bench/compare_commits.sh [commit (default HEAD~1)] [rounds (default 7)] [calls per run (default 5)]
#
# "This tree" is the working tree as it is, committed or not; the default other side is
# the commit before the last one (HEAD~1), so that a change just committed, or still being
# made on top of it, is measured. Name another commit (or ref) to compare with it, for
# example the merge base of a branch: bench/compare_commits.sh "$(git merge-base HEAD main)".
# Needs the current tree built (scripts/setup.sh). The other commit is exported to a
# temporary folder and its core library built there; nothing of it is kept.
set -euo pipefail
cd "$(dirname "$0")/.."
ref=${1:-HEAD~1}
commit=$(git rev-parse --short --verify "$ref^{commit}") || { echo "no such commit: $ref" >&2; exit 2; }
echo "comparing this tree with $ref ($commit)"
rounds=${2:-7}
calls=${3:-5}
[ -f build/libquorvane_core.a ] || scripts/setup.sh
cmake --build build --target quorvane_core quorvane_special > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/old"
git archive "$commit" | tar -x -C "$work/old"
cmake -S "$work/old" -B "$work/old/build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_MEX=OFF \
  -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_BUILD_BENCH=OFF > /dev/null
cmake --build "$work/old/build" -j "$(nproc)" --target quorvane_core quorvane_special > /dev/null

build_driver() {  # tree, output
  # shellcheck disable=SC2046  # the flags are words
  g++ $(sed -n 's/^release = //p; s/^always = //p' build_flags) -I"$1" -I"$PWD" bench/compare_driver.cpp \
    "$1/build/libquorvane_core.a" "$1/build/libquorvane_special.a" -lmpfr -lgmp -llapack -lpthread -o "$2"
}
build_driver "$work/old" "$work/old_driver"
build_driver "$PWD" "$work/new_driver"

python3 - "$work" "$commit" "$rounds" "$calls" <<'PY'
import os, statistics, subprocess, sys
work, commit, rounds, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
names = ["W1 Gaussian (c=1, s=8, D=16, N=20000)", "W2 full catalogue (c=78, s=4, D=8, N=2000)",
         "W3 high dimension (c=3, s=2, D=64, N=1000)"]
def run(side, w, threads, check=False):
    env = dict(os.environ)
    if check:
        env["CHECK"] = "1"
    out = subprocess.run([f"{work}/{side}_driver", str(w), "1" if check else calls, str(threads)],
                         capture_output=True, text=True, env=env, check=True).stdout.strip()
    return out if check else float(out)
for w in range(3):
    if run("old", w, 1, True) != run("new", w, 1, True):
        sys.exit(f"{names[w]}: the two trees give different bits")
print(f"this tree against {commit}: best of {calls} calls per run, {rounds} runs of each side in turn")
print(f"{'workload':44} {'threads':>7} {commit + ' best/median':>22} {'now best/median':>20} {'ratio best':>11} {'median ratio':>13}")
for threads in (1, 2):
    for w in range(3):
        old, new, ratios = [], [], []
        for _ in range(rounds):
            old.append(run("old", w, threads))
            new.append(run("new", w, threads))
            ratios.append(old[-1] / new[-1])
        print(f"{names[w]:44} {threads:>7} {min(old):>10.2f} /{statistics.median(old):>8.2f} ms"
              f" {min(new):>8.2f} /{statistics.median(new):>8.2f} ms {min(old) / min(new):>10.2f}x"
              f" {statistics.median(ratios):>12.2f}x")
PY
