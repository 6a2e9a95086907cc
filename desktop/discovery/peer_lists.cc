#include "desktop/discovery/peer_lists.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/decimal.h"
#include "core/base/encoding.h"
#include "core/base/file_io.h"
#include "core/base/text_lines.h"
#include "core/log/log.h"
#include "core/runtime/wall_clock.h"
#include "desktop/discovery/address_classification.h"

namespace quorbelle::discovery {

namespace {

constexpr const char* kLogTarget = "quorbelle_desktop::net_discovery";
// A list is a few hundred bytes; anything far larger is not one of ours.
constexpr std::uint64_t kMaxListBytes = 4 << 20;

// One writer at a time per file: each update reads, changes and rewrites it. The
// locks live as long as the process; there are a handful of list files.
std::mutex& lock_for(const std::filesystem::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(table_lock);
  auto& slot = locks[key.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The lines of the file for an update: none for a missing file, an error for one
// that is there but is not a list we can read (rewriting it would lose it).
Result<std::vector<std::string>> read_for_update(const std::filesystem::path& path) {
  auto bytes = read_file(path, kMaxListBytes);
  if (!bytes) {
    if (bytes.error().code() == ErrorCode::kNotFound) return std::vector<std::string>{};
    return bytes.error();
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) {
    return Error(ErrorCode::kInvalidData, fmt::format("{} is not UTF-8 text; left as it is", path.string()));
  }
  return trimmed_nonempty_lines(text);
}

std::vector<std::string> read_unlocked(const std::filesystem::path& path) {
  auto lines = read_for_update(path);
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

Status write_unlocked(const std::filesystem::path& path, const std::vector<std::string>& entries, bool final_newline) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += '\n';
    text += entries[i];
  }
  if (final_newline && !entries.empty()) text += '\n';
  return write_file_atomic(path, as_bytes(text));
}

// The text from the last "/p2p/" on: the peer part of an address.
std::optional<std::string_view> peer_tail(std::string_view address) {
  auto at = address.rfind("/p2p/");
  if (at == std::string_view::npos) return std::nullopt;
  return address.substr(at);
}

std::string_view address_part(std::string_view entry) {
  auto bar = entry.find('|');
  return bar == std::string_view::npos ? entry : entry.substr(bar + 1);
}

// The written time stamp of a "<seconds>|<address>" entry (a leading '+' allowed).
std::optional<std::string_view> time_stamp_of(std::string_view entry, std::uint64_t* seconds) {
  auto bar = entry.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  std::string_view stamp = entry.substr(0, bar);
  auto value = parse_decimal_u64(stamp);
  if (!value) return std::nullopt;
  *seconds = *value;
  return stamp;
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A peer part written several times at the end, once.
std::string collapse_repeated_peer(std::string_view address) {
  auto tail = peer_tail(address);
  if (!tail) return std::string(address);
  std::string_view head = address.substr(0, address.size() - tail->size());
  while (!tail->empty() && head.ends_with(*tail)) head.remove_suffix(tail->size());
  return std::string(head) + std::string(*tail);
}

}  // namespace

std::vector<std::string> read_list_file(const std::filesystem::path& path) { return read_unlocked(path); }

std::vector<std::string> read_public_addresses(const std::filesystem::path& path) {
  auto entries = read_list_file(path);
  std::erase_if(entries, [](const std::string& e) { return is_private_addr(e); });
  return entries;
}

Status write_list_file(const std::filesystem::path& path, const std::vector<std::string>& entries) {
  std::lock_guard guard(lock_for(path));
  return write_unlocked(path, entries, false);
}

Result<std::vector<std::string>> edit_list_file(
    const std::filesystem::path& path,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& edit) {
  std::lock_guard guard(lock_for(path));
  auto lines = read_for_update(path);
  if (!lines) return lines.error();
  auto kept = edit(std::move(*lines));
  auto written = write_unlocked(path, kept, false);
  if (!written) return written.error();
  return kept;
}

Result<bool> add_list_entry(const std::filesystem::path& path, std::string_view entry) {
  std::lock_guard guard(lock_for(path));
  auto lines = read_for_update(path);
  if (!lines) return lines.error();
  if (std::find(lines->begin(), lines->end(), entry) != lines->end()) return false;
  lines->emplace_back(entry);
  auto written = write_unlocked(path, *lines, false);
  if (!written) return written.error();
  return true;
}

Result<std::size_t> remove_list_entries(const std::filesystem::path& path,
                                        const std::function<bool(const std::string&)>& drop) {
  std::lock_guard guard(lock_for(path));
  auto lines = read_for_update(path);
  if (!lines) return lines.error();
  const std::size_t removed = std::erase_if(*lines, drop);
  if (removed == 0) return std::size_t{0};
  auto written = write_unlocked(path, *lines, false);
  if (!written) return written.error();
  return removed;
}

void remember_bootstrap_address(const std::filesystem::path& path, std::string_view address) {
  if (is_private_addr(address)) return;
  std::lock_guard guard(lock_for(path));
  auto read = read_for_update(path);
  if (!read) return;
  auto& entries = *read;
  if (auto tail = peer_tail(address)) {
    std::erase_if(entries, [&](const std::string& e) { return e.find(*tail) != std::string::npos; });
  }
  std::erase_if(entries, [](const std::string& e) { return is_private_addr(e); });
  entries.emplace_back(address);
  if (entries.size() > kMaxBootstrapEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxBootstrapEntries));
  }
  (void)write_unlocked(path, entries, false);
}

void persist_known_peer(const std::filesystem::path& path, std::string_view address, std::int64_t now_unix) {
  if (is_private_addr(address)) return;
  std::lock_guard guard(lock_for(path));
  auto read = read_for_update(path);
  if (!read) return;
  auto& entries = *read;
  if (auto tail = peer_tail(address)) {
    std::erase_if(entries, [&](const std::string& e) { return e.find(*tail) != std::string::npos; });
  }
  std::erase_if(entries, [](const std::string& e) { return is_private_addr(address_part(e)); });
  entries.push_back(std::to_string(now_unix < 0 ? 0 : now_unix) + "|" + std::string(address));
  if (entries.size() > kMaxKnownPeers) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxKnownPeers));
  }
  (void)write_unlocked(path, entries, false);
}

void persist_known_peer(const std::filesystem::path& path, std::string_view address) {
  persist_known_peer(path, address, runtime::unix_seconds());
}

std::vector<std::string> load_known_peers(const std::filesystem::path& path, std::optional<std::int64_t> now_unix) {
  std::lock_guard guard(lock_for(path));
  auto read = read_for_update(path);
  // A file we cannot read as a list gives no peers and stays as it is.
  if (!read) return {};
  const auto& entries = *read;
  std::vector<std::string> kept;
  bool changed = false;
  for (const auto& entry : entries) {
    std::uint64_t stamp = 0;
    auto written = time_stamp_of(entry, &stamp);
    std::string_view address = written ? address_part(entry) : std::string_view(entry);
    if (written && now_unix) {
      const auto now = static_cast<std::uint64_t>(*now_unix < 0 ? 0 : *now_unix);
      const std::uint64_t age = now > stamp ? now - stamp : 0;
      if (age > static_cast<std::uint64_t>(kKnownPeerTtlSeconds)) {
        changed = true;
        continue;
      }
    }
    if (is_private_addr(address)) {
      changed = true;
      continue;
    }
    if (auto circuit = address.find("/p2p-circuit"); circuit != std::string_view::npos) {
      if (count_of(address.substr(0, circuit), "/p2p/") >= 2) {
        changed = true;
        continue;
      }
    }
    std::string normalised = collapse_repeated_peer(address);
    if (normalised != address) changed = true;
    kept.push_back(written ? std::string(*written) + "|" + normalised : normalised);
  }
  if (changed) {
    const std::size_t before = entries.size();
    (void)write_unlocked(path, kept, false);
    log::info(kLogTarget, "[PEER-TTL] Purged {} stale/malformed peers, {} remaining after normalisation",
              before > kept.size() ? before - kept.size() : 0, kept.size());
  }
  // An older-format entry with a '|' in it gives what follows the '|' as well.
  std::vector<std::string> addresses;
  for (const auto& entry : kept) addresses.emplace_back(address_part(entry));
  return addresses;
}

std::vector<std::string> load_known_peers(const std::filesystem::path& path) {
  const std::int64_t now = runtime::unix_seconds();
  return load_known_peers(path, now > 0 ? std::optional(now) : std::nullopt);
}

void purge_ghost_identity(const std::filesystem::path& path, std::string_view peer_id) {
  // Every entry contains the empty text: an empty id would wipe the list.
  if (peer_id.empty()) return;
  std::lock_guard guard(lock_for(path));
  auto read = read_for_update(path);
  if (!read || read->empty()) return;
  auto& entries = *read;
  const std::size_t before = entries.size();
  std::erase_if(entries, [&](const std::string& e) { return e.find(peer_id) != std::string::npos; });
  if (entries.size() == before) return;
  if (!write_unlocked(path, entries, true)) return;
  log::info(kLogTarget, "[GHOST] Purgadas {} entrada(s) de {} para identidad fantasma {}", before - entries.size(),
            path.string(), peer_id.substr(0, 8));
}

}  // namespace quorbelle::discovery
