#include "desktop/commands/history_catchup.h"

#include <vector>

#include "core/base/encoding.h"
#include "core/crypto/peer_id.h"
#include "core/log/log.h"
#include "core/store/store.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "core/wire/nerve_messages.h"
#include "desktop/commands/command_support.h"
#include "desktop/events/local_media.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_handle.h"

namespace quorbelle::desktop::commands {
namespace {

bool is_placeholder_name(std::string_view name) {
  return name.starts_with("grupo_") || name.starts_with("group_");
}

// Renames the joined group after a nerve's answer while its name is a
// placeholder: a nerve is an outside server and may not rename a group whose
// name came from its creator.
void apply_nerve_name(state::AppHandle* handle, store::Store& store, const std::string& group_id,
                      const std::string& name) {
  auto stored = store.groups().get_group(group_id);
  if (!stored || !*stored) return;
  wire::Group group = std::move(**stored);
  if (!is_placeholder_name(group.name)) {
    if (group.name != name) {
      log::info(kGroupsTarget, "[SYNC] Nerve name '{}' for group {} ignored: the group is named '{}'", name,
                first_chars(group_id, 8), group.name);
    }
    return;
  }
  group.name = name;
  (void)store.groups().save_group(group);
  if (handle != nullptr) (void)handle->emit("groups-changed", ui::to_json(std::string("name-updated")));
}

// What of one nerve answer may be stored: the messages of this group (one
// without a group id is taken as the group's), never a new sender for a stored
// message.
struct Screened {
  std::vector<wire::ChatMessage> kept;
  std::size_t other_group = 0;
  std::size_t sender_changed = 0;
};

Screened screen_nerve_messages(store::Store& store, const std::string& group_id,
                               std::vector<wire::ChatMessage> messages) {
  Screened out;
  for (wire::ChatMessage& m : messages) {
    if (m.group_id.empty()) m.group_id = group_id;
    if (m.group_id != group_id || m.id.empty()) {
      ++out.other_group;
      continue;
    }
    auto sender = store.messages().get_message_sender(group_id, m.id);
    if (sender && *sender && **sender != m.sender_peer_id) {
      ++out.sender_changed;
      continue;
    }
    out.kept.push_back(std::move(m));
  }
  return out;
}

}  // namespace

runtime::Task<void> sync_group_history_from_nerves(state::AppHandle* handle, std::filesystem::path data_dir,
                                                   std::shared_ptr<store::Store> store, std::string group_id,
                                                   runtime::Clock& clock) {
  std::vector<std::string> bases = nerve::nerve_endpoints(data_dir);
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
      continue;
    }
    auto parsed = wire::parse_nerve_messages(as_bytes(*body));
    if (!parsed) continue;
    const std::size_t answered = parsed->size();
    Screened screened = screen_nerve_messages(*store, group_id, std::move(*parsed));
    if (screened.other_group + screened.sender_changed > 0) {
      log::warn(kGroupsTarget,
                "Nerve {} answered group {} with {} messages of another group and {} that restate a stored "
                "message with another sender; those were dropped",
                base, first_chars(group_id, 8), screened.other_group, screened.sender_changed);
    }
    const std::filesystem::path media_root = events::current_media_root(*store, data_dir);
    for (const wire::ChatMessage& m : screened.kept) {
      (void)store->messages().insert_message(m);
      if (m.media_cid.empty()) continue;
      if (!events::media_file_present(*store, data_dir, media_root, m.media_cid))
        pending_media.push_back(m.media_cid);
    }
    if (!screened.kept.empty()) {
      log::info(kGroupsTarget, "Synced {} history msgs from nerve for group {}", answered, group_id);
      if (handle != nullptr) (void)handle->emit("new-message", ui::to_json(std::string(ui::kNewMessageSync)));
    }
  }
  if (!pending_media.empty()) {
    log::info(kGroupsTarget, "[MEDIA] {} media files pending from nerve history sync", pending_media.size());
  }
}

runtime::Task<void> request_history_from_nerve_peers(state::NetworkHandle network, std::string group_id,
                                                     std::int64_t after_ts, PeerSyncUse use) {
  if (use == PeerSyncUse::kJoin) {
    const Status slept = co_await network.clock().sleep(kJoinSyncDelay);
    if (!slept) co_return;
  }
  const state::StringSet texts = network.nerve_peer_ids->get();
  std::vector<crypto::PeerId> nerves;
  for (const std::string& text : texts) {
    if (auto peer = crypto::PeerId::from_text(text); peer) nerves.push_back(std::move(*peer));
  }
  if (nerves.empty()) co_return;
  const std::string_view shown = first_chars(group_id, 8);
  if (use == PeerSyncUse::kJoin) {
    log::info(kGroupsTarget, "[SYNC] Nerve fallback: syncing group {} after_ts={} from {} nerves", shown,
              after_ts, nerves.size());
  } else {
    log::info(kGroupsTarget, "[SYNC] Switch-into group {}: requesting history after_ts={} from {} nerve(s)",
              shown, after_ts, nerves.size());
  }
  const auto after = static_cast<std::uint64_t>(after_ts < 0 ? 0 : after_ts);
  for (crypto::PeerId& peer : nerves) co_await network.request_sync_page(std::move(peer), group_id, after);
}

}  // namespace quorbelle::desktop::commands
