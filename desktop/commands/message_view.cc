/*
 * Builds the record the page shows for a stored message: one function collects what the conversion
 * needs from the application state, and the other combines it with a single message.
 */
#include "desktop/commands/message_view.h"

#include "core/crypto/peer_id.h"
#include "core/store/store.h"
#include "desktop/events/local_media.h"
#include "desktop/state/app_state.h"

namespace quorbelle::desktop::commands {

MessageViewContext message_view_context(state::AppState& state) {
  return MessageViewContext{state.store.get(), state.data_dir,
                            events::current_media_root(*state.store, state.data_dir),
                            state.local_peer_id.to_bytes()};
}

ui::MessageView to_ui_message(const wire::ChatMessage& message, const MessageViewContext& ctx) {
  std::string sender;
  if (auto peer = crypto::PeerId::from_bytes(message.sender_peer_id); peer) sender = peer->to_base58();
  ui::MessageView view = ui::MessageView::from_chat_message(message, std::move(sender));
  // Raw bytes are compared, so this mark does not depend on the base58 conversion having worked.
  view.is_own = message.sender_peer_id == ctx.local_peer_id;
  view.media_available = true;
  // With no store the lookup is skipped, and both disk marks keep what from_chat_message gave
  // them.
  if (ctx.store != nullptr) {
    const events::LocalMedia held =
        events::find_local_media_file(*ctx.store, ctx.data_dir, ctx.media_root, message.media_cid,
                                      message.media_type, message.hls_init_cid, message.hls_segment_cids);
    view.media_on_disk = held.on_disk;
    view.media_start_ready = held.start_ready;
  }
  return view;
}

}  // namespace quorbelle::desktop::commands
