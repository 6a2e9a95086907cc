#pragma once
// The one shape in which a stored message reaches the page: a MessageView with
// the sender's id as text, the local clock time, the own-message mark and two
// marks saying whether its media can be shown from the local disk at once.
#include <filesystem>
#include <span>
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
MessageViewContext message_view_context(state::AppState& state);

// How much of a message's media this node holds.
struct LocalMedia {
  bool on_disk = false;      // the media file itself
  bool start_ready = false;  // enough to start playing: the file, or a video's HLS start
};

// The number of HLS segments that must be held, with the init segment, for a
// video to start from local data.
inline constexpr std::size_t kStartSegments = 3;

// Looks for the media file of `media_cid` at the path the store records for it
// (a failed lookup counts as none) and in the usual media places; when it is
// not there and the message is a video with an HLS init segment, for that and
// the first three non-empty segments.
LocalMedia find_local_media_file(store::Store& store, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& media_root, std::string_view media_cid,
                                 std::string_view media_type, std::string_view hls_init_cid,
                                 std::span<const std::string> hls_segment_cids);

// Never fails: a sender that is no peer id gives an empty sender text, a time
// that cannot be converted an empty clock time.
ui::MessageView to_ui_message(const wire::ChatMessage& message, const MessageViewContext& ctx);

}  // namespace quorbelle::desktop::commands
