#!/usr/bin/env bash
# Runs one bench in its smoke mode (BENCH_SMOKE=1: a tiny size, figures not judged), as the tests
# do (bench/CMakeLists.txt), and fails when the bench fails, leaves a process running or leaves
# anything in TMPDIR or HOME, each a fresh folder of this run's own: a bench removes its own
# folders and writes nowhere else.
#   bench/lib/smoke_run.sh COMMAND [ARGS...]
set -uo pipefail
# The bench's TMPDIR, a short path: the sockets the benches make under it (the private D-Bus's
# among them) must stay within the length of a socket's name.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-smoke.XXXXXX") || exit 1
# The session's id, its home and the python it runs, beside.
own=$(mktemp -d "${TMPDIR:-/tmp}/vaxo-smoke-own.XXXXXX") || { rm -rf "$scratch"; exit 1; }
# Whatever still runs in the bench's session (its own processes, never the caller's).
stragglers() {
  local session
  session=$(cat "$own/session" 2>/dev/null)
  [ -n "$session" ] && ps -o pid=,args= -s "$session" 2>/dev/null
}
cleanup() {
  local pids
  pids=$(stragglers | awk '{print $1}')
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  rm -rf "$scratch" "$own"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
mkdir -p "$own/bin" "$own/home"
# The Debian python the dependencies install, not a version manager's shim first on PATH (which
# costs the bench's many short python runs a second each).
[ -x /usr/bin/python3 ] && ln -s /usr/bin/python3 "$own/bin/python3"

# The bench in a session of its own, so that what it leaves running can be found, with a home of
# its own that must stay empty.
HOME="$own/home" XDG_CONFIG_HOME="$own/home/.config" XDG_CACHE_HOME="$own/home/.cache" \
  XDG_DATA_HOME="$own/home/.local/share" XDG_STATE_HOME="$own/home/.local/state" \
  TMPDIR="$scratch" BENCH_SMOKE=1 PATH="$own/bin:$PATH" \
  setsid --wait bash -c 'echo $$ >"$1"; shift; exec "$@"' smoke "$own/session" "$@"
status=$?
failed=0
if [ "$status" != 0 ]; then
  echo "bench smoke run failed (exit $status): $*"
  failed=1
fi
# A process the bench ended may take a moment to go.
for _ in $(seq 1 30); do
  left=$(stragglers)
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "the bench left these running:"
  echo "$left"
  failed=1
fi
files=$(find "$scratch" "$own/home" -mindepth 1 -maxdepth 3 | head -n 20)
if [ -n "$files" ]; then
  echo "the bench left these in TMPDIR or HOME:"
  echo "$files"
  failed=1
fi
exit "$failed"
