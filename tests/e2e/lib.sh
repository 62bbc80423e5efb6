# Shared by the end-to-end tests and scripts/demo.sh: a private JACK server,
# a simulated device on it, and cleanup that runs however the caller ends.
# Source it, call e2e_jack_start and e2e_devsim_start, and call e2e_cleanup
# from the caller's EXIT trap. Safe under `set -e`.

# Bounded waits: polls of this many tenths of a second.
readonly E2E_JACK_WAIT_POLLS=100
readonly E2E_READY_POLLS=100
readonly E2E_EXIT_POLLS=150

e2e_jack_pid=
e2e_devsim_pid=
e2e_extra_pids=()
e2e_work=

e2e_say() { printf '%s\n' "$*" >&2; }

e2e_cleanup() {
  local pid
  for pid in "${e2e_extra_pids[@]}" $e2e_devsim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${e2e_extra_pids[@]}" $e2e_devsim_pid; do
    e2e_wait_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$e2e_jack_pid" ]; then
    kill -TERM "$e2e_jack_pid" 2>/dev/null || true
    e2e_wait_gone "$e2e_jack_pid" || kill -KILL "$e2e_jack_pid" 2>/dev/null || true
    wait "$e2e_jack_pid" 2>/dev/null || true
  fi
  e2e_remove_locks
  e2e_jack_name=
  e2e_extra_pids=()
  e2e_devsim_pid=
  e2e_jack_pid=
}

# The output locks of the devices on this run's servers (their files are
# named after the server), which nothing holds once its programs have ended.
readonly E2E_LOCK_DIR=/tmp/vantrel-locks
readonly E2E_LOCK_NAME_CHARS=48
e2e_jack_name=
e2e_remove_locks() {
  local name
  for name in $e2e_jack_name "$@"; do
    local key="jack:$name"
    key=${key:0:$E2E_LOCK_NAME_CHARS}
    rm -f "$E2E_LOCK_DIR/out-${key//[^A-Za-z0-9_-]/_}"[-_]*
  done
}

# True once the process has ended, false if it still runs after the polls.
e2e_wait_gone() {
  local k
  for ((k = 0; k < E2E_EXIT_POLLS; k++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Polls until `grep -q PATTERN FILE` matches; false when the process PID
# (if given) ends first or the polls run out.
e2e_wait_for_line() {
  local pattern=$1 file=$2 pid=${3:-} k
  for ((k = 0; k < E2E_READY_POLLS; k++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -q -- "$pattern" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

# Starts jackd on the dummy driver under a name of its own, in synchronous
# mode: the server waits for every client each cycle, so a client that is
# late on a busy machine delays the cycle instead of missing the messages
# sent to it in that cycle.
#
# e2e_jack_start NAME LOG [PERIOD_FRAMES]: 16-frame periods at 48 kHz unless
# told otherwise. Returns 2 when jackd is not installed, 1 when the server did
# not start; either way e2e_jack_error says why, for the caller's failure
# message: a test that needs the server fails without it, never skips.
#
# JACK's registry holds at most eight servers, and an entry left by a server
# that was killed is freed only when a server of the same name starts again.
# When jackd is refused for a full registry and VANTREL_JACK_REGISTRY names
# the registry tool (tests/support, jack_registry_tool), the entries of
# servers that are gone are cleared, the tool's lines saying which, and jackd
# is started once more; otherwise the tool says which servers hold it.
readonly E2E_SAMPLE_RATE=48000
readonly E2E_REGISTRY_FULL="Too many servers already active"
e2e_jack_error=
e2e_jack_start() {
  local name=$1 log=$2 period=${3:-16} rc tool=${VANTREL_JACK_REGISTRY:-} why
  e2e_jack_error=
  command -v jackd >/dev/null || {
    e2e_jack_error="jackd is not installed (Debian package jackd2)"
    return 2
  }
  export JACK_DEFAULT_SERVER=$name
  export JACK_NO_START_SERVER=1
  e2e_jack_name=$name
  rc=0
  e2e_jack_launch "$name" "$log" "$period" || rc=$?
  [ "$rc" -eq 3 ] || return "$rc"
  if [ -z "$tool" ] || [ ! -x "$tool" ]; then
    e2e_jack_error="JACK refused to start another server: its registry of servers is full;"
    e2e_jack_error+=" stale entries could not be looked for, VANTREL_JACK_REGISTRY naming no"
    e2e_jack_error+=" registry tool (tests/support/jack_registry_tool)"
    return 1
  fi
  if why=$("$tool" clear-stale); then
    e2e_say "$why"
    rc=0
    e2e_jack_launch "$name" "$log" "$period" || rc=$?
    [ "$rc" -eq 3 ] || return "$rc"
    why=$("$tool" clear-stale) || true
  fi
  e2e_jack_error="JACK refused to start another server: its registry of servers is full."$'\n'"$why"
  return 1
}

# One jackd; 0 when it answers, 3 when the registry was full, 1 otherwise
# (with e2e_jack_error set).
e2e_jack_launch() {
  local name=$1 log=$2 period=$3 k
  : >"$log"
  jackd --no-realtime -S -n "$name" -d dummy -r "$E2E_SAMPLE_RATE" -p "$period" >"$log" 2>&1 &
  e2e_jack_pid=$!
  for ((k = 0; k < E2E_JACK_WAIT_POLLS; k++)); do
    if ! kill -0 "$e2e_jack_pid" 2>/dev/null; then
      wait "$e2e_jack_pid" 2>/dev/null || true
      e2e_jack_pid=
      grep -q -F "$E2E_REGISTRY_FULL" "$log" && return 3
      e2e_jack_error="jackd exited at start:"$'\n'"$(tail -n 5 "$log")"
      return 1
    fi
    jack_lsp >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  e2e_jack_error="jackd did not accept clients in time:"$'\n'"$(tail -n 5 "$log")"
  return 1
}

# e2e_devsim_start DEVSIM REPORT LOG [options...]: waits for its ready line.
e2e_devsim_start() {
  local devsim=$1 report=$2 log=$3
  shift 3
  : >"$log"
  "$devsim" --api jack "$@" >"$report" 2>"$log" &
  e2e_devsim_pid=$!
  e2e_wait_for_line 'ready' "$log" "$e2e_devsim_pid"
}

# Ends the device with SIGINT so that it prints its report, and waits for
# it; its exit status is left in e2e_devsim_status.
e2e_devsim_status=
e2e_devsim_stop() {
  [ -n "$e2e_devsim_pid" ] || return 0
  kill -INT "$e2e_devsim_pid" 2>/dev/null || true
  e2e_wait_gone "$e2e_devsim_pid" || kill -KILL "$e2e_devsim_pid" 2>/dev/null || true
  e2e_devsim_status=0
  wait "$e2e_devsim_pid" 2>/dev/null || e2e_devsim_status=$?
  e2e_devsim_pid=
}

# e2e_make_body BYTES OUT [SEED]: a body of pseudo-random bytes, every value
# from 00 to FF, the same on every machine (a Park-Miller generator in awk
# arithmetic that stays exact in doubles).
e2e_make_body() {
  local bytes=$1 out=$2 seed=${3:-1}
  LC_ALL=C awk -v n="$bytes" -v seed="$seed" 'BEGIN {
    x = seed; line = ""
    for (i = 0; i < n; i++) {
      x = (x * 16807) % 2147483647
      line = line sprintf("\\x%02x", int(x / 8192) % 256)
      if (i % 64 == 63) { print line; line = "" }
    }
    if (line != "") print line
  }' | while IFS= read -r line; do printf '%b' "$line"; done >"$out"
}
