/*
 * Answers two JSON commands, one with allocator figures and one with swarm counters; for others it
 * emits nothing and returns false.
 */
#include "p2p/tools/probe_swarm_stats.h"

#include <malloc.h>

namespace p2p::tools {

bool handle_swarm_stats(const nlohmann::ordered_json& command, const Swarm& swarm,
                        const std::function<void(const nlohmann::ordered_json&)>& emit) {
  auto cmd = command.value("cmd", std::string());
  if (cmd == "memory") {
    if (command.value("trim", false)) ::malloc_trim(0);
    struct mallinfo2 info = ::mallinfo2();
    // Blocks mapped on their own are counted in hblkhd and not in uordblks, so the sum covers
    // large allocations too.
    emit({{"event", "memory"}, {"heap_in_use", info.uordblks + info.hblkhd}, {"heap_free", info.fordblks}});
    return true;
  }
  if (cmd != "swarm_stats") return false;
  emit({{"event", "swarm_stats"},
        {"connections", swarm.num_connections()},
        {"peers", swarm.connected_peers().size()},
        {"refused_incoming", swarm.refused_incoming()},
        {"dropped_events", swarm.dropped_events()}});
  return true;
}

}  // namespace p2p::tools
