# A queue of builds that runs behind the steps of scripts/test.sh (sourced by it): the trees after
# the first are configured and built one after another while the steps before run their tests.
#
# Rule: the queue takes only the processor time that the tests leave, except while a step waits
# for it.
# - While a step runs its tests, the queue runs at idle priority, so that the tests keep the
#   processor time they want (many of them measure how long things take). It stays in the run's
#   session for that: idle priority counts only within a scheduling group, and the kernel makes a
#   group of each session (autogroups).
# - Idle priority gets no processor time at all while other programs of its scheduling group keep
#   the processors busy (a busy CI machine without autogroups, or whose CI job is one cgroup): a
#   step that waits for a tree raises the queue to normal priority for the wait, and lowers it
#   again once the tree is built.
# - Where the queue could not be raised again once lowered (an unprivileged user whose
#   RLIMIT_NICE does not allow it), it runs at normal priority throughout.
#
# Usage: `behind TREE COMMAND...` for each command of a tree, `behind_done TREE` after a tree's
# last one, `start_behind` once all are queued, `built_behind TREE` in the step that needs the tree
# (it shows the tree's output and fails if its build failed), `stop_behind` when the run ends.

QUEUE_IDLE=()
if chrt --idle 0 chrt --other 0 true 2>/dev/null; then QUEUE_IDLE=(chrt --idle 0); fi
BEHIND_SCRIPT=""
BEHIND_PID=""

# behind TREE COMMAND...: a command of TREE's configure and build, added to the queue.
behind() {
  local tree=$1
  shift
  rm -f "$tree.build-log" "$tree.build-status"
  BEHIND_SCRIPT+="$(printf '%q ' "$@") >>$(printf '%q' "$tree.build-log") 2>&1 || "
  BEHIND_SCRIPT+="{ echo \$? >$(printf '%q' "$tree.build-status"); exit; }"$'\n'
}

# behind_done TREE: TREE's commands are all queued.
behind_done() { BEHIND_SCRIPT+="echo 0 >$(printf '%q' "$1.build-status")"$'\n'; }

start_behind() {
  # A process group of its own (job control on while it starts), so that a run that ends early
  # stops the whole queue (stop_behind). It stays in this session: the kernel shares the processors
  # between sessions first (autogroups), and only within this one does idle priority leave the
  # processor to the tests.
  # Its input is empty: a process group in the background that read the terminal would be stopped.
  set -m
  "${QUEUE_IDLE[@]}" bash -c "$BEHIND_SCRIPT" </dev/null &
  BEHIND_PID=$!
  set +m
}

# queue_pids: the processes of the queue, its first process and all that descend from it (read
# from /proc: no procps needed).
queue_pids() {
  [ -n "$BEHIND_PID" ] || return 0
  local stat line pid parent
  local -A children=()
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # After the command name, in parentheses: state, parent.
    line=${line##*) }
    line=${line#* }
    parent=${line%% *}
    pid=${stat#/proc/}
    children[$parent]+=" ${pid%/stat}"
  done
  local -a todo=("$BEHIND_PID")
  while [ "${#todo[@]}" -gt 0 ]; do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    echo "$pid"
    # shellcheck disable=SC2206  # the list of children splits on spaces
    [ -z "${children[$pid]:-}" ] || todo+=(${children[$pid]})
  done
}

# queue_priority idle|normal: the scheduling policy of every process of the queue. A process
# started meanwhile inherits its parent's policy: the second pass catches those started during the
# first.
queue_priority() {
  [ -n "$BEHIND_PID" ] && [ "${#QUEUE_IDLE[@]}" -gt 0 ] || return 0
  local pass pid policy=--other
  [ "$1" = idle ] && policy=--idle
  for pass in 1 2; do
    for pid in $(queue_pids); do chrt -a "$policy" -p 0 "$pid" >/dev/null 2>&1 || true; done
  done
}

# built_behind TREE: waits for its build, shows its output, fails if it failed.
built_behind() {
  local tree=$1
  if [ ! -e "$tree.build-status" ]; then
    queue_priority normal
    while [ ! -e "$tree.build-status" ] && kill -0 "$BEHIND_PID" 2>/dev/null; do sleep 1; done
    queue_priority idle
  fi
  cat "$tree.build-log" 2>/dev/null || true
  if [ ! -e "$tree.build-status" ]; then
    printf -- '-- %s was not built: the queue of builds ended before it\n' "$tree"
    return 1
  fi
  return "$(cat "$tree.build-status")"
}

stop_behind() { if [ -n "$BEHIND_PID" ]; then kill -- "-$BEHIND_PID" 2>/dev/null || true; fi; }
