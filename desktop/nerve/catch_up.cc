/*
 * Asks nerves in the outer loop and groups in the inner one, with one blocking request per pair.
 * Rows pass from fetch through parsing and screening into the store, and the counts of those steps
 * add up in a single report. A failed fetch or parse ends only its own pair. The start time is
 * read from the store again for each pair, so rows stored from one nerve can move the start used
 * with the next.
 */
#include "desktop/nerve/catch_up.h"

#include <algorithm>
#include <unordered_set>

#include "core/base/bytes.h"
#include "core/base/encoding.h"
#include "core/log/log.h"
#include "core/store/store.h"
#include "core/wire/nerve_messages.h"
#include "desktop/events/history_intake.h"
#include "desktop/events/local_media.h"
#include "desktop/nerve/nerve_http.h"

namespace quorbelle::desktop::nerve {
namespace {

constexpr std::string_view kCommandTarget = "quorbelle_desktop::commands::nerve";
constexpr std::string_view kNostrTarget = "quorbelle_desktop::nostr";

std::string_view first8(std::string_view id) { return id.substr(0, 8); }

}  // namespace

int catch_up_limit(CatchUpUse use) { return use == CatchUpUse::kCommand ? kCommandCatchUpLimit : kNostrCatchUpLimit; }

CatchUpReport catch_up_from_nerves(store::Store& store, const std::filesystem::path& data_dir,
                                   const std::vector<std::string>& nerve_lines,
                                   const std::vector<std::string>& group_ids, CatchUpUse use,
                                   std::int64_t now_unix, ByteView own) {
  CatchUpReport report;
  const bool command = use == CatchUpUse::kCommand;
  const std::int64_t until = now_unix + kCatchUpFutureAllowance.count();
  const std::filesystem::path media_root = events::current_media_root(store, data_dir);
  for (const std::string& line : nerve_lines) {
    const std::string base = nerve_base_address(line);
    for (const std::string& group_id : group_ids) {
      if (!is_lower_hex_id(group_id)) continue;
      // From where the group's gap began, while one is open: the newest message
      // held says nothing of what is missing before it.
      std::int64_t after = store.messages().latest_message_timestamp_until(group_id, until);
      // The lookup must succeed, a gap must exist and it must have a start; otherwise the newest
      // stored time stands. The smaller value wins: with a newest message at 1000 and a gap from
      // 400 the request says 400, while a gap start later than 1000 would leave it at 1000.
      if (auto gap = store.history().gap(group_id); gap && *gap && (*gap)->gap_from) {
        after = std::min(after, *(*gap)->gap_from);
      }
      // One page per nerve and group: nothing here asks for a second one, and the limit only
      // travels in the URL; rows that come back are not cut to it.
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
        // Under the Nostr use an unreadable answer leaves no log line and no report entry.
        continue;
      }
      std::vector<wire::ChatMessage> rows = std::move(*parsed);
      const events::Screening screening = events::screen_history_rows(store, group_id, rows, own, now_unix);
      // The nerve vouches for no author: every row is its hearsay.
      const std::string source = "nerve:" + base;
      const events::RowsTaken taken = events::store_history_rows(store, group_id, rows, as_bytes(source));
      const std::size_t stored = taken.stored.size();
      // Refusals come from two stages: the screening before storing, and three counts that the
      // store step itself returns.
      const std::size_t refused = screening.refused() + taken.other_sender + taken.deleted + taken.not_joined;
      report.refused += refused;
      if (refused > 0) {
        log::warn(command ? kCommandTarget : kNostrTarget,
                  "Nerve {} answered group {} with {} messages that are of another group, unnamed, dated ahead, "
                  "in this node's name, deleted or of another sender; those were not stored",
                  line, first8(group_id), refused);
      }
      if (stored > 0 && command) {
        log::info(kCommandTarget, "Synced {} messages for group {}", stored, first8(group_id));
      }
      // The sum is made in 64 bits and then capped, so the counter sticks at its maximum instead
      // of wrapping: 4,294,967,290 plus 10 gives 4,294,967,295, not 4.
      report.synced = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{report.synced} + stored, UINT32_MAX));
      // The stored values are indexes into rows, so rows must not be reordered or shortened
      // between the store call and this loop. Missing media is only counted here, not requested.
      for (std::size_t i : taken.stored) {
        const wire::ChatMessage& m = rows[i];
        if (m.media_cid.empty()) continue;
        if (!events::media_file_present(store, data_dir, media_root, m.media_cid)) ++report.missing_media;
      }
    }
  }
  return report;
}

}  // namespace quorbelle::desktop::nerve
