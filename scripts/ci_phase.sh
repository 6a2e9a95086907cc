# Sourced by test.sh and build.sh. When QB_CI_TIMES names a file, `ci_phase NAME
# COMMAND...` runs the command and appends one line "WALL USER SYSTEM NAME" (seconds)
# to that file: the command's wall time and the CPU time of what it ran (the
# children the shell waited for, with theirs). scripts/ci_cost.sh reads the file.
# Without QB_CI_TIMES the command just runs.
ci_phase() {
  local name="$1"
  shift
  if [[ -z "${QB_CI_TIMES:-}" ]]; then
    "$@"
    return
  fi
  # `times` runs in this shell, not in a command substitution: a subshell would
  # report children of its own. Its second line is the waited-for children's.
  # The command runs in a subshell with -e of its own: in a `||` list a function's
  # failing steps would not stop it.
  local before after start end rc errexit=0
  [[ $- == *e* ]] && errexit=1
  before=$(mktemp)
  after=$(mktemp)
  start=$(date +%s.%N)
  times >"$before"
  set +e
  (
    set -e
    "$@"
  )
  rc=$?
  ((errexit)) && set -e
  times >"$after"
  end=$(date +%s.%N)
  { sed -n 2p "$before"; sed -n 2p "$after"; } | awk -v name="${QB_CI_PHASE_PREFIX:-}$name" -v wall="$start $end" '
    function sec(t, p) { split(t, p, /[ms]/); return p[1] * 60 + p[2] }
    NR == 1 { u = sec($1); s = sec($2) }
    NR == 2 { split(wall, w, " "); printf "%.1f %.1f %.1f %s\n", w[2] - w[1], sec($1) - u, sec($2) - s, name }' \
    >>"$QB_CI_TIMES"
  rm -f "$before" "$after"
  return "$rc"
}
