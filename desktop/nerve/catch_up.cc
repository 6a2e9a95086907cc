#include "desktop/nerve/catch_up.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/bytes.h"
#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/store/store.h"
#include "core/wire/nerve_messages.h"
#include "desktop/events/local_media.h"
#include "desktop/nerve/nerve_http.h"

namespace quorbelle::desktop::nerve {
namespace {

constexpr std::string_view kCommandTarget = "quorbelle_desktop::commands::nerve";
constexpr std::string_view kNostrTarget = "quorbelle_desktop::nostr";

std::string_view first8(std::string_view id) { return id.substr(0, 8); }

// What of one answer may be stored.
std::vector<wire::ChatMessage> screen(store::Store& store, const std::string& group_id,
                                      std::vector<wire::ChatMessage> messages, std::size_t& refused) {
  std::vector<wire::ChatMessage> candidates;
  candidates.reserve(messages.size());
  std::unordered_set<std::string> seen;
  for (wire::ChatMessage& m : messages) {
    if (m.group_id != group_id || m.id.empty() || !seen.insert(m.id).second) {
      ++refused;
      continue;
    }
    // A media id names a file; what is not a content id never reaches a path.
    if (!m.media_cid.empty() && !is_lower_hex_id(m.media_cid)) m.media_cid.clear();
    candidates.push_back(std::move(m));
  }
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& m : candidates) ids.push_back(m.id);
  auto stored = store.messages().stored_message_ids(group_id, ids);
  // Unable to tell what is stored: store nothing rather than overwrite.
  if (!stored) {
    refused += candidates.size();
    return {};
  }
  const std::unordered_set<std::string> known(stored->begin(), stored->end());
  std::vector<wire::ChatMessage> kept;
  kept.reserve(candidates.size());
  for (auto& m : candidates) {
    if (known.count(m.id) != 0) {
      ++refused;
      continue;
    }
    kept.push_back(std::move(m));
  }
  return kept;
}

// Stores the new messages, all in one transaction; when that fails, one by one
// (a failed insert is skipped). The number stored.
std::size_t store_new(store::Store& store, const std::vector<wire::ChatMessage>& kept) {
  if (kept.empty()) return 0;
  if (store.messages().insert_messages(kept)) return kept.size();
  std::size_t stored = 0;
  for (const auto& m : kept) {
    if (store.messages().insert_message(m)) ++stored;
  }
  return stored;
}

}  // namespace

int catch_up_limit(CatchUpUse use) { return use == CatchUpUse::kCommand ? kCommandCatchUpLimit : kNostrCatchUpLimit; }

CatchUpReport catch_up_from_nerves(store::Store& store, const std::filesystem::path& data_dir,
                                   const std::vector<std::string>& nerve_lines,
                                   const std::vector<std::string>& group_ids, CatchUpUse use,
                                   std::int64_t now_unix) {
  CatchUpReport report;
  const bool command = use == CatchUpUse::kCommand;
  const std::int64_t until = now_unix + kCatchUpFutureAllowance.count();
  const std::filesystem::path media_root = events::current_media_root(store, data_dir);
  for (const std::string& line : nerve_lines) {
    const std::string base = nerve_base_address(line);
    for (const std::string& group_id : group_ids) {
      if (!is_lower_hex_id(group_id)) continue;
      const std::int64_t after = store.messages().latest_message_timestamp_until(group_id, until);
      const std::string url = messages_request_url(base, group_id, after, catch_up_limit(use));
      if (command) log::info(kCommandTarget, "Syncing from nerve: {}", url);
      auto body = fetch(url, {.max_body = kLargeBodyLimit});
      if (!body) {
        if (command) {
          log::warn(kCommandTarget, "Failed to reach nerve {}: {}", line, body.error().message());
          report.errors.push_back(line + ": " + body.error().message());
        } else {
          log::warn(kNostrTarget, "[NOSTR-SYNC] Nerve {} failed: {}", line, body.error().message());
        }
        continue;
      }
      auto parsed = wire::parse_nerve_messages(as_bytes(*body));
      if (!parsed) {
        if (command) {
          log::warn(kCommandTarget, "Failed to parse nerve response: {}", parsed.error().message());
          report.errors.push_back(line + ": " + parsed.error().message());
        }
        continue;
      }
      const std::size_t answered = parsed->size();
      const std::size_t refused_before = report.refused;
      std::vector<wire::ChatMessage> kept = screen(store, group_id, std::move(*parsed), report.refused);
      const std::size_t stored = store_new(store, kept);
      if (report.refused > refused_before) {
        log::warn(command ? kCommandTarget : kNostrTarget,
                  "Nerve {} answered group {} with {} messages that are of another group, unnamed or already "
                  "stored; those were not stored",
                  line, first8(group_id), report.refused - refused_before);
      }
      if (stored > 0 && command) {
        log::info(kCommandTarget, "Synced {} messages for group {}", stored, first8(group_id));
      }
      (void)answered;
      report.synced = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{report.synced} + stored, UINT32_MAX));
      for (const auto& m : kept) {
        if (m.media_cid.empty()) continue;
        if (!events::media_file_present(store, data_dir, media_root, m.media_cid)) ++report.missing_media;
      }
    }
  }
  return report;
}

}  // namespace quorbelle::desktop::nerve
