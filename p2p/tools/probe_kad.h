#pragma once
// p2p_probe's Kademlia commands and events (see kKadHelp), apart from the probe's
// main loop. Keys and values travel as Base64.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "p2p/kad/behaviour.h"

namespace p2p::tools {

inline constexpr const char* kKadHelp = R"help(  Kademlia (/qrbl3/kad/1.0.0, server mode; with --kad, or in --full-node):
    {"cmd":"kad_add_address","peer":"<id>","addr":"<multiaddr>"}  into the routing table
    {"cmd":"kad_put","key":"<Base64>","value":"<Base64>"}    put a record (quorum 1)
    {"cmd":"kad_get","key":"<Base64>"}                        look a record up
    {"cmd":"kad_provide","key":"<Base64>"}                    announce us as provider
    {"cmd":"kad_find_providers","key":"<Base64>"}
    {"cmd":"kad_bootstrap"}
    {"event":"kad_put_result","key":"<Base64>","ok":B,"error":"<text>"|null}
    {"event":"kad_get_result","key":"<Base64>","value":"<Base64>"|null,
     "publisher":"<id>"|null,"error":"<text>"|null}            the first record found
    {"event":"kad_provide_result","key":"<Base64>","ok":B,"error":"<text>"|null}
    {"event":"kad_providers","key":"<Base64>","providers":["<id>",...]}
                                               every provider found, when the lookup ends
    {"event":"kad_bootstrap_result","ok":B,"error":"<text>"|null}
    {"event":"kad_routable","peer":"<id>","addr":"<multiaddr>"}
                                               a peer we dialled that is not in the table
    {"event":"kad_unroutable","peer":"<id>"}   one that dialled us (address unknown)
)help";

class KadCommands {
 public:
  using Emit = std::function<void(const nlohmann::ordered_json&)>;

  KadCommands(std::shared_ptr<kad::Behaviour> kad, Emit emit) : kad_(std::move(kad)), emit_(std::move(emit)) {}

  // Handles `command` when `cmd` is a Kademlia command; false otherwise. Without
  // a Kademlia member every such command is answered with an error.
  bool handle(const std::string& cmd, const nlohmann::ordered_json& command);
  // Reports a Kademlia event; false for another behaviour's event.
  bool on_event(const BehaviourEvent& event);

 private:
  struct Pending {
    kad::QueryKind kind;
    std::string key;  // Base64
    std::set<PeerId> providers;
    bool answered = false;
  };
  void on_progress(const kad::OutboundQueryProgressed& progress);
  void result(const std::string& event, const std::string& key, const std::optional<std::string>& error);

  std::shared_ptr<kad::Behaviour> kad_;
  Emit emit_;
  std::map<kad::QueryId, Pending> pending_;
};

}  // namespace p2p::tools
