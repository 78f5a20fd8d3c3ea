# Sourced by the test command: `phase <name> <command...>` runs a command and appends its wall time
# and the processor time (user + system) of the processes it ran to $VAXO_PHASE_FILE;
# print_phases prints that table. A phase returns its command's status.

# Seconds of user and system time of this shell's finished children, as "user sys" (the builtin
# runs in this shell, not in a command substitution's subshell, which has no children of its own).
phase_children_cpu() {
  local record="$VAXO_PHASE_FILE.times"
  times >"$record"
  phase_cpu=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.2f %.2f\n", u[1] * 60 + u[2], s[1] * 60 + s[2]
  }' "$record")
}

phase() {
  local name="$1"
  shift
  local start cpu_start end cpu_end status=0 phase_cpu
  start=$(date +%s.%N)
  phase_children_cpu
  cpu_start=$phase_cpu
  "$@" || status=$?
  end=$(date +%s.%N)
  phase_children_cpu
  cpu_end=$phase_cpu
  awk -v name="$name" -v start="$start" -v end="$end" -v a="$cpu_start" -v b="$cpu_end" -v status="$status" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    wall = end - start
    printf "%-28s %4dm%05.2fs  user %8.1fs  sys %7.1fs%s\n", name, int(wall / 60), wall - int(wall / 60) * 60,
      y[1] - x[1], y[2] - x[2], status == 0 ? "" : "  (failed: " status ")"
  }' >>"$VAXO_PHASE_FILE"
  return "$status"
}

# The table, and the wall time since $VAXO_PHASE_START (seconds since the epoch) when it is set.
print_phases() {
  [ -s "$VAXO_PHASE_FILE" ] || return 0
  echo "== time of each phase (wall; processor time of its processes)"
  cat "$VAXO_PHASE_FILE"
  if [ -n "${VAXO_PHASE_START:-}" ]; then
    awk -v start="$VAXO_PHASE_START" -v end="$(date +%s.%N)" 'BEGIN {
      wall = end - start
      printf "%-28s %4dm%05.2fs\n", "total", int(wall / 60), wall - int(wall / 60) * 60
    }'
  fi
}
