#pragma once
// Test helper: lets a swarm go the way an owner does and runs its io_context until
// every task of the swarm has ended. A test that destroys its io_context with such
// tasks still queued would leak their frames, hiding the leaks that matter.
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "p2p/swarm/swarm.h"

namespace p2p::testing {

// Releases `swarm` (the owner's handle; the swarm shuts down) and runs `io` until
// the swarm itself is freed or `limit` has passed. True when it was freed.
inline bool drop_swarm(boost::asio::io_context& io, std::shared_ptr<Swarm>& swarm,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (!swarm) return true;
  std::weak_ptr<Swarm> core = swarm->shared_from_this();
  swarm.reset();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!core.expired() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return core.expired();
}

}  // namespace p2p::testing
