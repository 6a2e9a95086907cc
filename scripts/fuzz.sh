#!/usr/bin/env bash
# fuzz.sh NAME SECONDS: build fuzz target NAME with clang and libFuzzer in build/fuzz
# and fuzz it for SECONDS, starting from (and adding to) its seed corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="${1:?usage: fuzz.sh NAME SECONDS}"
seconds="${2:?usage: fuzz.sh NAME SECONDS}"
bash "$root/scripts/setup.sh"
dir="$root/build/fuzz"
if [[ ! -f "$dir/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQB_FUZZ=ON -DQB_BENCHMARKS=OFF -DQB_SANITIZE=address,undefined
fi
cmake --build "$dir" --target "$name"
# The seed corpus that cmake registered for the target (qb_fuzz CORPUS).
corpus=""
[[ -f "$dir/fuzz_corpora/$name" ]] && corpus=$(cat "$dir/fuzz_corpora/$name")
if [[ -z "$corpus" || ! -d "$corpus" ]]; then
  echo "fuzz.sh: no seed corpus registered for $name" >&2
  exit 1
fi
work="$dir/corpus/$name"
mkdir -p "$work"
exe=$(find "$dir" -type f -name "$name" -perm -u+x | head -1)
"$exe" -max_total_time="$seconds" -timeout=10 "$work" "$corpus"
