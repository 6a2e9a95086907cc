#!/usr/bin/env bash
# test.sh [--asan]: set up, build and run every test. Exits non-zero on any failure.
# --asan builds with AddressSanitizer and UndefinedBehaviorSanitizer in build/asan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/build/test"
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=ON)
if [[ "${1:-}" == "--asan" ]]; then
  dir="$root/build/asan"
  # Sanitizers change inlining, which gives g++ false "may be used uninitialized"
  # warnings; warnings are enforced by the plain build.
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_WERROR=OFF -DQB_SANITIZE=address,undefined -DQB_BENCHMARKS=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$dir" "${opts[@]}"
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
