#pragma once
// Thumbnails: a media item made into a small JPEG that fits a square.
//
//   kind    box  quality  kept in
//   small   200  75       "thumbs" (served at "/thumb/")
//   large   500  85       "thumbs_hq" (served at "/thumb_hq/")
//   inline  400  55       the chat message itself
//
// Both makers are synchronous, write no file and return nothing when no thumbnail
// can be made; callers store the result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quorbelle::media {

inline constexpr std::string_view kThumbnailLogTarget = "quorbelle_desktop::thumbnails";

struct ThumbnailKind {
  std::uint32_t box;
  std::uint8_t quality;
};
inline constexpr ThumbnailKind kSmallThumbnail{200, 75};
inline constexpr ThumbnailKind kLargeThumbnail{500, 85};
inline constexpr ThumbnailKind kInlineThumbnail{400, 55};

// Decodes JPEG, PNG, GIF or WebP (within 512 MiB), fits the picture into the box
// by area averaging (enlarging small ones), and encodes grey or RGB JPEG.
std::optional<Bytes> make_image_thumbnail(ByteView image, std::uint32_t box, std::uint8_t quality);

// One frame near the start of the video at `path` (see video_frame.h), fitted into
// the box and encoded as JPEG, on a thread of its own. The MIME type serves the log
// only: the decoder recognises the container from the file's content.
std::optional<Bytes> make_video_thumbnail(const std::string& path, std::string_view mime, std::uint32_t box,
                                          std::uint8_t quality);

// The usual file extension of a video MIME type ("mp4" for any other text).
std::string_view video_extension_for_mime(std::string_view mime);

}  // namespace quorbelle::media
