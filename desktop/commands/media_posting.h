#pragma once
// Putting a message into a group, the way every command that posts does it (a
// sent file, a shared media item, an album), and the two rules every such command
// applies first: which local files the page may hand us, and how large a message
// gossipsub will still carry.
//
//   wire::ChatMessage m;                 // group_id and content set
//   m.group_id = group_id;
//   auto posted = co_await post_into_group(state, std::move(m));
//   if (!posted) co_return error_answer(posted.error());
//   ... posted->view is the page's record, posted->envelope what went out
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/runtime/task.h"
#include "core/ui/message_records.h"
#include "core/wire/chat_message.h"

namespace quorbelle::desktop::state {
struct AppState;
}

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kMediaTarget = "quorbelle_desktop::commands::media";

// --- Paths from the page.

// The file a path from the page names, with every symbolic link resolved: it
// must exist, be a regular file and lie outside the application's data folder
// (the identity, the database and the stored media live there, and an injected
// script must not be able to post them into a group). Errors: the file system's
// text when the path cannot be resolved (kNotFound or kIo), "Ruta no permitida:
// no es un archivo normal" (kPermissionDenied) for a folder, device or pipe,
// "Ruta no permitida: el archivo está en la carpeta de datos de la aplicación"
// (kPermissionDenied) for anything inside the data folder.
Result<std::filesystem::path> resolve_page_file(std::string_view path_text, const std::filesystem::path& data_dir);

// --- Gossip size.

// gossipsub carries a message in one frame of at most 1 MiB; the frame also holds
// the message's sender, sequence number, topic and signature and its own field
// headers, which take far less than the room kept here.
inline constexpr std::size_t kGossipFrameLimit = 1'048'576;
inline constexpr std::size_t kGossipFrameRoom = 1'024;
inline constexpr std::size_t kMaxEnvelopeBytes = kGossipFrameLimit - kGossipFrameRoom;

// The gossip envelope of a chat message (type 0, the sender and time of the
// message) and its encoding.
wire::GossipEnvelope chat_envelope(const wire::ChatMessage& message);
Bytes encode_chat_envelope(const wire::ChatMessage& message);

// Makes the message's envelope fit kMaxEnvelopeBytes, giving up first what the
// receivers can do without: the inline preview is made smaller (and at last left
// out) when that is enough, else the HLS fields go (a receiver then plays the
// fast-started file itself) and the preview is fitted again. What was given up is
// logged. A message that does not fit even then (a very long text) fails with
// "El mensaje es demasiado grande para enviarlo al grupo ({} bytes; máximo {})"
// (kResourceExhausted) and is left as it came.
Status fit_for_gossip(wire::ChatMessage& message);

// --- Posting.

struct PostedMessage {
  wire::ChatMessage message;  // as stored and published
  Bytes envelope;             // the encoded gossip envelope that was published
  ui::MessageView view;       // the page's record of it
};

// The local profile's display name, copied under the profile's lock.
runtime::Task<std::string> copy_display_name(state::AppState& state);

// Posts `message` (its group and content filled in by the caller) into its
// group: gives it its id and time (wire::next_message_stamp; a non-zero
// `timestamp` is a batch's time and is kept), this node's peer id in byte form as
// sender and the display name (`sender_name` when given, else copied under the
// profile's lock), fits it for gossip, stores it with the message upsert, and
// publishes its envelope on the group's topic without waiting (a full channel
// drops it with the handle's warning). Errors: fit_for_gossip's, then the store's
// text; nothing is stored or published after either.
//
// The view is is_own and media_available; media_on_disk and media_start_ready
// are true for a message without a media CID and otherwise say what this node's
// disk holds, so a shared item whose file is not here shows as not on disk.
runtime::Task<Result<PostedMessage>> post_into_group(state::AppState& state, wire::ChatMessage message,
                                                     std::optional<std::string> sender_name = std::nullopt);

}  // namespace quorbelle::desktop::commands
