#pragma once
// p2p_probe command group "swarm_stats": what the probe's swarm holds and has
// refused, for tests that push a node past its bounds from outside.
//
//   {"cmd":"swarm_stats"}
//   -> {"event":"swarm_stats","connections":N,"peers":N,"refused_incoming":N,"dropped_events":N}
//   {"cmd":"memory","trim":B}
//   -> {"event":"memory","heap_in_use":N,"heap_free":N}   bytes, after malloc_trim when B
#include <functional>

#include <nlohmann/json.hpp>

#include "p2p/swarm/swarm.h"

namespace p2p::tools {

inline constexpr const char* kSwarmStatsHelp =
    R"(  {"cmd":"swarm_stats"}   connections and peers now, inbound connections refused at
                          the pending limits, events dropped for want of room
  {"cmd":"memory","trim":B}  heap bytes allocated and held free by the allocator
                          (returned to the system first when B), to tell memory
                          still in use from memory the allocator keeps)";

// Handles `command` when it belongs to this group (true), emitting its answer.
bool handle_swarm_stats(const nlohmann::ordered_json& command, const Swarm& swarm,
                        const std::function<void(const nlohmann::ordered_json&)>& emit);

}  // namespace p2p::tools
