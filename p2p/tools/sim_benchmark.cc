// A whole network on one machine: real nodes (Noise, yamux, gossipsub,
// Kademlia, identify, ping, history sync) on the simulated network and its
// manual clock, in groups that post messages while nodes leave and come back.
// Prints delivery to online members and to members who came back, latency in
// network time, Kademlia success and requests per lookup, traffic and memory per
// node. Built with the tree, never run by CI.
//
//   p2p_sim_benchmark [--nodes 1000] [--groups 50] [--min-members 20] [--max-members 200]
//                     [--rate 5] [--churn 0.1] [--vanish 0.5] [--minutes 10] [--warmup 60]
//                     [--seed 1] [--loss 0.001] [--quiet] [--no-kad-bootstrap]
//
// --rate is group messages per second over the whole network, --churn the share
// of nodes leaving per hour of network time (--vanish of them without a word).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "p2p/sim/sim_world.h"

int main(int argc, char** argv) {
  // A world of many nodes allocates and frees small blocks by the million (frames,
  // coroutine frames, events); glibc's per-thread cache, deeper than its default
  // of 7 blocks per size, takes about a tenth off the run. Its size is read only
  // at process start, so the benchmark starts itself again with it, unless the
  // caller chose the allocator's settings.
  if (std::getenv("GLIBC_TUNABLES") == nullptr) {
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=65535", 1);
    execv("/proc/self/exe", argv);
    // Could not start again: run with the defaults.
  }
  p2p::sim::WorldConfig c;
  c.nodes = 1000;
  c.groups = 50;
  c.min_members = 20;
  c.max_members = 200;
  c.message_rate = 5;
  c.churn_per_hour = 0.1;
  c.duration = std::chrono::minutes(10);
  c.warmup = std::chrono::seconds(60);
  c.verbose = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--nodes") c.nodes = std::strtoul(next(), nullptr, 10);
    else if (arg == "--groups") c.groups = std::strtoul(next(), nullptr, 10);
    else if (arg == "--min-members") c.min_members = std::strtoul(next(), nullptr, 10);
    else if (arg == "--max-members") c.max_members = std::strtoul(next(), nullptr, 10);
    else if (arg == "--rate") c.message_rate = std::strtod(next(), nullptr);
    else if (arg == "--churn") c.churn_per_hour = std::strtod(next(), nullptr);
    else if (arg == "--vanish") c.vanish_share = std::strtod(next(), nullptr);
    else if (arg == "--minutes") c.duration = std::chrono::duration_cast<p2p::sim::Duration>(std::chrono::duration<double, std::ratio<60>>(std::strtod(next(), nullptr)));
    else if (arg == "--warmup") c.warmup = std::chrono::seconds(std::strtol(next(), nullptr, 10));
    else if (arg == "--rest") c.rest = std::chrono::duration_cast<p2p::sim::Duration>(std::chrono::duration<double, std::ratio<60>>(std::strtod(next(), nullptr)));
    else if (arg == "--seed") c.seed = std::strtoull(next(), nullptr, 10);
    else if (arg == "--loss") c.loss = std::strtod(next(), nullptr);
    else if (arg == "--quiet") c.verbose = false;
    else if (arg == "--no-kad-bootstrap") c.kad_bootstraps = false;
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (c.nodes < 4 || c.groups == 0 || c.min_members > c.max_members) {
    std::fprintf(stderr, "need at least 4 nodes, a group, and min members <= max members\n");
    return 2;
  }
  const auto report = p2p::sim::run_world(c);
  std::printf("%s", p2p::sim::format_report(c, report).c_str());
  return 0;
}
