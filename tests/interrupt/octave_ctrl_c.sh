#!/usr/bin/env bash
# Ctrl-C in an interactive octave-cli stops a running quorvane call: the prompt comes back
# within a second of the key (the call alone would take tens of seconds), the results are
# not assigned, and the next call in the same session gives the same bits as before.
# The same for quorvane_fit, stopped twice: in its k-means++ start, and between or within
# its EM steps once the rows of its first steps are on the screen (Display "iter" shows
# each row as its step ends). Octave runs under tmux, which gives it the terminal an
# interactive session has, and the key is sent as a user types it. Once on every thread
# count asked for.
# Usage: octave_ctrl_c.sh BUILD_DIR [THREADS...]
set -euo pipefail
build=$(realpath "$1")
shift
socket=quorvane-ctrl-c-$$
tmux_() { tmux -L "$socket" "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true' EXIT

screen() { tmux_ capture-pane -p -t octave -S -200 | grep -v '^$' || true; }
prompts() { screen | grep -c '^QV>' || true; }
# Waits up to $1 seconds until the command that follows succeeds; prints the seconds it
# took.
wait_until() {
  local limit=$1 start now
  shift
  start=$(date +%s.%N)
  until "$@"; do
    now=$(date +%s.%N)
    if awk "BEGIN { exit !($now - $start > $limit) }"; then
      echo "not within $limit s: $*; the screen:" >&2
      screen >&2
      return 1
    fi
    sleep 0.02
  done
  awk "BEGIN { printf \"%.3f\", $(date +%s.%N) - $start }"
}
at_least_prompts() { [ "$(prompts)" -ge "$1" ]; }
on_screen() { screen | grep -Eq -- "$1"; }
# Waits up to $1 seconds for the count of prompts to reach $2; prints the seconds it took.
wait_prompts() { wait_until "$1" at_least_prompts "$2"; }
# Waits up to $1 seconds for a line of the screen to match the extended regular expression $2.
wait_text() { wait_until "$1" on_screen "$2" >/dev/null; }
# A trailing ";" would end the tmux command: the text goes with a space after it.
send() { tmux_ send-keys -t octave -l "$1 "; tmux_ send-keys -t octave Enter; }

tmux_ new-session -d -s octave -x 200 -y 50 "octave-cli --no-gui --norc --no-history --silent"
send "PS1('QV> '); crash_dumps_octave_core(false);"  # no workspace dump when tmux ends it
n=$(( $(wait_prompts 30 1 >/dev/null; prompts) ))
# Three groups of all 78 units in 6-D, 10^6 samples: about 17 s on two cores.
send "addpath('$build'); c = 78; s = 3; D = 6; model = struct('Pi', ones(c, s) / (c * s), 'Means', {{zeros(D, 1), ones(D, 1), -ones(D, 1)}}, 'C', {{eye(D), 2 * eye(D), 0.5 * eye(D)}}, 'Samples', zeros(D, 0)); model.CInv = cellfun(@inv, model.C, 'UniformOutput', false); rand('seed', 1); X = 4 * rand(D, 1e6) - 2; [~, ll0, up0] = quorvane(X(:, 1:3000), model);"
n=$((n + 1)); wait_prompts 60 "$n" >/dev/null
# A fit of three groups of all 78 units: about 25 s for each step on 10^6 samples, 2.5 s on
# 10^5; the k-means++ start of 10^6 samples takes more than a second.
send "labels = mod(0:99999, 3) + 1; fit = @(varargin) quorvane_fit(varargin{:}, 'Units', 0:77); [f0, i0] = fit(X(:, 1:3000), 3, 'MaxIter', 2, 'TolFun', 0);"
n=$((n + 1)); wait_prompts 60 "$n" >/dev/null

# One round, named $1: sends the command $3, which says "$4 ended" if it runs to its end;
# presses Ctrl-C $2 seconds later (or, with $2 = row, once a row of step 1 of a fit is on
# the screen); requires the prompt back within a second, no "$4 ended", and then
# "assigned 0 same 1" from the check $5 (the result is not assigned, the next call gives
# the same bits as before).
interrupt_round() {
  local what=$1 when=$2 command=$3 ended=$4 check=$5 took
  # Clear the screen's record so that the round reads only its own lines.
  tmux_ clear-history -t octave
  send "clc"; n=1; wait_prompts 10 1 >/dev/null || true
  n=$(prompts)
  send "$command; disp(['$ended', ' ended'])"
  if [ "$when" = row ]; then
    wait_text 60 '^ +1 +-[0-9.]+e[-+][0-9]+ +[-0-9.]+e[-+][0-9]+( +weights only)?$'
  else
    sleep "$when"
  fi
  tmux_ send-keys -t octave C-c
  n=$((n + 1))
  took=$(wait_prompts 10 "$n")
  if awk "BEGIN { exit !($took > 1) }"; then
    echo "threads $threads, $what: the prompt came back $took s after Ctrl-C" >&2
    exit 1
  fi
  if screen | grep -q "$ended ended"; then
    echo "threads $threads, $what: it ran to its end" >&2
    exit 1
  fi
  send "$check"
  n=$((n + 1)); wait_prompts 60 "$n" >/dev/null
  if ! screen | grep -q 'assigned 0 same 1'; then
    echo "threads $threads, $what: after the interrupt:" >&2
    screen | tail -3 >&2
    exit 1
  fi
  echo "threads $threads, $what: prompt back $took s after Ctrl-C; the next call gives the same bits"
}

call_check="printf('assigned %d same %d\\n', exist('ll', 'var'), isequal(quorvane(X(:, 1:3000), model), quorvane(X(:, 1:3000), model)) && isequal(nthargout(2:3, @quorvane, X(:, 1:3000), model), {ll0, up0}))"
fit_check="[f1, i1] = fit(X(:, 1:3000), 3, 'MaxIter', 2, 'TolFun', 0); printf('assigned %d same %d\\n', exist('fitted', 'var'), isequal({f1, i1}, {f0, i0}))"
for threads in "${@:-2}"; do
  send "setenv('QUORVANE_NUM_THREADS', '$threads')"
  n=$((n + 1)); wait_prompts 10 "$n" >/dev/null
  # Well inside the call.
  interrupt_round "a call" 2 "clear ll; [nll, ll] = quorvane(X, model)" "the call" "$call_check"
  # In the k-means++ start of 10^6 samples, then once its steps are under way.
  interrupt_round "a fit, 0.5 s in" 0.5 "clear fitted; [fitted, info] = fit(X, 3)" "the fit" "$fit_check"
  interrupt_round "a fit, after step 1" row \
    "clear fitted; [fitted, info] = fit(X(:, 1:1e5), 3, 'Start', labels, 'Display', 'iter', 'TolFun', 0)" \
    "the fit" "$fit_check"
done
