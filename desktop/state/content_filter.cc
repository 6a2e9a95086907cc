/*
 * Refuses media whose SHA-256 or perceptual hash is on the store's blocklist, and flags listed
 * files already on disk. load_blocklist moves the rows into two in-memory sets. check_media hashes
 * the bytes and passes them to check_media_hashed, which tries check_sha256 first and decodes a
 * picture just when that finds nothing; a hit writes an event, logs a warning and returns an
 * error. scan_existing_media uses neither set: it asks the store about file names directly, so it
 * needs no earlier load.
 */
#include "desktop/state/content_filter.h"

#include <system_error>

#include "core/base/sha256.h"
#include "core/log/log.h"
#include "core/store/config_keys.h"
#include "core/store/legacy_import.h"
#include "core/wire/blocklist_entry.h"

namespace quorbelle::desktop::state {
namespace {

namespace fs = std::filesystem;
using HashSet = std::unordered_set<std::string>;

constexpr std::string_view kTarget = kContentFilterLogTarget;
constexpr std::string_view kBlockedCategory = "blocked";

std::string_view first16(std::string_view text) { return text.substr(0, 16); }

Error blocked_error() { return Error(ErrorCode::kPermissionDenied, std::string(kBlockedText)); }

// Takes exactly 64 hex digits in either letter case; a digest followed by ".jpg" is 68 characters
// long and is turned away.
bool is_hex_name(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Examines the regular files directly inside `folder`; returns how many it flagged.
std::size_t scan_folder(store::Store& store, const fs::path& folder) {
  std::size_t flagged = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  // The error_code overloads end the loop on a failed step instead of throwing; files flagged
  // before it still count.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // A separate error code lets one unreadable entry be skipped without ending the walk over the
    // rest.
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    const std::string name = store::utf8_lossy(as_bytes(it->path().filename().native()));
    if (!is_hex_name(name)) continue;
    // The file's name is looked up as its digest; its contents are not read. A failed lookup
    // counts as not listed.
    auto listed = store.blocklist().is_sha256_blocked(name);
    if (!listed || !*listed) continue;
    quorbelle::log::warn(kTarget, "[CONTENT-FILTER] Flagged blocked media (not pinning): {}", first16(name));
    (void)store.blocklist().record_blocked_event(name, name, "sha256", kBlockedCategory,
                                                 filter_context::kScanExisting);
    ++flagged;
  }
  return flagged;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent fails when neither path exists; the spelling then decides, so "a/x/../media" and
  // "a/media" still count as one folder.
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

void ContentFilter::load_blocklist(store::Store& store) {
  auto rows = store.blocklist().list_blocked_hashes();
  if (!rows) return;
  HashSet sha256;
  HashSet phash;
  for (wire::BlocklistEntry& row : *rows) {
    if (row.type == "phash") {
      phash.insert(std::move(row.hash));
    } else if (row.type == "sha256") {
      sha256.insert(std::move(row.hash));
    }
  }
  // The sets were built aside, so each write is just a move. The old contents are replaced: a row
  // gone from the store stops blocking.
  sha256_hashes_.write([&](HashSet& set) { set = std::move(sha256); });
  phash_hashes_.write([&](HashSet& set) { set = std::move(phash); });
}

bool ContentFilter::is_blocked_sha256(std::string_view hex) const {
  return sha256_hashes_.read([&](const HashSet& set) { return set.contains(std::string(hex)); });
}

bool ContentFilter::is_blocked_phash(std::string_view hex) const {
  return phash_hashes_.read([&](const HashSet& set) { return set.contains(std::string(hex)); });
}

Status ContentFilter::check_sha256(std::string_view sha256, store::Store& store, std::string_view context) const {
  if (!is_blocked_sha256(sha256)) return {};
  (void)store.blocklist().record_blocked_event(sha256, sha256, "sha256", kBlockedCategory, context);
  quorbelle::log::warn(kTarget, "[CONTENT-FILTER] Blocked by SHA256: {} context={}", first16(sha256), context);
  // The refusal does not depend on the event: the result of writing it is discarded.
  return blocked_error();
}

Status ContentFilter::check_media(ByteView bytes, store::Store& store, std::string_view context) const {
  return check_media_hashed(bytes, sha256_hex(bytes), store, context);
}

Status ContentFilter::check_media_hashed(ByteView bytes, std::string_view cid, store::Store& store,
                                         std::string_view context) const {
  if (auto by_hash = check_sha256(cid, store, context); !by_hash) return by_hash;
  const std::optional<std::string> phash = image_perceptual_hash(bytes);
  // An exact match, with no distance tolerance. Bytes without a perceptual hash pass.
  if (phash && is_blocked_phash(*phash)) {
    (void)store.blocklist().record_blocked_event(cid, *phash, "phash", kBlockedCategory, context);
    quorbelle::log::warn(kTarget, "[CONTENT-FILTER] Blocked by pHash: {} matched={} context={}", first16(cid),
                         *phash, context);
    return blocked_error();
  }
  return {};
}

void scan_existing_media(store::Store& store, const fs::path& data_dir) {
  const fs::path flat = data_dir / "media";
  std::error_code ec;
  if (!fs::exists(flat, ec)) return;
  std::optional<std::string> custom;
  if (auto value = store.settings().get_config(store::config_keys::kMediaCustomPath); value) custom = *value;
  const fs::path root = custom && !custom->empty() ? fs::path(*custom) : flat;

  std::size_t flagged = scan_folder(store, flat);
  // When the root is the flat folder itself, a second pass would record its flagged files twice.
  if (!same_folder(root, flat)) flagged += scan_folder(store, root);
  fs::directory_iterator it(root, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !type_ec) flagged += scan_folder(store, it->path());
    }
  }
  if (flagged > 0) {
    quorbelle::log::info(kTarget, "[CONTENT-FILTER] Scan complete: {} blocked files flagged (kept on disk, not served)",
                         flagged);
  }
}

}  // namespace quorbelle::desktop::state
