#pragma once
// The blocking jobs of the node's own media upkeep for Vezuz: the census of the
// pieces to back up, the presence check of their files, the loading and writing
// of the storage peers' confirmations and the save of the storage peer registry;
// and the check and creation of the inbound firewall rule. Like the media jobs (see
// media_jobs.h) each is a synchronous function that owns its inputs, run with
// run_media_job on the blocking pool; store errors never stop one (a failed
// read counts as nothing, a failed write is dropped).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/lethe/registry.h"
#include "core/media/media_jobs.h"
#include "core/media/presence_map.h"
#include "core/runtime/clock.h"

namespace quorbelle::media {

inline constexpr std::string_view kReplicationLogTarget = "quorbelle_desktop::lethe_replication";
inline constexpr std::string_view kRegistrySaveLogTarget = "quorbelle_desktop";

struct WatchedPiece {
  std::string cid;
  std::string media_type;
  std::uint64_t size = 0;
  bool own = true;
  bool operator==(const WatchedPiece&) const = default;
};

struct ConfirmationChange {
  std::string cid;
  std::string peer;  // the storage peer's id in its base58 text form
  bool holds = false;
};


// The node's own pieces (the media it sent; `own_peer_id` in byte form) to
// watch: a piece confirmed by a storage peer within 7 days with its declared
// size, else one whose file holds at least 98 % of its declared size (any byte
// when none was declared) with its size on disk. Purges confirmations of other
// content ids when anything is selected.
std::vector<WatchedPiece> own_pieces_census_job(Bytes own_peer_id, fs::path data_dir, StoreHandle store);

// Looks for at most 800 own pieces' files a pass, each at most once in 600 s of
// `clock`, recording a found file's length; gives (verified, present). A file
// whose length cannot be read counts as missing.
std::pair<std::uint64_t, std::uint64_t> presence_check_job(Bytes own_peer_id, fs::path data_dir, StoreHandle store,
                                                           PresenceMapHandle last_found_present,
                                                           PresenceMapHandle last_found_missing,
                                                           const runtime::Clock& clock = runtime::system_clock());

// The (peer id, cid) pairs confirmed within 7 days of `now` (Unix seconds),
// older ones deleted first.
std::vector<std::pair<std::string, std::string>> load_lethe_confirmations_job(StoreHandle store, std::uint64_t now);
// Each change alone, in order: a peer that holds the piece is confirmed at
// `now`, one that no longer does is forgotten.
void write_lethe_confirmations_job(std::vector<ConfirmationChange> changes, StoreHandle store, std::uint64_t now);

// Writes `entries` (a copy taken under the registry's lock, so the registry is
// never held while the file is written) to the registry file at `path` through
// its "json.tmp" file; on failure the previous file stays and the failure is
// logged ("[LETHE] fallo guardando registry en {}: {}").
void save_lethe_registry_job(fs::path path, std::vector<lethe::LethePeer> entries);

// The firewall rule of the program at `executable` (see firewall_rule.h): the
// check's answer unchanged, and the creation.
bool check_firewall_rule_job(fs::path executable);
void create_firewall_rule_job(fs::path executable);

}  // namespace quorbelle::media
