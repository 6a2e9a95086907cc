/*
 * Plays back a prepared queue of interface events in order, so code that polls for them runs
 * without a kernel socket.
 */
#pragma once
// Interface events that a test lays out in advance, for listeners' interface steps.
#include <deque>

#include "p2p/transport/interface_watch.h"

namespace p2p::testing {

class ScriptedInterfaceEvents final : public InterfaceEvents {
 public:
  std::deque<Result<InterfaceEvent>> script;
  // An empty script reads as nothing ready. Errors pushed straight into script come out in their
  // turn.
  std::optional<Result<InterfaceEvent>> try_next() override {
    if (script.empty()) return std::nullopt;
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }
  void up(const char* ip, int times = 1) {
    for (int i = 0; i < times; ++i) {
      script.push_back(InterfaceEvent{InterfaceEvent::Kind::kUp, boost::asio::ip::make_address(ip)});
    }
  }
  void down(const char* ip) {
    script.push_back(InterfaceEvent{InterfaceEvent::Kind::kDown, boost::asio::ip::make_address(ip)});
  }
};

}  // namespace p2p::testing
