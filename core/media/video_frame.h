#pragma once
// One picture of a video file for its thumbnail, decoded with FFmpeg's libraries
// (libavformat, libavcodec, libswscale): a frame near the start, scaled to fit a
// square with the display aspect ratio kept.
//
// Work and memory are bounded: the whole call ends by a deadline (file reads are
// interrupted and decoding stops), frames larger than `max_pixels` are refused
// before decoding, one decoding thread is used, at most `max_packets` packets
// are read, and FFmpeg's largest single allocation is capped process-wide.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/media/image_decode.h"

namespace quorbelle::media {

struct VideoFrameLimits {
  std::chrono::milliseconds time_limit{10'000};
  std::uint64_t max_pixels = 4096ull * 4096ull;
  int max_packets = 3'000;
};

// The first frame at or after min(1 s, half the duration), or the last frame
// decoded when the limits end the search first; kRgb8, fitted into `box`.
// Nothing when the file cannot be opened, has no decodable video, or a limit is
// reached before any frame.
std::optional<Image> decode_video_frame(const std::filesystem::path& path, std::uint32_t box,
                                        const VideoFrameLimits& limits = {});

}  // namespace quorbelle::media
