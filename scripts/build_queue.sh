# A queue of builds that runs behind the steps of scripts/test.sh (sourced by it): the trees after
# the first are configured and built one after another while the steps before run their tests.
#
# Rule: the queue takes only the processor time that the tests leave, except while a step waits
# for it.
# - While a step runs its tests, the queue runs at idle priority, so that the tests keep the
#   processor time they want (many of them measure how long things take).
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
  # A session of its own, so that a run that ends early stops the whole queue (stop_behind), and
  # so that its processes can be found to change their priority (queue_pids).
  setsid "${QUEUE_IDLE[@]}" bash -c "$BEHIND_SCRIPT" &
  BEHIND_PID=$!
}

# queue_pids: the processes of the queue's session (read from /proc: no procps needed).
queue_pids() {
  local stat line
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # After the command name, in parentheses: state, parent, process group, session.
    line=${line##*) }
    line=${line#* }
    line=${line#* }
    line=${line#* }
    if [ "${line%% *}" = "$BEHIND_PID" ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
    fi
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
