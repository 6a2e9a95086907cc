// Runs one eviction pass over a data directory and kills itself at the named
// point: the crash the eviction test recovers from. Usage:
//   lethe_eviction_crash DATA_DIR POINT SHARD_BITS PREFIX CAPACITY_GB
// POINT is 0 to 3 in the order of EvictionPoint.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/lethe/eviction.h"
#include "core/runtime/local_loop.h"
#include "core/store/store.h"

int main(int argc, char** argv) {
  using namespace quorbelle;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DATA_DIR POINT SHARD_BITS PREFIX CAPACITY_GB\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const int point = std::atoi(argv[2]);
  auto opened = store::Store::open(data_dir / "db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  lethe::LetheConfig cfg{true, static_cast<std::uint32_t>(std::atoi(argv[5])), {argv[4]},
                         static_cast<std::uint8_t>(std::atoi(argv[3])), 0};
  lethe::EvictionContext ctx;
  ctx.store = std::move(*opened);
  ctx.data_dir = data_dir;
  ctx.config = [cfg]() -> runtime::Task<lethe::LetheConfig> { co_return cfg; };
  ctx.at_point = [point](lethe::EvictionPoint at) {
    if (static_cast<int>(at) == point) ::kill(::getpid(), SIGKILL);
  };
  runtime::LocalLoop loop;
  loop.run(lethe::run_lethe_eviction_pass(ctx));
  return 0;
}
