#!/usr/bin/env bash
# Ctrl-C in an interactive octave-cli stops a running quorvane call: the prompt comes back
# within a second of the key (the call alone would take tens of seconds), the results are
# not assigned, and the next call in the same session gives the same bits as before.
# Octave runs under tmux, which gives it the terminal an interactive session has, and the
# key is sent as a user types it. Once on every thread count asked for.
# Usage: octave_ctrl_c.sh BUILD_DIR [THREADS...]
set -euo pipefail
build=$(realpath "$1")
shift
socket=quorvane-ctrl-c-$$
tmux_() { tmux -L "$socket" "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT

screen() { tmux_ capture-pane -p -t octave -S -200 | grep -v '^$' || true; }
prompts() { screen | grep -c '^QV>' || true; }
# Waits up to $1 seconds for the count of prompts to reach $2; prints the seconds it took.
wait_prompts() {
  local limit=$1 want=$2 start now
  start=$(date +%s.%N)
  while [ "$(prompts)" -lt "$want" ]; do
    now=$(date +%s.%N)
    if awk "BEGIN { exit !($now - $start > $limit) }"; then
      echo "no prompt within $limit s; the screen:" >&2
      screen >&2
      return 1
    fi
    sleep 0.02
  done
  awk "BEGIN { printf \"%.3f\", $(date +%s.%N) - $start }"
}
# A trailing ";" would end the tmux command: the text goes with a space after it.
send() { tmux_ send-keys -t octave -l "$1 "; tmux_ send-keys -t octave Enter; }

tmux_ new-session -d -s octave -x 200 -y 50 "octave-cli --no-gui --norc --no-history --silent"
send "PS1('QV> ')"
n=$(( $(wait_prompts 30 1 >/dev/null; prompts) ))
# Three groups of all 78 units in 6-D, 10^6 samples: about 17 s on two cores.
send "addpath('$build'); c = 78; s = 3; D = 6; model = struct('Pi', ones(c, s) / (c * s), 'Means', {{zeros(D, 1), ones(D, 1), -ones(D, 1)}}, 'C', {{eye(D), 2 * eye(D), 0.5 * eye(D)}}, 'Samples', zeros(D, 0)); model.CInv = cellfun(@inv, model.C, 'UniformOutput', false); rand('seed', 1); X = 4 * rand(D, 1e6) - 2; [~, ll0, up0] = quorvane(X(:, 1:3000), model);"
n=$((n + 1)); wait_prompts 60 "$n" >/dev/null

for threads in "${@:-2}"; do
  send "setenv('QUORVANE_NUM_THREADS', '$threads'); clear ll; [nll, ll] = quorvane(X, model); disp(['the call', ' ended'])"
  sleep 2  # well inside the call
  tmux_ send-keys -t octave C-c
  n=$((n + 1))
  took=$(wait_prompts 10 "$n")
  if awk "BEGIN { exit !($took > 1) }"; then
    echo "threads $threads: the prompt came back $took s after Ctrl-C" >&2
    exit 1
  fi
  if screen | grep -q 'the call ended'; then
    echo "threads $threads: the call ran to its end" >&2
    exit 1
  fi
  send "printf('assigned %d same %d\\n', exist('ll', 'var'), isequal(quorvane(X(:, 1:3000), model), quorvane(X(:, 1:3000), model)) && isequal(nthargout(2:3, @quorvane, X(:, 1:3000), model), {ll0, up0}))"
  n=$((n + 1)); wait_prompts 60 "$n" >/dev/null
  if ! screen | grep -q 'assigned 0 same 1'; then
    echo "threads $threads: after the interrupt:" >&2
    screen | tail -3 >&2
    exit 1
  fi
  # Clear the screen's record so that the next round reads only its own lines.
  tmux_ clear-history -t octave
  send "clc"; n=1; wait_prompts 10 1 >/dev/null || true
  n=$(prompts)
  echo "threads $threads: prompt back $took s after Ctrl-C; the next call gives the same bits"
done
