#!/usr/bin/env bash
# run.sh [args...]: set up, build (RelWithDebInfo) and run quorbelle with the arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build/release" --target quorbelle -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_BENCHMARKS=OFF >&2
exec "$root/build/release/desktop/quorbelle" "$@"
