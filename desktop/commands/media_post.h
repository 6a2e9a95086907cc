#pragma once
// send_media_file: one local file posted into a group. The upload is registered
// so the progress pump shows it and cancel_upload can stop it; the file is read,
// checked by the content filter (the bytes as read and, for a video, the
// fast-started bytes that are published), stored in the group's folder, given
// its thumbnails, inline preview and (for a video) an HLS package in the memory
// cache; then the message is posted, pushed to the nerves, its content ids
// announced, and the Vezuz storage peers told in the background.
//
// Only a picture small enough to decode is held in memory; any other file is
// copied in pieces into the group's folder (a video rewritten for fast start on
// the way), so a file of any size costs a piece of memory. A picture or an MP4
// that is damaged is refused with a text that says so, instead of being posted
// as a message that shows nothing.
//
// Progress: bytes_sent reaches half of bytes_total while the file is read and
// the rest in steps as the file is stored, its thumbnails and package made and
// its message published, so the page's bar moves with the work actually done.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/runtime/task.h"
#include "desktop/commands/dispatcher.h"

namespace quorbelle::desktop::state {
struct UploadRecord;
}

namespace quorbelle::desktop::commands {

struct SendMediaRequest {
  std::string group_id;
  std::string file_path;
  std::string mime_type;
  std::optional<std::int64_t> batch_ts;  // the message's time; now when absent
};

// The three points at which a set cancel flag ends the upload: after the file
// was read, after the stored thumbnails, after the HLS package.
enum class UploadCheckpoint { kRead = 1, kThumbnails = 2, kPackaged = 3 };

// Called just before the flag is read at each checkpoint (tests cancel there).
using CheckpointHook = std::function<void(UploadCheckpoint, state::UploadRecord&)>;

// The whole command; `hook` empty in the application.
runtime::Task<CommandReply> send_media_file(const DispatchContext& ctx, SendMediaRequest request,
                                            CheckpointHook hook = {});

// The text that ends a cancelled upload.
inline constexpr std::string_view kUploadCancelled = "UPLOAD_CANCELLED";

// Retry waits of a Vezuz notice, one per attempt, in seconds.
inline constexpr std::int64_t kNoticeWaits[] = {0, 2, 5, 10};

// send_media_file and the sharing, lookup and statistics commands.
void register_media_post_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
