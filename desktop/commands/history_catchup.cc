/*
 * Fills in a group's past messages from nerves in two independent ways. One task pulls over HTTP:
 * for each endpoint it first asks for the group's name, then for its messages, which are screened,
 * stored and announced to the UI. The other sends a sync request to each known nerve peer over the
 * network handle and handles no replies itself. Both end quietly when there is no nerve to ask.
 */
#include "desktop/commands/history_catchup.h"

#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "core/wire/nerve_messages.h"
#include "desktop/commands/command_support.h"
#include "desktop/events/history_intake.h"
#include "desktop/events/local_media.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_handle.h"

namespace quorbelle::desktop::commands {
namespace {

// Renames the joined group after a nerve's answer while its name is a
// placeholder: a nerve is an outside server and may not rename a group whose
// name came from its creator.
void apply_nerve_name(state::AppHandle* handle, store::Store& store, const std::string& group_id,
                      const std::string& name) {
  auto stored = store.groups().get_group(group_id);
  // Two checks, as the lookup can fail outright or succeed without finding a group; either way
  // nothing is created here.
  if (!stored || !*stored) return;
  wire::Group group = std::move(**stored);
  if (!wire::is_placeholder_name(group.name)) {
    // A nerve repeating the name already held is the normal case, so only a differing name is
    // logged.
    if (group.name != name) {
      log::info(kGroupsTarget, "[SYNC] Nerve name '{}' for group {} ignored: the group is named '{}'", name,
                first_chars(group_id, 8), group.name);
    }
    return;
  }
  // Once a real name is saved, the placeholder test above turns away later nerves, so the first
  // usable answer in endpoint order wins.
  group.name = name;
  (void)store.groups().save_group(group);
  if (handle != nullptr) (void)handle->emit("groups-changed", ui::to_json(std::string("name-updated")));
}

}  // namespace

// Strings, path and store pointer are taken by value because the coroutine frame must own them
// across suspensions; the clock is a reference and must outlive the task. A null handle only
// suppresses UI events.
runtime::Task<void> sync_group_history_from_nerves(state::AppHandle* handle, std::filesystem::path data_dir,
                                                   std::shared_ptr<store::Store> store, std::string group_id,
                                                   Bytes own, runtime::Clock& clock) {
  std::vector<std::string> bases = nerve::nerve_endpoints(data_dir);
  // Sleeps only while the list is empty. With a limit of 3 there would be up to 3 sleeps and 4
  // lookups in all.
  for (int retry = 0; bases.empty() && retry < kNerveListRetries; ++retry) {
    const Status slept = co_await clock.sleep(kNerveListRetry);
    if (!slept) co_return;
    bases = nerve::nerve_endpoints(data_dir);
  }
  if (bases.empty()) co_return;
  // An id that is no group id names nothing a nerve could hold, and has no place
  // in a URL.
  if (!is_lower_hex_id(group_id)) co_return;
  log::info(kGroupsTarget, "Syncing history from nerve for group {}...", group_id);

  std::vector<std::string> pending_media;
  for (const std::string& base : bases) {
    Result<std::string> named = co_await nerve::http_get(nerve::group_request_url(base, group_id), {.max_body = nerve::kSmallBodyLimit});
    // A failed or empty name answer is passed over, since the messages are still worth fetching.
    if (named) {
      auto name = wire::json_name_field(as_bytes(*named));
      if (name && !name->empty()) {
        log::info(kGroupsTarget, "Got real group name from nerve: '{}'", *name);
        apply_nerve_name(handle, *store, group_id, *name);
      }
    }

    auto body = co_await nerve::http_get(nerve::messages_request_url(base, group_id));
    if (!body) {
      log::warn(kGroupsTarget, "Nerve sync failed for group {}: {}", group_id, body.error().message());
      // One nerve's failure skips only that nerve; the rest are still asked.
      continue;
    }
    auto parsed = wire::parse_nerve_messages(as_bytes(*body));
    if (!parsed) continue;
    // Counted before the move empties the parsed list.
    const std::size_t answered = parsed->size();
    // A nerve's list names no author it could vouch for: every row is hearsay,
    // screened as every source's rows are.
    std::vector<wire::ChatMessage> rows = std::move(*parsed);
    for (wire::ChatMessage& m : rows) {
      // Only a missing id is filled in; a row naming another group keeps that id when it reaches
      // screening.
      if (m.group_id.empty()) m.group_id = group_id;
    }
    const std::string source = "nerve:" + base;
    // Store work runs off the coroutine's thread. Capturing locals by reference holds because this
    // frame stays suspended until the result is back.
    auto [screening, taken] = co_await runtime::spawn_blocking([&] {
      events::Screening screened = events::screen_history_rows(*store, group_id, rows, own, runtime::unix_seconds());
      return std::pair(screened, events::store_history_rows(*store, group_id, rows, as_bytes(source)));
    });
    events::log_screening(screening, kGroupsTarget, base, group_id);
    events::log_rows_taken(taken, kGroupsTarget, base, group_id);
    const std::filesystem::path media_root = events::current_media_root(*store, data_dir);
    // The stored entries are indices into rows, so rows must not be reordered or trimmed between
    // storing and this loop.
    for (std::size_t i : taken.stored) {
      const wire::ChatMessage& m = rows[i];
      if (m.media_cid.empty()) continue;
      if (!events::media_file_present(*store, data_dir, media_root, m.media_cid)) pending_media.push_back(m.media_cid);
    }
    if (!taken.stored.empty()) {
      // This is the size of the answer, not of the gain: 50 rows with 2 newly stored logs 50.
      log::info(kGroupsTarget, "Synced {} history msgs from nerve for group {}", answered, group_id);
      // Sent once per nerve that added something, not once per message.
      if (handle != nullptr) (void)handle->emit("new-message", ui::to_json(std::string(ui::kNewMessageSync)));
    }
  }
  if (!pending_media.empty()) {
    log::info(kGroupsTarget, "[MEDIA] {} media files pending from nerve history sync", pending_media.size());
  }
}

runtime::Task<void> request_history_from_nerve_peers(state::NetworkHandle network, std::string group_id,
                                                     std::int64_t after_ts) {
  const state::StringSet texts = network.nerve_peer_ids->get();
  std::vector<crypto::PeerId> nerves;
  for (const std::string& text : texts) {
    // Ids that don't parse are dropped, so the count logged below covers usable peers only.
    if (auto peer = crypto::PeerId::from_text(text); peer) nerves.push_back(std::move(*peer));
  }
  if (nerves.empty()) co_return;
  log::info(kGroupsTarget, "[SYNC] Switch-into group {}: requesting history after_ts={} from {} nerve(s)",
            first_chars(group_id, 8), after_ts, nerves.size());
  // Clamped before the cast, as -1 would otherwise wrap to the largest 64-bit value and ask for
  // nothing but the far future.
  const auto after = static_cast<std::uint64_t>(after_ts < 0 ? 0 : after_ts);
  // Requests go out one after another; each peer is moved away, while group_id is needed again on
  // the next pass.
  for (crypto::PeerId& peer : nerves) co_await network.request_sync_page(std::move(peer), group_id, after);
}

}  // namespace quorbelle::desktop::commands
