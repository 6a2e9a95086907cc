/*
 * Turns peer records into registry JSON and back, keeps the list within its limits, and picks
 * which peers to ask for a CID. Loading runs from file read to strict parse, bounding and expiry,
 * and any failure on that path ends in an empty list. Updates and selection work on a list the
 * caller owns, with no locking here, so the caller must keep it unchanged during a call. Expiry
 * uses wall-clock seconds, while cool-downs use the steady clock.
 */
#include "core/lethe/registry.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "core/ui/json_writer.h"
#include "core/wire/strict_json.h"

namespace quorbelle::lethe {
namespace {

// Higher is better. Unknown ranks above relay, so a peer not yet probed is preferred to one known
// to need a relay.
int reachability_rank(Reachability r) {
  switch (r) {
    case Reachability::kOpen: return 3;
    case Reachability::kUnknown: return 2;
    case Reachability::kRelay: return 1;
    case Reachability::kClosed: return 0;
  }
  // Reached only by a value outside the enumerators, which then ranks with closed.
  return 0;
}

void bound_texts(std::vector<std::string>& texts, std::size_t max_count, std::size_t max_len) {
  // Overlong texts go first so that they don't use up places: one overlong address followed by 40
  // good ones still leaves 16 good ones.
  std::erase_if(texts, [&](const std::string& t) { return t.size() > max_len; });
  if (texts.size() > max_count) texts.resize(max_count);
}

// Keeps the `max` most recently seen entries, in their order.
void bound_entries(std::vector<LethePeer>& entries, std::size_t max) {
  if (entries.size() <= max) return;
  std::vector<std::uint64_t> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) seen.push_back(e.last_seen);
  // Puts the max-th largest time at index max - 1 without a full sort. `max` must be at least 1.
  // It works on a copy of the times because the entries have to stay in their order.
  std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(max - 1), seen.end(),
                   std::greater<>());
  const std::uint64_t threshold = seen[max - 1];
  std::size_t above = 0;
  for (const auto& e : entries) above += e.last_seen > threshold;
  // Several entries can share the threshold time, so only some of them may fit. With times 9, 5,
  // 5, 5 and max 3, the threshold is 5, one entry is above it, and the first two 5s fill the
  // remaining places.
  std::size_t ties_left = max - above;
  std::vector<LethePeer> kept;
  kept.reserve(max);
  for (auto& e : entries) {
    // The test for > 0 must come before the decrement, since the unsigned counter would wrap at
    // zero. The decrement yields the old, non-zero value, so it never rejects an entry.
    if (e.last_seen > threshold || (e.last_seen == threshold && ties_left > 0 && ties_left--)) {
      kept.push_back(std::move(e));
    }
  }
  entries = std::move(kept);
}

}  // namespace

bool lethe_peer_live(const LethePeer& peer, std::uint64_t now_secs) {
  // A last_seen ahead of our clock counts as age 0; plain unsigned subtraction would wrap to a
  // huge age and expire the peer. An age of 1800 is still live, 1801 is not.
  const std::uint64_t age = now_secs > peer.last_seen ? now_secs - peer.last_seen : 0;
  return age <= kRegistryTtlSecs;
}

void bound_lethe_peer(LethePeer& peer) {
  bound_texts(peer.multiaddrs, kMaxPeerAddresses, kMaxAddressText);
  bound_texts(peer.shard_prefixes, kMaxPeerPrefixes, kMaxPrefixText);
}

std::string serialize_lethe_registry(std::span<const LethePeer> entries) {
  ui::JsonWriter w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("peer_id").string_value(e.peer_id.to_base58());
    w.key("shard_prefixes").begin_array();
    for (const auto& p : e.shard_prefixes) w.string_value(p);
    w.end_array();
    w.key("shard_bits").uint_value(e.shard_bits);
    w.key("capacity_gb").uint_value(e.capacity_gb);
    w.key("used_gb").uint_value(e.used_gb);
    w.key("multiaddrs").begin_array();
    for (const auto& a : e.multiaddrs) w.string_value(a);
    w.end_array();
    w.key("last_seen").uint_value(e.last_seen);
    w.key("reachability").string_value(wire::reachability_name(e.reachability));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

Result<std::vector<LethePeer>> parse_lethe_registry(std::string_view text) {
  auto parsed = wire::parse_strict_json(text);
  if (!parsed) return parsed.error();
  const nlohmann::json& root = parsed->value;
  if (!root.is_array()) {
    return invalid_data(fmt::format("invalid type: {}, expected a sequence", wire::json_type_text(root)));
  }
  std::vector<LethePeer> out;
  out.reserve(root.size());
  for (std::size_t i = 0; i < root.size(); ++i) {
    // The parser reports repeated keys per array element, so index i must pair the element with
    // its own list.
    auto peer = LethePeer::from_json(root[i], parsed->child_repeated_keys[i]);
    if (!peer) return peer.error();
    bound_lethe_peer(*peer);
    out.push_back(std::move(*peer));
  }
  // Runs after the whole array has parsed, so a bad entry fails the file even if the limit would
  // have dropped it.
  bound_entries(out, kMaxRegistryEntries);
  return out;
}

std::vector<LethePeer> load_lethe_registry(const fs::path& path, std::uint64_t now_secs) {
  auto text = read_file(path, kMaxRegistryFileBytes);
  if (!text) {
    if (text.error().code() == ErrorCode::kNotFound) return {};
    // A file over the size limit gets the same warning as one that doesn't parse; other read
    // errors get their own line.
    if (text.error().code() == ErrorCode::kResourceExhausted) {
      log::warn(kRegistryLogTarget, "[LETHE] JSON corrupto en {} ({}), arranco con registry vacío", path.string(),
                text.error().message());
    } else {
      log::warn(kRegistryLogTarget, "[LETHE] no pude leer registry de {}: {}", path.string(), text.error().message());
    }
    return {};
  }
  auto entries = parse_lethe_registry(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!entries) {
    log::warn(kRegistryLogTarget, "[LETHE] JSON corrupto en {} ({}), arranco con registry vacío", path.string(),
              entries.error().message());
    return {};
  }
  // Taken before pruning so that the log line can tell how many entries expired: 3 read and 2 live
  // gives 1 discarded.
  const std::size_t before = entries->size();
  prune_lethe_registry(*entries, now_secs);
  if (!entries->empty()) {
    log::info(kRegistryLogTarget, "[LETHE] Registry hidratado de disco: {} entries vivas ({} descartadas por TTL)",
              entries->size(), before - entries->size());
  }
  return std::move(*entries);
}

std::vector<LethePeer> load_lethe_registry(const fs::path& path) {
  return load_lethe_registry(path, static_cast<std::uint64_t>(runtime::unix_seconds()));
}

Status save_lethe_registry(const fs::path& path, std::span<const LethePeer> entries) {
  const std::string text = serialize_lethe_registry(entries);
  std::error_code ec;
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  }
  AtomicWriteOptions options;
  // Swaps ".json" for ".json.tmp", giving "lethe_registry.json.tmp" in the same directory, so that
  // the rename stays within one file system.
  options.temp_path = fs::path(path).replace_extension("json.tmp");
  return write_file_atomic(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

void prune_lethe_registry(std::vector<LethePeer>& entries, std::uint64_t now_secs) {
  std::erase_if(entries, [&](const LethePeer& e) { return !lethe_peer_live(e, now_secs); });
}

void upsert_lethe_peer(std::vector<LethePeer>& entries, LethePeer peer) {
  bound_lethe_peer(peer);
  for (auto& e : entries) {
    if (e.peer_id != peer.peer_id) continue;
    // Must be read before the assignment below overwrites the entry.
    const Reachability kept = e.reachability;
    e = std::move(peer);
    if (e.reachability == Reachability::kUnknown) e.reachability = kept;
    return;
  }
  // Only a peer not yet in the list gets here, so a refresh never evicts anyone. Among equally old
  // entries the first one goes, and the new record enters even if its own last_seen is older.
  if (entries.size() >= kMaxRegistryEntries) {
    auto oldest = std::min_element(entries.begin(), entries.end(),
                                   [](const LethePeer& a, const LethePeer& b) { return a.last_seen < b.last_seen; });
    entries.erase(oldest);
  }
  entries.push_back(std::move(peer));
}

std::vector<LethePeer> select_lethe_peers_for_cid(std::string_view cid, std::span<const LethePeer> entries,
                                                  const PeerCooldowns& cooldowns, std::uint64_t now_secs,
                                                  std::chrono::steady_clock::time_point mono_now) {
  // Pointers avoid copying records that the sort or the cut will drop. They point into `entries`,
  // which must stay unchanged until the copies are made below.
  std::vector<const LethePeer*> kept;
  for (const auto& e : entries) {
    if (!lethe_peer_live(e, now_secs)) continue;
    // The map holds the time each cool-down began; 599 seconds later the peer is still skipped, at
    // 600 it is back.
    if (auto it = cooldowns.find(e.peer_id); it != cooldowns.end() && mono_now - it->second < kPeerCooldown) continue;
    if (!peer_covers_cid(cid, e.shard_bits, e.shard_prefixes)) continue;
    kept.push_back(&e);
  }
  // Stability is what keeps registry order among peers equal in both rank and use.
  std::stable_sort(kept.begin(), kept.end(), [](const LethePeer* a, const LethePeer* b) {
    const int ra = reachability_rank(a->reachability), rb = reachability_rank(b->reachability);
    if (ra != rb) return ra > rb;
    return a->used_gb > b->used_gb;
  });
  // The cut has to follow the sort, or a good peer late in the registry could be lost.
  if (kept.size() > kMaxSelectedPeers) kept.resize(kMaxSelectedPeers);
  std::vector<LethePeer> out;
  out.reserve(kept.size());
  for (const LethePeer* e : kept) out.push_back(*e);
  return out;
}

std::vector<LethePeer> select_lethe_peers_for_cid(std::string_view cid, std::span<const LethePeer> entries,
                                                  const PeerCooldowns& cooldowns, std::uint64_t now_secs) {
  return select_lethe_peers_for_cid(cid, entries, cooldowns, now_secs, std::chrono::steady_clock::now());
}

}  // namespace quorbelle::lethe
