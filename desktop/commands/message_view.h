#pragma once
// The one shape in which a stored message reaches the page: a MessageView with
// the sender's id as text, the local clock time, the own-message mark and two
// marks saying whether its media can be shown from the local disk at once.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/ui/message_records.h"
#include "core/wire/chat_message.h"

namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
struct AppState;
}

namespace quorbelle::desktop::commands {

// What the builder needs, made once per command call.
struct MessageViewContext {
  store::Store* store = nullptr;
  std::filesystem::path data_dir;
  std::filesystem::path media_root;
  Bytes local_peer_id;  // byte form
};

// The context of the state: its store, data folder, the configured media root
// (a failed read of the setting gives the default root) and the local peer id.
// The media marks are those of the swarm event handling's local media lookup,
// so a message shows the same whether it was paged or just received.
MessageViewContext message_view_context(state::AppState& state);

// Never fails: a sender that is no peer id gives an empty sender text, a time
// that cannot be converted an empty clock time.
ui::MessageView to_ui_message(const wire::ChatMessage& message, const MessageViewContext& ctx);

}  // namespace quorbelle::desktop::commands
