# Shared by the window tests (sourced): skipping without a display, and a failure that shows
# what the application printed ($work/app.out and $work/app.err).
require_display() {
  if [ -z "${DISPLAY:-}" ]; then
    echo "no display: skipped"
    exit 77
  fi
}

fail() {
  echo "FAIL: $*"
  echo "--- application output"; cat "$work/app.out"
  echo "--- application errors"; tail -n 40 "$work/app.err"
  exit 1
}

# Starts the application ($app) with its output in $work, its pid in app_pid, and waits up to
# $2 tenths of a second for a line starting with $1; fails when the application ends first.
start_app_until() {
  "$app" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  for _ in $(seq 1 "$2"); do
    grep -q "^$1" "$work/app.out" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended early"
    sleep 0.1
  done
  return 0
}
