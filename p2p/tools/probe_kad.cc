/*
 * Runs Kademlia queries for JSON commands and reports their outcomes as JSON events. A query
 * finishes long after its command, so handle files each started query in pending_ under its id,
 * and on_progress uses that entry to match later steps to the key and kind asked for. A query that
 * cannot start is reported at once with the same event as one that ran and failed. The entry lives
 * until the query's last step.
 */
#include "p2p/tools/probe_kad.h"

#include "core/base/encoding.h"

namespace p2p::tools {

using json = nlohmann::ordered_json;

namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

void KadCommands::result(const std::string& event, const std::string& key, const std::optional<std::string>& error) {
  json out{{"event", event}};
  // A bootstrap concerns no key, so its event leaves the field out instead of sending an empty
  // one.
  if (event != "kad_bootstrap_result") out["key"] = key;
  out["ok"] = !error;
  out["error"] = optional_text(error);
  emit_(out);
}

bool KadCommands::handle(const std::string& cmd, const json& command) {
  // Matches on the prefix alone, so a misspelt kad_ command is claimed here and answered as
  // unknown further down.
  if (cmd.rfind("kad_", 0) != 0) return false;
  if (!kad_) {
    emit_({{"event", "error"}, {"text", cmd + ": this probe has no Kademlia member (start it with --kad)"}});
    return true;
  }
  const std::string key_text = command.value("key", std::string());
  // Decoded for every command but checked only in the branch that needs a key, so kad_bootstrap
  // and kad_add_address are not refused over it.
  auto key = quorbelle::base64_decode(key_text);
  auto bad = [&](const std::string& what) { emit_({{"event", "error"}, {"text", cmd + ": " + what}}); };
  if (cmd == "kad_add_address") {
    auto peer = PeerId::from_text(command.value("peer", std::string()));
    // The comma operator emits the error and then returns true, since a failed command still
    // counts as handled.
    if (!peer) return bad(peer.error().message()), true;
    auto addr = Multiaddr::from_string(command.value("addr", std::string()));
    if (!addr) return bad(addr.error().message()), true;
    // Only a refusal is reported; a driver gets no event from here when the address is accepted.
    if (kad_->add_address(*peer, *addr) == kad::RoutingUpdate::kFailed) bad("the routing table refused the peer");
  } else if (cmd == "kad_bootstrap") {
    auto id = kad_->bootstrap();
    if (!id) return result("kad_bootstrap_result", {}, id.error().message()), true;
    // The entry has to be in place before the query's progress arrives, because on_progress drops
    // ids it does not know.
    pending_[*id] = Pending{kad::QueryKind::kBootstrap, {}, {}};
  } else if (cmd == "kad_put" || cmd == "kad_get" || cmd == "kad_provide" || cmd == "kad_find_providers") {
    if (!key) return bad("key: " + key.error().message()), true;
    if (cmd == "kad_put") {
      auto value = quorbelle::base64_decode(command.value("value", std::string()));
      if (!value) return bad("value: " + value.error().message()), true;
      auto id = kad_->put_record(kad::Record{*key, std::move(*value), {}, {}});
      if (!id) return result("kad_put_result", key_text, id.error().message()), true;
      pending_[*id] = Pending{kad::QueryKind::kPutRecord, key_text, {}};
    } else if (cmd == "kad_get") {
      // Stores the Base64 text as the driver sent it, which is what the result event echoes; the
      // decoded key is moved into the query.
      pending_[kad_->get_record(std::move(*key))] = Pending{kad::QueryKind::kGetRecord, key_text, {}};
    } else if (cmd == "kad_provide") {
      auto id = kad_->start_providing(std::move(*key));
      if (!id) return result("kad_provide_result", key_text, id.error().message()), true;
      pending_[*id] = Pending{kad::QueryKind::kStartProviding, key_text, {}};
    } else {
      pending_[kad_->get_providers(std::move(*key))] = Pending{kad::QueryKind::kGetProviders, key_text, {}};
    }
  } else {
    emit_({{"event", "error"}, {"text", "unknown command: " + cmd}});
  }
  return true;
}

void KadCommands::on_progress(const kad::OutboundQueryProgressed& progress) {
  auto it = pending_.find(progress.id);
  // A query that no command started has no entry and is passed over without an event.
  if (it == pending_.end()) return;
  Pending& p = it->second;
  const auto& outcome = progress.result.outcome;
  const auto* error = progress.result.error();
  std::optional<std::string> error_text;
  if (error) error_text = error->to_string();
  switch (p.kind) {
    case kad::QueryKind::kGetRecord:
      // The first record found is the answer, and later ones are ignored. If steps 1 and 2 each
      // find a record and step 3 is the last, step 1 emits the result, step 2 nothing, and step 3
      // only removes the entry.
      if (const auto* found = std::get_if<kad::FoundRecord>(&outcome); found && !p.answered) {
        p.answered = true;
        const auto& r = found->record;
        emit_({{"event", "kad_get_result"},
               {"key", p.key},
               {"value", quorbelle::base64_encode(r.value)},
               {"publisher", r.publisher ? json(r.publisher->to_string()) : json(nullptr)},
               {"error", nullptr}});
      } else if (progress.step.last && !p.answered) {
        p.answered = true;
        emit_({{"event", "kad_get_result"},
               {"key", p.key},
               {"value", nullptr},
               {"publisher", nullptr},
               {"error", error_text ? json(*error_text) : json("the record was not found")}});
      }
      break;
    case kad::QueryKind::kGetProviders:
      if (const auto* found = std::get_if<kad::FoundProviders>(&outcome)) {
        // Gathers providers across steps, and the set removes repeats: A and B followed by B and C
        // are reported once as A, B and C.
        p.providers.insert(found->providers.begin(), found->providers.end());
      }
      if (progress.step.last) {
        json providers = json::array();
        for (const auto& peer : p.providers) providers.push_back(peer.to_string());
        json out{{"event", "kad_providers"}, {"key", p.key}, {"providers", providers}};
        // An error does not discard the providers gathered before it; both go out in the same
        // event, and the field is absent on success.
        if (error_text) out["error"] = *error_text;
        emit_(out);
      }
      break;
    case kad::QueryKind::kPutRecord:
      if (progress.step.last) result("kad_put_result", p.key, error_text);
      break;
    case kad::QueryKind::kStartProviding:
      if (progress.step.last) result("kad_provide_result", p.key, error_text);
      break;
    case kad::QueryKind::kBootstrap:
      if (progress.step.last) result("kad_bootstrap_result", {}, error_text);
      break;
    default:
      break;
  }
  // Has to come after the switch, because p refers into this entry and its key is used in the
  // events above.
  if (progress.step.last) pending_.erase(it);
}

bool KadCommands::on_event(const BehaviourEvent& event) {
  if (event.behaviour != kad::kBehaviourName) return false;
  const auto* e = std::any_cast<kad::Event>(&event.event);
  if (e == nullptr) return true;
  // Kademlia events of other kinds than these three are claimed without any output.
  if (const auto* progress = std::get_if<kad::OutboundQueryProgressed>(e)) {
    on_progress(*progress);
  } else if (const auto* routable = std::get_if<kad::RoutablePeer>(e)) {
    emit_({{"event", "kad_routable"}, {"peer", routable->peer.to_string()}, {"addr", routable->address.to_string()}});
  } else if (const auto* unroutable = std::get_if<kad::UnroutablePeer>(e)) {
    emit_({{"event", "kad_unroutable"}, {"peer", unroutable->peer.to_string()}});
  }
  return true;
}

}  // namespace p2p::tools
