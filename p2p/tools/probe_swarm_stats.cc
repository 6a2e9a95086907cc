#include "p2p/tools/probe_swarm_stats.h"

namespace p2p::tools {

bool handle_swarm_stats(const nlohmann::ordered_json& command, const Swarm& swarm,
                        const std::function<void(const nlohmann::ordered_json&)>& emit) {
  if (command.value("cmd", std::string()) != "swarm_stats") return false;
  emit({{"event", "swarm_stats"},
        {"connections", swarm.num_connections()},
        {"peers", swarm.connected_peers().size()},
        {"refused_incoming", swarm.refused_incoming()},
        {"dropped_events", swarm.dropped_events()}});
  return true;
}

}  // namespace p2p::tools
