# shellcheck shell=bash
# Process helpers for the scripts that run the module and the stand-ins
# (sourced, not run). Every program runs in a session of its own, so that a
# build is stopped with its compilers and a Ctrl-C reaches only the script,
# and stays listed in $started until it has ended, so that the script's exit
# trap stops exactly what it started:
#   trap 'for p in "${started[@]}"; do stop "$p"; done' EXIT
started=()

forget() {
  local keep=() p
  for p in "${started[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started=("${keep[@]}")
}

# True while the process runs (a child that has ended but is not yet waited
# for counts as ended).
running() {
  local state
  state=$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Stops one started process group: SIGTERM, up to 5 s (the module finishes
# the sales on their way to the host), a second SIGTERM (the module stops at
# once, leaving what still waits in doubt for its next start), up to 2 s
# more, then SIGKILL. The exit code of the process is left in $stopped_rc.
# shellcheck disable=SC2034  # stopped_rc is read by the sourcing script
stop() {
  local pid=$1 i
  stopped_rc=0
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 70; i++)); do
    running "$pid" || break
    ((i == 50)) && { kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; }
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || stopped_rc=$?
  forget "$pid"
}

# Starts a program in the background; its pid is in $last. File descriptors
# 3 and 4, where a script may keep its own console, are not passed on.
background() {
  setsid "$@" 3>&- 4>&- &
  last=$!
  started+=("$last")
}

# Runs a program to its end (a signal to the script interrupts the wait at
# once); returns its exit code.
foreground() {
  background "$@"
  local pid=$last rc=0
  wait "$pid" || rc=$?
  forget "$pid"
  return "$rc"
}
