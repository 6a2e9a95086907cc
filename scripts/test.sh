#!/usr/bin/env bash
# test.sh [--asan]: set up, build and run every test. Exits non-zero on any failure.
# After the plain build's tests comes the sanitizer stage: the few tests of
# qb_sanitizer_tests (see CMakeLists.txt) built with AddressSanitizer in
# build/sanitizer, so that a lifetime fault of a task fails the run. --asan instead
# builds and runs everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/asan.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Sanitizers change inlining, which gives g++ false "may be used uninitialized"
# warnings; warnings are enforced by the plain build. Line tables are enough to name
# every frame of a report.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

source "$root/scripts/ci_phase.sh"
source "$root/scripts/cores.sh"

# Most tests wait far more than they compute (whole nodes on their timers, peers on
# loopback), so more of them run at once than there are cores: a whole-node test
# that sleeps through a back-off should not hold a core's place for minutes. The
# few that keep cores busy for long (chromium beside its backends, the js-libp2p
# peers, the hundred-node simulation; RESOURCE_GROUPS heavy:N in their
# CMakeLists.txt) take slots of the resource "heavy", two per core, so that the
# extra places never go to them and they do not pile up on a small machine. A
# slot stands for half a core: what such a test used in a 2-core run. The js peers
# of one interop script or a window test take one; a browser file, the media
# browser file and the simulation about a core, two; the 30-node Kademlia network,
# beside which the js peers of another script time out, four. Other tests do not
# count against it. There are never fewer than four. The cores are those this
# process may use (qb_cores, scripts/cores.sh), not every CPU a container shows.
# Without the times of an earlier run (a fresh clone, as CI's) ctest starts tests in
# the order they were added, which left the browser files, added last and among
# the longest, to run after everything else. scripts/test_costs.txt, the times of
# the longest tests in a 2-core run, stands in for ctest's own record of them
# until there is one, so that they start first.
run_ctest() {
  local dir="$1" cores costs
  shift
  cores=$(qb_cores)
  echo "test phase: $cores cores (nproc reports $(nproc))"
  mkdir -p "$dir/Testing/Temporary"
  costs="$dir/Testing/Temporary/CTestCostData.txt"
  if [[ ! -s "$costs" ]]; then
    awk '!/^#/ && NF == 2 { print $1, 1, $2 }' "$root/scripts/test_costs.txt" >"$costs"
  fi
  printf '{"version":{"major":1,"minor":0},"local":[{"heavy":[{"id":"0","slots":%d}]}]}\n' "$((cores < 2 ? 4 : 2 * cores))" \
    >"$dir/Testing/resources.json"
  ctest --test-dir "$dir" --output-on-failure --parallel "$((cores + 4))" \
    --resource-spec-file "$dir/Testing/resources.json" --timeout 600 "$@"
}

ci_phase setup bash "$root/scripts/setup.sh"
if [[ "${1:-}" == "--asan" ]]; then
  bash "$root/scripts/build.sh" "$root/build/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    -DQB_WERROR=OFF -DQB_SANITIZE=address,undefined -DQB_BENCHMARKS=OFF
  (cd "$root/build/asan" && ctest --output-on-failure --parallel "$(qb_cores)" --timeout 600)
  exit 0
fi
# Line tables only (-g1): full debug information was about a third of the cold
# build's compile time, and no warning depends on it. The tests and test libraries are
# built unoptimised (QB_TEST_OPTIMIZE): they only have to build and pass here, and
# that takes about 30% off their compile time, which is most of the tree's; the code
# they test keeps -O2. The benchmarks only have to build here, so they take the
# tests' flags too. A unity build (up to 16 sources of a target in one translation
# unit) compiles each Asio and GoogleTest instance once per batch instead of once per
# source, which takes about half off the compile time of the tests.
bash "$root/scripts/build.sh" "$root/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DQB_WERROR=ON \
  -DQB_TEST_OPTIMIZE=-O0 -DQB_BENCHMARK_OPTIMIZE=-O0 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
ci_phase tests run_ctest "$root/build/test"

# The stage has to fit CI's time from a cold cache (about 8 CPU-minutes): unoptimised
# (up to a third less compile time than -O1), AddressSanitizer alone
# (UndefinedBehaviorSanitizer adds about half again), no precompiled headers (each
# target would compile its own for a handful of sources), and only the libraries its
# tests link.
sanitizer_stage() {
  local QB_CI_PHASE_PREFIX="sanitizer "
  export QB_CI_PHASE_PREFIX
  bash "$root/scripts/build.sh" "$root/build/sanitizer" --target qb_sanitizer_tests -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1 -DNDEBUG" \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DQB_WERROR=OFF -DQB_SANITIZE=address -DQB_BENCHMARKS=OFF \
    -DQB_SANITIZER_STAGE=ON
  ci_phase tests ctest --test-dir "$root/build/sanitizer" -L '^sanitizer$' --output-on-failure --parallel "$(qb_cores)" \
    --timeout 600
}
echo "test.sh: sanitizer stage"
ci_phase "sanitizer stage" sanitizer_stage
