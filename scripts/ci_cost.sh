#!/usr/bin/env bash
# ci_cost.sh [--cold] [--cores LIST] [--work DIR] [--keep] [--command CMD]
#
# What CI costs on a small machine: clones this repository's HEAD afresh into a
# work folder, runs the CI command there (.ci/run unless --command says otherwise)
# pinned to the cores LIST (default 0,1, so that nproc reports 2 and every
# --parallel follows it), and prints
#   - the wall and CPU time of each phase (setup, configure, build, tests, the
#     sanitizer stage), as test.sh and build.sh record them in $QB_CI_TIMES;
#   - the 20 most expensive translation units of each build, from .ninja_log;
#   - the 20 slowest tests of each build, from ctest's log of the run.
# --cold empties the compiler cache of the work folder and builds with
# CCACHE_DISABLE=1; without it the cache of the work folder is kept from the
# previous run (the first run fills it), which is CI's warm case. --keep leaves the
# clone in place afterwards. Only committed work is measured: the clone is of HEAD.
# The exit status is the CI command's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cold=0
cores=0,1
work="${TMPDIR:-/tmp}/quorbelle-ci-cost"
keep=0
command="bash .ci/run"
while (($#)); do
  case "$1" in
    --cold) cold=1 ;;
    --cores) cores="$2"; shift ;;
    --work) work="$2"; shift ;;
    --keep) keep=1 ;;
    --command) command="$2"; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "ci_cost.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done
command -v taskset >/dev/null || { echo "ci_cost.sh: taskset (util-linux) is needed" >&2; exit 2; }

mkdir -p "$work"
work="$(cd "$work" && pwd)"
clone="$work/clone"
cache="$work/ccache"
times_file="$work/phases.txt"
rm -rf "$clone" "$times_file"
if ((cold)); then rm -rf "$cache"; fi
mkdir -p "$cache"
git clone --quiet --no-local "$root" "$clone"
echo "ci_cost: $(git -C "$clone" rev-parse --short HEAD) in $clone, cores $cores" \
  "($(taskset -c "$cores" nproc) seen by nproc), $( ((cold)) && echo cold || echo warm) compiler cache"

env_args=(QB_CI_TIMES="$times_file" CCACHE_DIR="$cache")
((cold)) && env_args+=(CCACHE_DISABLE=1)
start=$(date +%s.%N)
rc=0
(cd "$clone" && env "${env_args[@]}" taskset -c "$cores" bash -c "$command") || rc=$?
end=$(date +%s.%N)

echo
echo "== phases (seconds; CPU is user + system of everything the phase ran)"
printf '%-28s %9s %9s %9s %9s\n' phase wall cpu user system
if [[ -f "$times_file" ]]; then
  awk '{ name = $4; for (i = 5; i <= NF; i++) name = name " " $i
         printf "%-28s %9.1f %9.1f %9.1f %9.1f\n", name, $1, $2 + $3, $2, $3
         w += $1; c += $2 + $3 }' "$times_file"
fi
awk -v s="$start" -v e="$end" 'BEGIN { printf "%-28s %9.1f\n", "whole command (wall)", e - s }'
((rc == 0)) || echo "the command failed with exit status $rc"

for dir in "$clone"/build/*/; do
  dir="${dir%/}"
  name="${dir#"$clone"/}"
  if [[ -f "$dir/.ninja_log" ]]; then
    echo
    echo "== the 20 most expensive translation units of $name (seconds of wall time each, from .ninja_log)"
    # Version 5 lines: start end mtime output hash (milliseconds). An output built
    # twice counts with its last build.
    objects=$(awk -F '\t' '!/^#/ && $4 ~ /\.(o|gch)$/ { t[$4] = ($2 - $1) / 1000 }
                           END { for (o in t) printf "%.1f %s\n", t[o], o }' "$dir/.ninja_log")
    # sed, not head: head leaves early and the sort before it dies of SIGPIPE,
    # which pipefail would make this script's exit status.
    sort -rn <<<"$objects" | sed -n '1,20p' | awk '{ printf "%9.1f  %s\n", $1, $2 }'
    awk '{ s += $1; n++ } END { printf "%9.1f  (all %d objects, summed)\n", s, n }' <<<"$objects"
  fi
  last="$dir/Testing/Temporary/LastTest.log"
  if [[ -f "$last" ]]; then
    echo
    echo "== the 20 slowest tests of $name (seconds, this run)"
    # This run's own times, from ctest's log of it ("N/M Testing: NAME" opens a
    # test's block, "Test time = S sec" ends it). Its cost data would not do: it
    # is a running mean, seeded in a fresh clone from scripts/test_costs.txt.
    times=$(awk '/^[0-9]+\/[0-9]+ Testing: / { sub(/^[0-9]+\/[0-9]+ Testing: /, ""); name = $0 }
                 /^Test time = / { printf "%.1f %s\n", $4, name }' "$last")
    sort -rn <<<"$times" | sed -n '1,20p' | awk '{ printf "%9.1f  %s\n", $1, $2 }'
    awk 'NF { s += $1; n++ } END { printf "%9.1f  (all %d tests, summed)\n", s, n }' <<<"$times"
  fi
done

((keep)) || rm -rf "$clone"
exit "$rc"
