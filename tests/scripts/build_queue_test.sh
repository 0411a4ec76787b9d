#!/usr/bin/env bash
# The queue of builds that scripts/test.sh runs behind its steps, on one processor with a program
# of the step's own that keeps it busy (as its tests do):
# - while the step runs, the queue leaves the processor to that program;
# - a step that waits for a tree gets it built: the queue runs at normal priority while it waits;
# - once the wait ends, the rest of the queue runs at idle priority again where it can be
#   raised once more.
# Usage: build_queue_test.sh QUEUE-SCRIPT (scripts/build_queue.sh)
set -euo pipefail
source "$1"

dir=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || kill "$loop" 2>/dev/null || true
  stop_behind
  rm -rf "$dir"
}
trap cleanup EXIT

# This shell, the busy loop and the queue share one of the processors this test may use.
cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
taskset -cp "$cpu" $$ >/dev/null

# The first tree's command writes its process id and works; once the step is about to wait for it
# (a file says so), it works on until it runs at normal priority (at most 240 s in all: a loaded
# machine may take a while to run the waiting step), then about a second more, and writes the
# policy it ran at and when it saw it. The second tree's command is still running when the first
# tree is built.
job='echo $$ >"$1.pid"
end=$((SECONDS + 240)) policy=idle
until [ -e "$1.wait" ] || [ $SECONDS -ge $end ]; do
  for ((i = 0; i < 2000; i++)); do :; done
done
while [ $SECONDS -lt $end ]; do
  for ((i = 0; i < 2000; i++)); do :; done
  if [[ "$(chrt -p $$)" == *SCHED_OTHER* ]]; then policy=normal; break; fi
done
seen=$SECONDS
for ((i = 0; i < 300000; i++)); do :; done
echo "$policy (seen after $seen s, done after $SECONDS s)" >"$1"'
behind "$dir/first" bash -c "$job" job "$dir/policy"
behind_done "$dir/first"
behind "$dir/second" sleep 60
behind_done "$dir/second"
start_behind

# Processor time (clock ticks) of a process.
cpu_ticks() {
  local line
  read -r line <"/proc/$1/stat"
  read -ra f <<<"${line##*) }"
  echo $((f[11] + f[12]))
}

# Raised until the first tree's command has started (other programs of this session may keep the
# processors busy meanwhile), then lowered again.
queue_priority normal
limit=$((SECONDS + 60))
while [ ! -s "$dir/policy.pid" ] && [ $SECONDS -lt $limit ]; do sleep 0.1; done
if [ ! -s "$dir/policy.pid" ]; then
  echo "FAIL: the first tree's command did not start in 60 s"
  exit 1
fi
job_pid=$(cat "$dir/policy.pid")
queue_priority idle
bash -c 'while :; do :; done' &
loop=$!
if [ "${#QUEUE_IDLE[@]}" -gt 0 ]; then
  # The queue takes at most a tenth of the processor from the busy loop meanwhile (it would
  # share it equally with a scheduling group of its own).
  loop_before=$(cpu_ticks "$loop")
  job_before=$(cpu_ticks "$job_pid")
  sleep 2
  loop_used=$(($(cpu_ticks "$loop") - loop_before))
  job_used=$(($(cpu_ticks "$job_pid") - job_before))
  if [ $((10 * job_used)) -gt "$loop_used" ]; then
    echo "FAIL: while no step waited, the queue took $job_used ticks of the processor and the busy loop $loop_used"
    exit 1
  fi
fi

touch "$dir/policy.wait"
built_behind "$dir/first" >/dev/null &
waiter=$!
limit=$((SECONDS + 280))
while kill -0 "$waiter" 2>/dev/null && [ $SECONDS -lt $limit ]; do sleep 0.2; done
if kill -0 "$waiter" 2>/dev/null; then
  echo "FAIL: the first tree was not built in 280 s beside a busy program (the queue was starved)"
  kill "$waiter" 2>/dev/null || true
  exit 1
fi
if ! wait "$waiter"; then
  echo "FAIL: the wait for the first tree failed"
  exit 1
fi
if [[ "$(cat "$dir/policy")" != normal* ]]; then
  echo "FAIL: the queue was not raised to normal priority while a step waited for it: $(cat "$dir/policy")"
  exit 1
fi

# The second tree's command runs now; where the queue's priority can be raised, it runs at
# idle priority again.
if [ "${#QUEUE_IDLE[@]}" -gt 0 ]; then
  sleeper=""
  limit=$((SECONDS + 30))
  while [ -z "$sleeper" ] && [ $SECONDS -lt $limit ]; do
    for pid in $(queue_pids); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sleep ] && sleeper=$pid
    done
    [ -n "$sleeper" ] || sleep 0.1
  done
  if [ -z "$sleeper" ]; then
    echo "FAIL: the second tree's command did not start"
    exit 1
  fi
  policy=$(chrt -p "$sleeper" | head -n 1)
  if [[ "$policy" != *SCHED_IDLE* ]]; then
    echo "FAIL: after the wait the queue runs at '$policy', not at idle priority"
    exit 1
  fi
fi
echo "ok"
