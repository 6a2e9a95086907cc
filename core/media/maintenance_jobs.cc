/*
 * Selects the node's own pieces worth watching, checks in limited passes whether their files are
 * on disk, and keeps the stored confirmations and the peer registry up to date. The census and the
 * presence check both start from the list of own media and resolve each row to a file. What one
 * presence pass learns reaches the next only through the two presence maps, which the caller
 * passes in again each time. Confirmations share one 7-day window between the census and the
 * loading job.
 */
#include "core/media/maintenance_jobs.h"

#include <unordered_set>

#include "core/base/file_io.h"
#include "core/log/log.h"
#include "core/media/firewall_rule.h"
#include "core/media/media_store.h"
#include "core/store/store.h"

namespace quorbelle::media {
namespace {

constexpr std::uint64_t kConfirmationWindow = 604'800;  // 7 days
constexpr auto kPresenceMemory = std::chrono::seconds(600);
constexpr std::uint64_t kMaxChecksPerPass = 800;

fs::path media_root_of(const StoreHandle& store, const fs::path& data_dir) {
  return media_root_dir(data_dir, read_custom_media_path_job(store));
}

// Zero for an unreadable file fails both size tests of the census, so such a piece is not
// selected.
std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// The comparison is strict: an entry 599 s old still counts, one exactly 600 s old is due again. A
// hit does not renew the time, so a file is looked at again however often it is asked for.
bool remembered(PresenceMap& map, const std::string& cid, runtime::TimePoint now) {
  std::lock_guard guard(map.lock);
  auto it = map.at.find(cid);
  return it != map.at.end() && now - it->second.at < kPresenceMemory;
}

void set_found(PresenceMap& map, const std::string& cid, bool found, runtime::TimePoint now,
               std::uint64_t size) {
  std::lock_guard guard(map.lock);
  if (found) {
    map.at[cid] = PresenceEntry{now, size};
  } else {
    map.at.erase(cid);
  }
}

}  // namespace

std::vector<WatchedPiece> own_pieces_census_job(Bytes own_peer_id, fs::path data_dir, StoreHandle store) {
  auto rows = store->media().list_origin_media(own_peer_id);
  // Returning here also skips the purge below, so a failed read or a node without own media leaves
  // the stored confirmations alone.
  if (!rows || rows->empty()) return {};
  const auto now = static_cast<std::uint64_t>(runtime::unix_seconds());
  std::unordered_set<std::string> confirmed;
  if (auto cids = store->lethe().list_confirmed_cids_since(now, kConfirmationWindow)) {
    confirmed.insert(cids->begin(), cids->end());
  }
  const fs::path root = media_root_of(store, data_dir);
  std::vector<WatchedPiece> selected;
  for (const auto& row : *rows) {
    const auto declared = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
    // Tested before the file is looked up: a confirmed piece stays watched even when its local
    // file is gone, and then only the declared size is known.
    if (confirmed.contains(row.cid)) {
      selected.push_back({row.cid, row.media_type, declared, true});
      continue;
    }
    auto path = resolve_media_file(data_dir, root, row.cid, lookup_media_path_job(store, row.cid));
    if (!path) continue;
    const std::uint64_t actual = file_size_or_zero(*path);
    // With 1,000,000 bytes declared, a file of 980,000 passes and one of 979,999 does not. A
    // negative declared size was raised to 0 above and so needs just one byte on disk.
    const bool whole_enough = declared > 0 ? static_cast<double>(actual) >= 0.98 * static_cast<double>(declared)
                                           : actual > 0;
    if (whole_enough) selected.push_back({row.cid, row.media_type, actual, true});
  }
  // `keep` includes the confirmed pieces selected above, so their confirmations survive. Without
  // this guard an empty selection would ask the store to retain nothing.
  if (!selected.empty()) {
    std::unordered_set<std::string> keep;
    for (const auto& p : selected) keep.insert(p.cid);
    auto purged = store->lethe().retain_lethe_confirmations(keep);
    if (purged && *purged > 0) {
      log::info(kReplicationLogTarget,
                "[LETHE-REPL] Censo purgado: {} confirmaciones de arrastre eliminadas (no son media propia vigilada)",
                *purged);
    }
  }
  return selected;
}

std::pair<std::uint64_t, std::uint64_t> presence_check_job(Bytes own_peer_id, fs::path data_dir, StoreHandle store,
                                                           PresenceMapHandle last_found_present,
                                                           PresenceMapHandle last_found_missing,
                                                           const runtime::Clock& clock) {
  auto rows = store->media().list_origin_media(own_peer_id);
  if (!rows) return {0, 0};
  // Read once for the whole pass instead of one store lookup per row. If the read fails the map
  // stays empty and the files are resolved without a recorded path.
  std::unordered_map<std::string, std::string> index;
  if (auto all = store->media().list_media_index()) {
    for (auto& [cid, rel] : *all) index.emplace(std::move(cid), std::move(rel));
  }
  const fs::path root = media_root_of(store, data_dir);
  std::uint64_t verified = 0;
  std::uint64_t present = 0;
  for (const auto& row : *rows) {
    const auto now = clock.now();
    if (remembered(*last_found_present, row.cid, now)) {
      ++present;
      continue;
    }
    if (remembered(*last_found_missing, row.cid, now)) continue;
    // Remembered rows do not use up the limit, so the next pass gets past them to new rows. The
    // first due row beyond the limit ends the pass, and remembered rows behind it are not added to
    // `present`.
    if (verified >= kMaxChecksPerPass) break;
    std::optional<std::string> rel;
    if (auto it = index.find(row.cid); it != index.end()) rel = it->second;
    auto path = resolve_media_file(data_dir, root, row.cid, rel);
    std::error_code ec;
    const auto length = path ? fs::file_size(*path, ec) : 0;
    // On an error file_size returns a value that is no length, so `ec` must be checked before
    // `length` is used.
    const bool found = path && !ec;
    // The two calls take opposite flags, so after them the CID is in exactly one map; a file that
    // appears or vanishes changes sides at its next check.
    set_found(*last_found_present, row.cid, found, now, found ? static_cast<std::uint64_t>(length) : 0);
    set_found(*last_found_missing, row.cid, !found, now, 0);
    present += found;
    ++verified;
  }
  return {verified, present};
}

std::vector<std::pair<std::string, std::string>> load_lethe_confirmations_job(StoreHandle store, std::uint64_t now) {
  auto rows = store->lethe().expire_lethe_confirmations(now, kConfirmationWindow);
  if (!rows) return {};
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.emplace_back(std::move(r.peer_id), std::move(r.cid));
  return out;
}

void write_lethe_confirmations_job(std::vector<ConfirmationChange> changes, StoreHandle store, std::uint64_t now) {
  // Order matters when a pair occurs twice: held, then not held, ends as forgotten. Results are
  // dropped one by one, so a failed write does not keep the later changes from being tried.
  for (const auto& c : changes) {
    if (c.holds) {
      (void)store->lethe().upsert_lethe_confirmation(c.peer, c.cid, static_cast<std::int64_t>(now));
    } else {
      (void)store->lethe().delete_lethe_confirmation(c.peer, c.cid);
    }
  }
}

void save_lethe_registry_job(fs::path path, std::vector<lethe::LethePeer> entries) {
  Status saved = lethe::save_lethe_registry(path, entries);
  if (!saved) {
    log::warn(kRegistrySaveLogTarget, "[LETHE] fallo guardando registry en {}: {}", path.string(),
              saved.error().message());
  }
}

bool check_firewall_rule_job(fs::path executable) { return check_firewall_rule(executable); }

void create_firewall_rule_job(fs::path executable) { create_firewall_rule(executable); }

}  // namespace quorbelle::media
