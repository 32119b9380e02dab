# Processes that the scripts started, found again by the id they recorded.
#
#   source scripts/lib/pids.sh
#   running_pid FILE NAME   # prints the id in FILE when that process still runs
#                           # the program NAME (a reused id does not count)
#   stop_pid FILE NAME [SECONDS]   # SIGTERM to it, waits (default 60 s), then
#                                  # SIGKILL; removes FILE

running_pid() {
  local file=$1 name=$2 pid
  [ -f "$file" ] || return 1
  pid=$(tr -dc '0-9' <"$file")
  [ -n "$pid" ] || return 1
  # The kernel's name of the program, cut at 15 characters.
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${name:0:15}" ] || return 1
  echo "$pid"
}

stop_pid() {
  local file=$1 name=$2 limit=${3:-60} pid i
  if ! pid=$(running_pid "$file" "$name"); then
    rm -f "$file"
    return 1
  fi
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < limit * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name (process $pid) did not end within $limit s: killed" >&2
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}
