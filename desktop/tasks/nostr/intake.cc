/*
 * Turns the announcements of other nodes into work for this one: an event is checked, its tags are
 * parsed into one record, and that record is filed, dialled, added to the DHT or handed to the
 * side tasks. AnnouncementIntake::take is the path through all of it, and the free functions
 * before it are steps that also work without an intake object. The Vezuz registry is served first,
 * under its own newest-wins rule; the rest runs only for events that pass the per-peer check
 * against newest_. Content ids move between the waiting and the queued set of the network handle,
 * whose locks are taken one after the other here, not nested.
 */
#include "desktop/tasks/nostr/intake.h"

#include <limits>

#include "core/lethe/registry.h"
#include "core/lethe/shard.h"
#include "core/log/log.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/state/app_state.h"
#include "desktop/discovery/address_classification.h"
#include "desktop/tasks/nostr/announce.h"
#include "p2p/multiaddr/multiaddr.h"

namespace quorbelle::desktop::tasks {
namespace {

constexpr const char* kLogTarget = "quorbelle_desktop::nostr";

// Accepts digits after at most one plus sign. A minus, a blank, an empty text or a number too
// large for T gives nothing instead of a wrapped or partial value. The sum is kept in 64 bits
// whatever T is, so the limit of a narrow T has to be checked by hand.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so the check cannot overflow itself. For 8 bits, "256"
    // arrives here with value 25 and digit 6, and (255 - 6) / 10 is 24, so it is refused; "255"
    // compares 25 with 25 and passes.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return static_cast<T>(value);
}

// Characters (code points) of well-formed UTF-8 text, as byte offsets.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; a byte of another form begins a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

// An address another node can use: not loopback, private, link-local,
// unspecified or non-global IPv6, judged by its first hop.
bool is_public(std::string_view addr) {
  return !discovery::is_private_addr(addr) && !discovery::is_non_global_ipv6(addr);
}

}  // namespace

ParsedAnnouncement parse_announcement(const nostr::Tags& tags) {
  ParsedAnnouncement p;
  for (const auto& tag : tags) {
    if (tag.size() < 2) continue;
    const std::string& name = tag[0];
    const std::string& value = tag[1];
    if (name == "role") {
      // The Vezuz role is an addition to another role, so it only sets a flag: "desktop" followed
      // by "lethe" leaves role at "desktop". is_bootstrap is not cleared by a later role tag, so
      // "bootstrap" then "nerve" ends with role "nerve" and the flag set; take and start_probe
      // allow for that.
      if (value == "lethe") {
        p.is_lethe = true;
      } else {
        if (value == "bootstrap" || value == "relay") p.is_bootstrap = true;
        p.role = value;
      }
    } else if (name == "peer_id") {
      p.peer_id = value;
    } else if (name == "api_url") {
      p.api_url = value;
    } else if (name == "multiaddr") {
      p.multiaddrs.push_back(value);
    } else if (name == "public_ip") {
      p.public_ip = value;
    } else if (name == "port_range") {
      p.port_range = value;
    } else if (name == "provider_hostname") {
      p.provider_hostname = value;
    } else if (name == "media_count") {
      p.media_count = parse_decimal<std::uint64_t>(value).value_or(0);
    } else if (name == "storage_used_mb") {
      p.storage_used_mb = parse_decimal<std::uint64_t>(value).value_or(0);
    } else if (name == "messages_count") {
      p.messages_count = parse_decimal<std::uint64_t>(value).value_or(0);
    } else if (name == "groups_count") {
      p.groups_count = parse_decimal<std::uint64_t>(value).value_or(0);
    } else if (name == "shard_prefix") {
      p.shard_prefixes.push_back(value);
    } else if (name == "shard_bits") {
      // Stays optional because 0 bits is a real value, a node without shards, and must differ from
      // an absent tag. A later value that does not parse clears an earlier good one.
      p.shard_bits = parse_decimal<std::uint8_t>(value);
    } else if (name == "lethe_capacity_gb") {
      p.lethe_capacity_gb = parse_decimal<std::uint32_t>(value).value_or(0);
    } else if (name == "lethe_used_gb") {
      p.lethe_used_gb = parse_decimal<std::uint32_t>(value).value_or(0);
    }
  }
  return p;
}

std::string short_peer_id(const std::optional<std::string>& peer_id) {
  if (!peer_id) return "unknown";
  const std::vector<std::size_t> starts = char_starts(*peer_id);
  if (starts.size() <= 16) return *peer_id;
  const std::string& text = *peer_id;
  // Offsets are bytes, counts are characters. With 17 characters of two bytes, starts[8] is 16 and
  // starts[11] is 22, so neither cut splits a character.
  return text.substr(0, starts[8]) + "..." + text.substr(starts[starts.size() - 6]);
}

bool is_quorbelle_announcement(const nostr::Event& event) {
  if (event.kind != kAnnouncementKind) return false;
  const std::string* d = event.first_tag_value("d");
  return d != nullptr && *d == kAnnouncementTag;
}

std::optional<wire::LethePeer> lethe_peer_from(const ParsedAnnouncement& parsed, std::int64_t created_at,
                                               std::int64_t now) {
  if (!parsed.is_lethe || !parsed.peer_id || !parsed.shard_bits) return std::nullopt;
  if (!lethe::validate_shard_bits(*parsed.shard_bits)) return std::nullopt;
  // With 0 bits a peer covers all content and needs no prefix; with more bits the prefixes are
  // what says which content it covers.
  if (*parsed.shard_bits != 0 && parsed.shard_prefixes.empty()) return std::nullopt;
  auto peer = crypto::PeerId::from_text(*parsed.peer_id);
  if (!peer) return std::nullopt;
  wire::LethePeer record{.peer_id = *peer};
  record.shard_prefixes = parsed.shard_prefixes;
  record.shard_bits = *parsed.shard_bits;
  record.capacity_gb = parsed.lethe_capacity_gb;
  record.used_gb = parsed.lethe_used_gb;
  record.multiaddrs = parsed.multiaddrs;
  // The lower bound matters for the cast: a created_at of -1 would otherwise become a huge
  // unsigned time that no later record could beat. A date of 2000 arriving at 1500 is filed as
  // 1500.
  record.last_seen = static_cast<std::uint64_t>(std::clamp<std::int64_t>(std::min(created_at, now), 0, INT64_MAX));
  record.reachability = wire::Reachability::kUnknown;
  // Done last, when the lists from the announcement are in place, so that a long tag list cannot
  // grow the registry entry past its bounds.
  lethe::bound_lethe_peer(record);
  return record;
}

bool file_lethe_peer(LetheRegistryMap& registry, wire::LethePeer peer) {
  auto existing = registry.find(peer.peer_id);
  if (existing != registry.end()) {
    if (existing->second.last_seen >= peer.last_seen) return false;
    // A record built from an announcement comes with unknown reachability, so without this line
    // each newer announcement would erase what was learned. It must run before the old record is
    // overwritten.
    if (peer.reachability == wire::Reachability::kUnknown) peer.reachability = existing->second.reachability;
    existing->second = std::move(peer);
    return true;
  }
  if (registry.size() >= lethe::kMaxRegistryEntries) {
    auto oldest = std::min_element(registry.begin(), registry.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen < b.second.last_seen;
    });
    // A newcomer has to be strictly newer than the entry it would push out; otherwise the registry
    // stays as it is and old announcements cannot displace fresher peers.
    if (oldest->second.last_seen >= peer.last_seen) return false;
    registry.erase(oldest);
  }
  // A key of its own, so that it does not refer into the record the next line moves from.
  crypto::PeerId key = peer.peer_id;
  registry.emplace(std::move(key), std::move(peer));
  return true;
}

void set_nostr_peer_strategy(ui::NetworkStatus& status, const std::string& short_id, std::string_view detail) {
  const std::string name = std::string(kNostrPeerStrategyPrefix) + short_id;
  auto& list = status.strategies;
  auto is_peer_entry = [](const ui::StrategyStatus& e) { return e.name.rfind(kNostrPeerStrategyPrefix, 0) == 0; };
  const bool known = std::any_of(list.begin(), list.end(), [&](const ui::StrategyStatus& e) { return e.name == name; });
  // Only a name not yet listed needs room. New entries are appended, so the first one with the
  // prefix is the oldest; entries of other strategies are neither counted nor dropped. After peer0
  // to peer39 the list holds peer8 to peer39.
  if (!known && static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_peer_entry)) >=
                    kMaxNostrPeerStrategies) {
    list.erase(std::find_if(list.begin(), list.end(), is_peer_entry));
  }
  network::set_strategy_status(status, name, "ok", detail);
}

std::size_t dispatch_covered_content(const state::NetworkHandle& network, const crypto::PeerId& peer,
                                     std::uint8_t shard_bits, const std::vector<std::string>& prefixes) {
  // The covered ids are collected and removed under the waiting lock in one pass, and sent only
  // after it is released. An id taken here can therefore not be picked by another dispatch as
  // well.
  std::vector<std::string> taken;
  network.lethe_waiting_cids->with([&](state::StringSet& waiting) {
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (lethe::peer_covers_cid(*it, shard_bits, prefixes)) {
        taken.push_back(*it);
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  });
  if (taken.empty()) return 0;
  log::info(kLogTarget, "[LETHE] Reactive dispatch (Nostr): {} CIDs -> V2 via {}", taken.size(), peer.to_base58());
  std::size_t sent = 0;
  for (const std::string& cid : taken) {
    // Marked before it is sent: return_to_waiting restores only ids it finds in the queued set, so
    // a transfer failing at once would otherwise lose its id.
    network.v2_queued_cids->with([&](state::StringSet& queued) { queued.insert(cid); });
    if (network.download_queue.send(state::DownloadRequest{peer, cid})) {
      ++sent;
    } else {
      return_to_waiting(network, cid);
    }
  }
  return sent;
}

void return_to_waiting(const state::NetworkHandle& network, const std::string& cid) {
  // Erasing doubles as the test. An id that was not queued, or that another call already returned,
  // is not added to the waiting set.
  const bool was_queued =
      network.v2_queued_cids->with([&](state::StringSet& queued) { return queued.erase(cid) != 0; });
  if (was_queued) network.lethe_waiting_cids->with([&](state::StringSet& waiting) { waiting.insert(cid); });
}

AnnouncementIntake::AnnouncementIntake(state::NetworkHandle network, crypto::PeerId own_peer_id,
                                       std::shared_ptr<state::AsyncLocked<LetheRegistryMap>> lethe_registry,
                                       IntakeShared shared)
    : network_(std::move(network)),
      own_peer_id_(own_peer_id.to_base58()),
      lethe_registry_(std::move(lethe_registry)),
      shared_(std::move(shared)) {}

runtime::Task<bool> AnnouncementIntake::take(const nostr::Event& event, std::int64_t now) {
  if (!is_quorbelle_announcement(event)) co_return false;
  if (event.created_at > now + kMaxFutureSkewSeconds) {
    log::debug(kLogTarget, "[NOSTR] Skipped an announcement dated {} s ahead", event.created_at - now);
    co_return false;
  }
  ParsedAnnouncement parsed = parse_announcement(event.tags);
  // Ahead of the address and newest checks below, so a Vezuz node that announces no address is
  // still filed. file_lethe_peer does its own comparison of dates.
  if (lethe_registry_) {
    if (auto record = lethe_peer_from(parsed, event.created_at, now)) {
      // Copied because the record is moved into the registry while the dispatch still needs these
      // three.
      const crypto::PeerId vezuz = record->peer_id;
      const std::uint8_t bits = record->shard_bits;
      const std::vector<std::string> prefixes = record->shard_prefixes;
      bool filed = false;
      {
        // The inner scope releases the registry before the dispatch takes other locks. If the lock
        // yields no guard, nothing is filed and nothing dispatched.
        auto guard = co_await lethe_registry_->lock();
        if (guard) filed = file_lethe_peer(**guard, std::move(*record));
      }
      // The node's own content never goes to itself.
      if (filed && *parsed.peer_id != own_peer_id_) (void)dispatch_covered_content(network_, vezuz, bits, prefixes);
    }
  }
  // An announcement that names no peer or no address gives nothing to reach.
  if (!parsed.peer_id || parsed.multiaddrs.empty() || *parsed.peer_id == own_peer_id_) co_return false;
  // Looked up by the peer id the tags name, not by the signing key, so two keys announcing one
  // peer compete for a single entry. On equal times the smaller event id wins, as Nostr orders
  // replaceable events, which makes the result independent of arrival order.
  auto seen = newest_.find(*parsed.peer_id);
  if (seen != newest_.end()) {
    const auto& [time, id] = seen->second;
    // The newest announcement of a peer wins; the same event again is not news.
    if (event.created_at < time || (event.created_at == time && event.id >= id)) co_return false;
  }
  newest_[*parsed.peer_id] = {event.created_at, event.id};
  newest_time_ = std::max(newest_time_, event.created_at);

  const std::string short_id = short_peer_id(parsed.peer_id);
  auto peer = crypto::PeerId::from_text(*parsed.peer_id);
  // The last role decides over is_bootstrap, so a nerve that also claimed "bootstrap" is treated
  // as a nerve and not dialled here.
  const bool nerve = parsed.role == "nerve" || parsed.role == "pinner";
  if (parsed.is_bootstrap && !nerve) {
    ++counts_.bootstrap;
    co_await dial_bootstrap(parsed, short_id);
  } else {
    ++counts_.other;
    if (nerve && parsed.api_url && !parsed.api_url->empty()) ++counts_.nerve;
    // An id that does not parse as a peer id cannot go into the DHT, but the announcement still
    // counts as taken and the later steps run.
    if (peer) co_await register_peer(parsed, *peer, short_id);
    // An announcement may be dated up to 15 minutes ahead; the nerve's entry gets the arrival time
    // in that case.
    if (nerve) co_await take_nerve(parsed, short_id, std::min(event.created_at, now));
  }
  start_probe(parsed, short_id);
  if (shared_.network_status) {
    shared_.network_status->with(
        [&](ui::NetworkStatus& status) { set_nostr_peer_strategy(status, short_id, parsed.multiaddrs.front()); });
  }
  co_return true;
}

runtime::Task<void> AnnouncementIntake::take_nerve(const ParsedAnnouncement& parsed, const std::string& short_id,
                                                   std::int64_t last_seen) {
  if (!shared_.side_tasks) co_return;
  state::NerveEntry entry;
  entry.peer_id = parsed.peer_id.value_or("");
  entry.multiaddr = parsed.multiaddrs.empty() ? std::string() : parsed.multiaddrs.front();
  entry.last_seen = static_cast<std::uint64_t>(std::max<std::int64_t>(last_seen, 0));
  // Recorded before the check, without an HTTP address, so a nerve that fails or never gets a
  // check still has its entry. The admission or scan supplies the address later.
  co_await shared_.side_tasks->record_nerve(std::move(entry));
  if (parsed.api_url && !parsed.api_url->empty()) {
    (void)shared_.side_tasks->start_nerve_admission(*parsed.api_url, parsed.peer_id.value_or(""), short_id);
    co_return;
  }
  // Reached only without an API address. A named provider host is preferred to the public IP.
  const std::optional<std::string>& host = parsed.provider_hostname ? parsed.provider_hostname : parsed.public_ip;
  if (host && !host->empty()) {
    (void)shared_.side_tasks->start_nerve_scan(*host, parsed.peer_id.value_or(""), short_id, parsed.public_ip);
  }
}

void AnnouncementIntake::start_probe(const ParsedAnnouncement& parsed, const std::string& short_id) {
  if (!shared_.side_tasks || !parsed.provider_hostname || !parsed.port_range || !parsed.peer_id) return;
  const bool bootstrap = parsed.is_bootstrap && parsed.role != "nerve" && parsed.role != "pinner";
  log::info(kLogTarget, "[NOSTR] Discovered peer {} has provider_hostname={}, probing ports from outside...", short_id,
            *parsed.provider_hostname);
  (void)shared_.side_tasks->start_probe(bootstrap ? SideTasks::ProbeKind::kBootstrap : SideTasks::ProbeKind::kPeer,
                                        *parsed.provider_hostname, *parsed.port_range, *parsed.peer_id, short_id,
                                        bootstrap);
}

std::vector<p2p::Multiaddr> AnnouncementIntake::reachable_addresses(const ParsedAnnouncement& parsed,
                                                                    const std::string& short_id) const {
  // Built anew for each call, so a relay whose connection was confirmed since the last
  // announcement counts at once. Entries that are no peer ids are left out.
  std::unordered_set<crypto::PeerId> trusted;
  network_.bootstrap_peer_ids->with([&](const state::StringSet& ids) {
    for (const auto& text : ids) {
      if (auto id = crypto::PeerId::from_text(text)) trusted.insert(*id);
    }
  });
  std::vector<p2p::Multiaddr> out;
  std::size_t discarded = 0;
  for (const std::string& addr : parsed.multiaddrs) {
    if (!is_public(addr)) continue;
    // Only addresses refused for their relay are counted for the log line; non-public ones and
    // texts that do not parse are dropped without a trace.
    if (!discovery::is_direct_or_trusted_relay(addr, trusted)) {
      ++discarded;
      continue;
    }
    if (auto multiaddr = p2p::Multiaddr::from_string(addr)) out.push_back(std::move(*multiaddr));
  }
  if (discarded != 0) {
    log::debug(kLogTarget, "[NOSTR] Descartadas {} direcciones vía relay no reconocido de {}", discarded, short_id);
  }
  return out;
}

runtime::Task<void> AnnouncementIntake::dial_bootstrap(const ParsedAnnouncement& parsed, const std::string& short_id) {
  for (p2p::Multiaddr& addr : reachable_addresses(parsed, short_id)) {
    log::info(kLogTarget, "[NOSTR] Dialing bootstrap {}: {}", short_id, addr.to_string());
    co_await network_.dial_address(std::move(addr));
  }
}

runtime::Task<void> AnnouncementIntake::register_peer(const ParsedAnnouncement& parsed, const crypto::PeerId& peer,
                                                      const std::string& short_id) {
  std::vector<p2p::Multiaddr> addrs = reachable_addresses(parsed, short_id);
  // Moving the elements out leaves the vector's size as it was, so the test and the count in the
  // next line still hold.
  for (p2p::Multiaddr& addr : addrs) co_await network_.kad_add_address(peer, std::move(addr));
  if (!addrs.empty()) log::debug(kLogTarget, "[NOSTR] Registered {} addresses for {}", addrs.size(), short_id);
}

}  // namespace quorbelle::desktop::tasks
