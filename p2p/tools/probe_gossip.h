#pragma once
// p2p_probe's gossipsub commands and events (see kGossipHelp), apart from the
// probe's main loop so that each behaviour's commands live in a file of their own.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "p2p/gossipsub/behaviour.h"

namespace p2p::tools {

inline constexpr const char* kGossipHelp = R"help(  Gossipsub (/qrbl3/meshsub/1.1.0 and /1.0.0, this network's settings):
    {"cmd":"subscribe","topic":"<topic>"}
    {"cmd":"unsubscribe","topic":"<topic>"}
    {"cmd":"publish","topic":"<topic>","data":"<Base64>"}
    {"cmd":"mesh","topic":"<topic>"}
    {"event":"mesh","topic":"<topic>","peers":["<id>",...],"dropped_rpcs":n}
                                  the topic's mesh, and RPCs lost to full queues
    {"event":"published","topic":"<topic>","message_id":"<hex>"}     publish sent
    {"event":"error","text":"InsufficientPeers"|"MessageTooLarge"|"Duplicate"}
                                                                     publish refused
    {"event":"message","topic":"<topic>","source":"<verified publisher>",
     "propagation_source":"<peer>","data":"<Base64>","message_id":"<hex>"}
                                                     every message delivered to us
    {"event":"subscribed","peer":"<id>","topic":"<topic>"}    a peer's subscription
    {"event":"unsubscribed","peer":"<id>","topic":"<topic>"}  changed
    {"event":"gossipsub_not_supported","peer":"<id>"}  a peer without our protocols
)help";

class GossipCommands {
 public:
  using Emit = std::function<void(const nlohmann::ordered_json&)>;

  GossipCommands(std::shared_ptr<gossipsub::Behaviour> gossip, Emit emit)
      : gossip_(std::move(gossip)), emit_(std::move(emit)) {}

  // Handles `command` when `cmd` is a gossipsub command; false otherwise.
  bool handle(const std::string& cmd, const nlohmann::ordered_json& command);
  // Reports a gossipsub event; false for another behaviour's event.
  bool on_event(const BehaviourEvent& event);

 private:
  std::shared_ptr<gossipsub::Behaviour> gossip_;
  Emit emit_;
};

}  // namespace p2p::tools
