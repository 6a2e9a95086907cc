#!/usr/bin/env bash
# build.sh BUILD_DIR [--target NAME]... [cmake options...]: configure once, then build
# incrementally (everything, or only the named targets).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
shift
targets=()
while [[ "${1:-}" == "--target" ]]; do
  targets+=(--target "$2")
  shift 2
done
source "$root/scripts/ci_phase.sh"
source "$root/scripts/cores.sh"
if [[ ! -f "$dir/build.ninja" ]]; then
  ci_phase configure cmake -S "$root" -B "$dir" -G Ninja "$@"
fi
ci_phase build cmake --build "$dir" --parallel "$(qb_cores)" "${targets[@]}"
