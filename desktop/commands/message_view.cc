#include "desktop/commands/message_view.h"

#include "core/crypto/peer_id.h"
#include "core/media/media_store.h"
#include "core/store/store.h"
#include "desktop/commands/command_support.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {
namespace {

// One content id held locally, at its recorded path or a usual place.
bool held_locally(store::Store& store, const std::filesystem::path& data_dir, const std::filesystem::path& media_root,
                  std::string_view cid) {
  std::optional<std::string> recorded;
  if (auto path = store.media().get_media_path(cid); path) recorded = std::move(*path);
  return media::find_media_file(data_dir, media_root, cid, recorded);
}

}  // namespace

MessageViewContext message_view_context(state::AppState& state) {
  return MessageViewContext{state.store.get(), state.data_dir, configured_media_root(*state.store, state.data_dir),
                            state.local_peer_id.to_bytes()};
}

LocalMedia find_local_media_file(store::Store& store, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, std::string_view media_cid,
                                 std::string_view media_type, std::string_view hls_init_cid,
                                 std::span<const std::string> hls_segment_cids) {
  if (media_cid.empty()) return {};
  if (held_locally(store, data_dir, media_root, media_cid)) return {true, true};
  if (!media_type.starts_with("video/") || hls_init_cid.empty()) return {};
  std::size_t taken = 0;
  bool all_held = true;
  for (const std::string& segment : hls_segment_cids) {
    if (taken == kStartSegments) break;
    if (segment.empty()) continue;
    ++taken;
    if (all_held && !held_locally(store, data_dir, media_root, segment)) all_held = false;
  }
  if (taken == 0 || !all_held) return {};
  if (!held_locally(store, data_dir, media_root, hls_init_cid)) return {};
  return {false, true};
}

ui::MessageView to_ui_message(const wire::ChatMessage& message, const MessageViewContext& ctx) {
  std::string sender;
  if (auto peer = crypto::PeerId::from_bytes(message.sender_peer_id); peer) sender = peer->to_base58();
  ui::MessageView view = ui::MessageView::from_chat_message(message, std::move(sender));
  view.is_own = message.sender_peer_id == ctx.local_peer_id;
  view.media_available = true;
  if (ctx.store != nullptr) {
    const LocalMedia held = find_local_media_file(*ctx.store, ctx.data_dir, ctx.media_root, message.media_cid,
                                                  message.media_type, message.hls_init_cid, message.hls_segment_cids);
    view.media_on_disk = held.on_disk;
    view.media_start_ready = held.start_ready;
  }
  return view;
}

}  // namespace quorbelle::desktop::commands
