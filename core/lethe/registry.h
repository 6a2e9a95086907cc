#pragma once
// The Vezuz peer registry: the storage peers this node knows, kept in memory as one
// list behind its owner's lock and saved to "lethe_registry.json". It is fed by
// unauthenticated announcements and identifies, so every entry, list and text in
// it is bounded; the file format itself is the one every version reads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/peer_id.h"
#include "core/lethe/shard.h"
#include "core/wire/lethe_peer.h"

namespace quorbelle::lethe {

namespace fs = std::filesystem;
using wire::LethePeer;
using wire::Reachability;

inline constexpr std::string_view kRegistryLogTarget = "quorbelle::lethe::registry";
inline constexpr std::string_view kRegistryFileName = "lethe_registry.json";

// An entry is live while now - last_seen <= this (saturating at 0).
inline constexpr std::uint64_t kRegistryTtlSecs = 1800;
inline constexpr std::size_t kMaxRegistryEntries = 4096;
inline constexpr std::size_t kMaxPeerAddresses = 16;
inline constexpr std::size_t kMaxPeerPrefixes = 4096;  // one per shard at 12 bits
inline constexpr std::size_t kMaxAddressText = 512;
inline constexpr std::size_t kMaxPrefixText = 16;  // any prefix that parses fits
inline constexpr std::uint64_t kMaxRegistryFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxSelectedPeers = 64;
inline constexpr std::chrono::seconds kPeerCooldown{600};

using PeerCooldowns = std::unordered_map<crypto::PeerId, std::chrono::steady_clock::time_point>;

bool lethe_peer_live(const LethePeer& peer, std::uint64_t now_secs);

// Cuts a record to the bounds: the first kMaxPeerAddresses addresses and the first
// kMaxPeerPrefixes prefixes of bounded length; longer texts are dropped.
void bound_lethe_peer(LethePeer& peer);

// The file's text: compact, keys in field order, no line end; [] when empty.
std::string serialize_lethe_registry(std::span<const LethePeer> entries);
// The whole file or nothing: a key given twice, a fraction, an exponent, a
// negative or out-of-range number, a bad peer id or an unknown reachability
// fails it. Entries come back bounded, at most kMaxRegistryEntries of them (the
// most recently seen, in file order).
Result<std::vector<LethePeer>> parse_lethe_registry(std::string_view text);

// The live entries of the file at `path` at `now_secs`. A missing file is an
// empty registry; an unreadable one, or one above kMaxRegistryFileBytes, is warned
// ("[LETHE] no pude leer registry de {}: {}", or the corrupt-file line) and empty
// too. Never fails.
std::vector<LethePeer> load_lethe_registry(const fs::path& path, std::uint64_t now_secs);
std::vector<LethePeer> load_lethe_registry(const fs::path& path);

// Writes "<name>.json.tmp" beside the file and renames it over the file.
Status save_lethe_registry(const fs::path& path, std::span<const LethePeer> entries);

// Drops, in order, the entries no longer live at `now_secs`.
void prune_lethe_registry(std::vector<LethePeer>& entries, std::uint64_t now_secs);

// Replaces the entry of the same peer in place (keeping its reachability when the
// new record's is unknown), else appends; when the list is full the entry seen
// longest ago makes room. The record is bounded first.
void upsert_lethe_peer(std::vector<LethePeer>& entries, LethePeer peer);

// The live entries outside their cool-down that cover the CID, best first (open,
// unknown, relay, closed; then more data in use first; ties in registry order), at
// most kMaxSelectedPeers, copied.
std::vector<LethePeer> select_lethe_peers_for_cid(std::string_view cid, std::span<const LethePeer> entries,
                                                  const PeerCooldowns& cooldowns, std::uint64_t now_secs,
                                                  std::chrono::steady_clock::time_point mono_now);
std::vector<LethePeer> select_lethe_peers_for_cid(std::string_view cid, std::span<const LethePeer> entries,
                                                  const PeerCooldowns& cooldowns, std::uint64_t now_secs);

}  // namespace quorbelle::lethe
