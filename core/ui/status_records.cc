/*
 * Builds the node information record and writes the status records as JSON objects. NodeInfo::make
 * gathers its arguments into a record and adds the shortened peer id; the remaining code is
 * writers that pass members to write_member in the order the keys appear. Records that hold lists
 * of other records, such as NetworkStatus with its strategies and endpoints, rely on the writers
 * of those element types for the nested objects. EndpointStatus is the one record here whose set
 * of keys varies.
 */
#include "core/ui/status_records.h"

#include <utility>

#include "core/ui/to_json.h"
#include "core/wire/peer_text.h"

namespace quorbelle::ui {

// The strings and the listener list are taken by value and moved into the record, so a caller that
// passes temporaries or moves its own values avoids copying them. Nothing is validated: an empty
// peer id gives an empty short id.
NodeInfo NodeInfo::make(std::string peer_id, std::string display_name,
                        std::uint64_t connected_peers, std::vector<std::string> listeners,
                        std::uint64_t groups_count, std::string build_timestamp) {
  NodeInfo info;
  // Must run before peer_id is moved on the next line, because a moved-from string has no
  // dependable content. A 17-character id such as "0123456789abcdefg" becomes "01234567...bcdefg":
  // the first eight characters, three dots and the last six.
  info.peer_id_short = wire::short_peer_id(peer_id);
  info.peer_id = std::move(peer_id);
  info.display_name = std::move(display_name);
  info.connected_peers = connected_peers;
  info.listeners = std::move(listeners);
  info.groups_count = groups_count;
  info.build_timestamp = std::move(build_timestamp);
  return info;
}

void NodeInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "peer_id", peer_id);
  write_member(w, "peer_id_short", peer_id_short);
  write_member(w, "display_name", display_name);
  write_member(w, "connected_peers", connected_peers);
  write_member(w, "listeners", listeners);
  write_member(w, "groups_count", groups_count);
  write_member(w, "build_timestamp", build_timestamp);
  w.end_object();
}

void PeerSummary::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "peer_id", peer_id);
  write_member(w, "short_id", short_id);
  w.end_object();
}

void StrategyStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "name", name);
  write_member(w, "status", status);
  write_member(w, "detail", detail);
  w.end_object();
}

void EndpointStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "url", url);
  write_member(w, "status", status);
  // Tests whether the optional holds a value, not whether the text is empty, so a present but
  // empty id is written as "". Readers of the JSON must be ready for the key to be absent.
  if (peer_id) write_member(w, "peer_id", *peer_id);
  w.end_object();
}

void NetworkStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "nat_status", nat_status);
  write_member(w, "direct_connections", direct_connections);
  write_member(w, "relay_connections", relay_connections);
  // The three hole-punch flags are written independently; nothing here keeps success and failure
  // from both being true, so that is up to the code that fills the record.
  write_member(w, "hole_punch_attempted", hole_punch_attempted);
  write_member(w, "hole_punch_success", hole_punch_success);
  write_member(w, "hole_punch_failed", hole_punch_failed);
  write_member(w, "hole_punch_detail", hole_punch_detail);
  write_member(w, "relay_active", relay_active);
  write_member(w, "relay_reservation_only", relay_reservation_only);
  write_member(w, "relay_peer_circuits", relay_peer_circuits);
  write_member(w, "ip_stack", ip_stack);
  write_member(w, "upnp_status", upnp_status);
  write_member(w, "upnp_detail", upnp_detail);
  // Becomes an array with one object per strategy, in list order; an empty list is written as []
  // and the key stays.
  write_member(w, "strategies", strategies);
  write_member(w, "nostr_status", nostr_status);
  write_member(w, "nostr_peers_discovered", nostr_peers_discovered);
  write_member(w, "bootstrap_entries", bootstrap_entries);
  write_member(w, "nerve_entries", nerve_entries);
  write_member(w, "mdns_entries", mdns_entries);
  w.end_object();
}

void NostrStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "connected_relays", connected_relays);
  write_member(w, "peers_discovered", peers_discovered);
  write_member(w, "last_announce", last_announce);
  write_member(w, "relays", relays);
  w.end_object();
}

void NetworkTotals::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "total_groups", total_groups);
  write_member(w, "total_messages", total_messages);
  write_member(w, "timestamp", timestamp);
  w.end_object();
}

void VersionInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "current", current);
  write_member(w, "latest", latest);
  write_member(w, "telegram_url", telegram_url);
  write_member(w, "update_available", update_available);
  write_member(w, "checked", checked);
  w.end_object();
}

void IdentityStatus::serialize(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "is_new", is_new);
  write_member(w, "seed_acknowledged", seed_acknowledged);
  w.end_object();
}

}  // namespace quorbelle::ui
