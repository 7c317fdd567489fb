# shellcheck shell=bash
# Shell helpers the scripts share: whether a process runs, polling for a state, stopping by PID.
# Sourced, not run:  . "$root/scripts/lib.sh"

now_ms() { date +%s%3N; }

# True while PID runs. A zombie (exited, not yet reaped by a parent that may never reap it)
# counts as gone.
alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
gone() { ! alive "$1"; }

# Runs the command every 50 ms until it succeeds (true) or `seconds` pass (false).
#   wait_for 30 ping_db
wait_for() {
  local seconds="$1"
  shift
  local until=$(($(now_ms) + seconds * 1000))
  while ! "$@" >/dev/null 2>&1; do
    [ "$(now_ms)" -ge "$until" ] && return 1
    sleep 0.05
  done
}

# Sends SIGTERM to PID and waits for it to go; SIGKILL after `seconds` (30 by default), with a
# line on standard error.
stop_pid() {
  local pid="$1" seconds="${2:-30}"
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_for "$seconds" gone "$pid"; then
    echo "${0##*/}: pid $pid did not stop within ${seconds}s: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
}
