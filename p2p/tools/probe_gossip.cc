/*
 * Turns JSON commands into gossipsub calls and gossipsub events back into JSON, both written out
 * through the same emit callback. Each entry point returns whether the input belonged to
 * gossipsub, so a caller can offer what is refused to another handler. The outcome of a publish is
 * reported at once, while incoming messages and subscription changes arrive later through
 * on_event.
 */
#include "p2p/tools/probe_gossip.h"

#include "core/base/encoding.h"

namespace p2p::tools {

using json = nlohmann::ordered_json;

bool GossipCommands::handle(const std::string& cmd, const json& command) {
  if (cmd != "subscribe" && cmd != "unsubscribe" && cmd != "publish" && cmd != "mesh") return false;
  // A missing topic becomes the empty string and is passed on like any other.
  const std::string topic = command.value("topic", std::string());
  if (cmd == "mesh") {
    json peers = json::array();
    for (const auto& peer : gossip_->router().mesh_peers(topic)) peers.push_back(peer.to_string());
    emit_({{"event", "mesh"},
           {"topic", topic},
           {"peers", std::move(peers)},
           {"dropped_rpcs", gossip_->dropped_rpcs()}});
  } else if (cmd == "subscribe") {
    gossip_->subscribe(topic);
  } else if (cmd == "unsubscribe") {
    gossip_->unsubscribe(topic);
  } else {
    // Bad Base64 is answered here with a "publish: " prefix and never reaches gossip. True still
    // goes back, because the command was ours even though it failed.
    auto data = quorbelle::base64_decode(command.value("data", std::string()));
    if (!data) {
      emit_({{"event", "error"}, {"text", "publish: " + data.error().message()}});
      return true;
    }
    auto id = gossip_->publish(topic, std::move(*data));
    if (id) {
      emit_({{"event", "published"}, {"topic", topic}, {"message_id", *id}});
    } else {
      // Carries the bare error name, which drivers can compare whole: 1,048,577 decoded bytes give
      // exactly "MessageTooLarge".
      emit_({{"event", "error"}, {"text", gossipsub::to_string(id.error())}});
    }
  }
  return true;
}

bool GossipCommands::on_event(const BehaviourEvent& event) {
  if (event.behaviour != gossipsub::kBehaviourName) return false;
  const auto* e = std::any_cast<gossipsub::Event>(&event.event);
  // The pointer form of any_cast yields null instead of throwing, so an unexpected payload under
  // our name is claimed but reported as nothing.
  if (e == nullptr) return true;
  if (const auto* m = std::get_if<gossipsub::Message>(e)) {
    emit_({{"event", "message"},
           {"topic", m->topic},
           {"source", m->source.to_string()},
           {"propagation_source", m->propagation_source.to_string()},
           {"data", quorbelle::base64_encode(m->data)},
           {"message_id", m->message_id}});
  } else if (const auto* s = std::get_if<gossipsub::Subscribed>(e)) {
    emit_({{"event", "subscribed"}, {"peer", s->peer_id.to_string()}, {"topic", s->topic}});
  } else if (const auto* u = std::get_if<gossipsub::Unsubscribed>(e)) {
    emit_({{"event", "unsubscribed"}, {"peer", u->peer_id.to_string()}, {"topic", u->topic}});
  } else if (const auto* n = std::get_if<gossipsub::GossipsubNotSupported>(e)) {
    emit_({{"event", "gossipsub_not_supported"}, {"peer", n->peer_id.to_string()}});
  }
  return true;
}

}  // namespace p2p::tools
