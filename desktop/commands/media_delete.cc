// Deleting media: delete_media withdraws one of the user's own messages (and its
// media) from a group with a signed deletion; delete_group_media and
// delete_all_media free disk space by removing stored copies while keeping the
// conversations.
//
// A file goes only when nothing that stays still needs it: another message (of
// any group) carrying the same content, or a shared file of the library. A
// lookup that fails keeps the file: nothing is removed on a guess.
#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/bytes.h"
#include "core/crypto/keys.h"
#include "core/log/log.h"
#include "core/media/media_paths.h"
#include "core/runtime/timeout.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/json_writer.h"
#include "core/ui/to_json.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/command_support.h"
#include "desktop/commands/media_access.h"
#include "desktop/commands/media_delete.h"
#include "desktop/commands/media_fetch.h"
#include "desktop/events/deletion.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {

namespace fs = std::filesystem;
using crypto::PeerId;
using runtime::Task;

bool remove_media_copies(const fs::path& data_dir, const fs::path& media_root, std::string_view cid,
                         const std::optional<std::string>& indexed) {
  if (!media::is_cid(cid)) return false;
  const std::string name(cid);
  const fs::path flat = media::flat_media_dir(data_dir);
  std::vector<fs::path> places;
  if (indexed && media::is_safe_relative_path(*indexed)) places.push_back(media_root / *indexed);
  places.push_back(media_root / name);
  places.push_back(media_root / media::kFragmentsDirName / name);
  places.push_back(flat / media::kSharedDirName / name);
  places.push_back(flat / name);
  bool found = false;
  std::error_code ec;
  for (const fs::path& file : places) {
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    found = true;
    fs::remove(file, ec);
    fs::remove(file.parent_path() / (name + ".mime"), ec);
  }
  // A file filed in a group folder keeps its type beside the fragments.
  if (found) fs::remove(media_root / media::kFragmentsDirName / (name + ".mime"), ec);
  return found;
}

namespace {

// Clears one content id: its copies and, when one was found, its index row.
bool clear_content(store::Store& store, const fs::path& data_dir, const fs::path& media_root, const std::string& cid) {
  if (!media::is_cid(cid)) return false;
  std::optional<std::string> indexed;
  if (auto path = store.media().get_media_path(cid); path && *path) indexed = std::move(**path);
  if (!remove_media_copies(data_dir, media_root, cid, indexed)) return false;
  (void)store.media().delete_media_path(cid);
  return true;
}

// Whether something that stays needs the content: a message still carrying it
// as its media, or a shared file. Unknown counts as needed.
bool content_still_used(store::Store& store, const std::string& cid) {
  auto message = store.messages().get_message_by_media(cid);
  if (!message || *message) return true;
  auto shared = store.albums().get_shared_file(cid);
  return !shared || *shared;
}

// ---------------------------------------------------------------- delete_media

// Publishes the deletion: told when gossip took it for at least one member,
// within the time limit (a full command channel waits that long).
Task<Status> publish_deletion(const state::NetworkHandle& network, const std::string& topic, Bytes bytes) {
  Task<Status> send = network.publish_confirmed(topic, std::move(bytes));
  Status told = co_await runtime::timeout(network.clock(), kDeletePublishLimit, std::move(send));
  co_return told;
}

Task<CommandReply> delete_media(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string message_id = args.string(0);
  const std::string group_id = args.string(1);
  const Bytes own = s.local_peer_id.to_bytes();

  auto sender = s.store->messages().get_message_sender(group_id, message_id);
  if (!sender) co_return error_answer(sender.error());
  if (!*sender || **sender != own) co_return CommandReply::error(std::string(kNotOwnMedia));
  // The one row, not a page of the group's messages.
  auto message = s.store->messages().get_message(group_id, message_id);
  if (!message) co_return error_answer(message.error());
  const std::string media_cid = *message ? (**message).media_cid : std::string();

  const std::int64_t now = runtime::unix_seconds();
  auto keypair = crypto::decode_private_key(*s.keypair_bytes);
  if (!keypair) co_return CommandReply::error(fmt::format("Keypair error: {}", keypair.error().message()));
  Bytes bytes = events::own_deletion_envelope(*keypair, s.local_peer_id, group_id, message_id, media_cid, now);

  // Recorded before it is published, as pending: should no member hear it now
  // (or the node stop first), it is sent when one is back, and no history
  // source brings the message back meanwhile.
  auto recorded = s.store->history().record_deletion(group_id, message_id, own, store::DeletionOwner::kOwnPending,
                                                     now, media_cid);
  if (!recorded) co_return error_answer(recorded.error());
  Status told = co_await publish_deletion(s.network, wire::group_topic(group_id), std::move(bytes));
  const bool pending = !told;
  if (pending) {
    log::warn(kMediaFetchTarget, "[CMD] delete_media: deletion of {} pending, no member told yet: {}",
              first_chars(message_id, 8), told.error().message());
  } else {
    (void)s.store->history().mark_deletion_sent(group_id, message_id, now);
  }

  if (media::is_cid(media_cid)) {
    co_await counted_blocking([&s, &media_cid]() {
      if (content_still_used(*s.store, media_cid)) return;
      const fs::path root = configured_media_root(*s.store, s.data_dir);
      (void)clear_content(*s.store, s.data_dir, root, media_cid);
    });
  }

  if (ctx.handle != nullptr) {
    ui::JsonWriter w;
    w.begin_object();
    w.key("message_id").string_value(message_id);
    w.key("group_id").string_value(group_id);
    w.key("media_cid").string_value(media_cid);
    if (pending) w.key("pending").bool_value(true);
    w.end_object();
    (void)ctx.handle->emit("message-deleted", w.take());
  }
  log::info(kMediaFetchTarget, "[CMD] delete_media: deleted message {} in group {}", first_chars(message_id, 8),
            first_chars(group_id, 8));
  if (pending) {
    ui::JsonWriter w;
    w.begin_object();
    w.key("pending").bool_value(true);
    w.key("notice").string_value(kDeletePending);
    w.end_object();
    co_return json_answer(w.take());
  }
  co_return null_answer();
}

// ---------------------------------------------------------------- clearing

void emit_storage_changed(state::AppHandle* app) {
  if (app != nullptr) (void)app->emit("media-storage-changed", "null");
}

Task<CommandReply> delete_group_media(const DispatchContext& ctx, Args args) {
  state::AppState& s = app_state(ctx);
  const std::string group_id = args.string(0);
  Result<std::uint64_t> count = co_await counted_blocking([&s, &group_id]() -> Result<std::uint64_t> {
    const fs::path root = configured_media_root(*s.store, s.data_dir);
    auto cids = s.store->media().list_group_media_cids(group_id);
    if (!cids) return cids.error();
    // The stream segments of its videos go too (the thumbnails stay for the tiles).
    if (auto segments = s.store->media().list_group_companion_cids(group_id, false)) {
      cids->insert(cids->end(), segments->begin(), segments->end());
    }
    // Content that another group's message or the library names stays.
    auto elsewhere = s.store->media().list_cids_referenced_outside_group(group_id);
    if (!elsewhere) return elsewhere.error();
    std::uint64_t found = 0;
    for (const std::string& cid : *cids) {
      if (elsewhere->count(cid) != 0) continue;
      if (clear_content(*s.store, s.data_dir, root, cid)) ++found;
    }
    return found;
  });
  if (!count) co_return error_answer(count.error());
  log::info(kMediaFetchTarget, "[CMD] delete_group_media: removed {} files from group {}", *count,
            first_chars(group_id, 8));
  emit_storage_changed(ctx.handle);
  co_return json_answer(ui::to_json(*count));
}

struct ClearAll {
  std::uint64_t found = 0;
  std::size_t groups = 0;
};

Task<CommandReply> delete_all_media(const DispatchContext& ctx, Args) {
  state::AppState& s = app_state(ctx);
  Result<ClearAll> cleared = co_await counted_blocking([&s]() -> Result<ClearAll> {
    const fs::path root = configured_media_root(*s.store, s.data_dir);
    auto groups = s.store->groups().list_groups();
    if (!groups) return groups.error();
    ClearAll out;
    out.groups = groups->size();
    for (const wire::Group& group : *groups) {
      auto cids = s.store->media().list_group_media_cids(group.id);
      if (!cids) continue;
      // The stream segments of its videos go too (the thumbnails stay for the tiles).
      if (auto segments = s.store->media().list_group_companion_cids(group.id, false)) {
        cids->insert(cids->end(), segments->begin(), segments->end());
      }
      for (const std::string& cid : *cids) {
        // The library keeps the copies of its shared files.
        auto shared = s.store->albums().get_shared_file(cid);
        if (!shared || *shared) continue;
        if (clear_content(*s.store, s.data_dir, root, cid)) ++out.found;
      }
    }
    return out;
  });
  if (!cleared) co_return error_answer(cleared.error());
  log::info(kMediaFetchTarget, "[CMD] delete_all_media: removed {} files across {} groups", cleared->found,
            cleared->groups);
  emit_storage_changed(ctx.handle);
  co_return json_answer(ui::to_json(cleared->found));
}

}  // namespace

void register_media_delete_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("delete_media", delete_media);
  dispatcher.set_body("delete_group_media", delete_group_media);
  dispatcher.set_body("delete_all_media", delete_all_media);
}

}  // namespace quorbelle::desktop::commands
