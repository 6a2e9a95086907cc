/*
 * Pulls one early picture out of a video file and returns it as scaled RGB. The container is
 * opened and a video stream chosen, then packets are fed to the decoder and its frames drained in
 * turn until one reaches a target time, the input ends or a limit is hit. The latest frame is held
 * throughout, so a search cut short can still deliver a picture for the final scaling. FFmpeg
 * objects sit in unique_ptrs with small deleters, which is what makes the many early returns
 * release them.
 */
#include "core/media/video_frame.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "core/media/image_resize.h"

namespace quorbelle::media {
namespace {

using Clock = std::chrono::steady_clock;

// No single buffer of a thumbnail decode needs more; the cap is process-wide, and
// FFmpeg serves nothing else in this process.
constexpr std::size_t kMaxSingleAllocation = 256u << 20;

// FFmpeg's free functions for contexts, packets and frames take the address of a pointer and null
// it; the address of the by-value parameter serves, as the unique_ptr is letting go anyway.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScaleFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// A nonzero result makes libavformat give up a blocking operation. `opaque` must point to a
// time_point that outlives the format context.
int past_deadline(void* opaque) { return Clock::now() >= *static_cast<Clock::time_point*>(opaque) ? 1 : 0; }

// Both settings are global to FFmpeg, so they are made once even when several threads decode at
// the same time.
void quiet_ffmpeg_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxSingleAllocation);
  });
}

std::optional<Image> to_rgb(const AVFrame& frame, std::uint32_t box) {
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  // Fit the picture as it is shown: non-square pixels stretch its width.
  double shown_width = frame.width;
  // FFmpeg gives an unknown pixel aspect as 0/1, which fails this test and leaves the pixels
  // square. With 2/1, a 160 pixel wide frame counts as 320.
  if (frame.sample_aspect_ratio.num > 0 && frame.sample_aspect_ratio.den > 0) {
    shown_width = frame.width * av_q2d(frame.sample_aspect_ratio);
  }
  // Very narrow pixels could round the width to 0, hence the floor of 1.
  const auto fitted_w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(shown_width)));
  auto [w, h] = fit_in_box(fitted_w, static_cast<std::uint32_t>(frame.height), box);
  // The source is described by its stored size and the target by its shown shape, so one pass
  // stretches, scales and converts to RGB.
  std::unique_ptr<SwsContext, ScaleFree> scale(
      sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), static_cast<int>(w),
                     static_cast<int>(h), AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
  if (!scale) return std::nullopt;
  Image out;
  out.width = w;
  out.height = h;
  out.format = PixelFormat::kRgb8;
  out.pixels.resize(out.row_bytes() * h);
  std::uint8_t* planes[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(out.row_bytes()), 0, 0, 0};
  // RGB24 is packed into a single plane, so the other three stay null. Fewer rows than asked for
  // means an incomplete picture, which is dropped below.
  const int rows = sws_scale(scale.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rows != static_cast<int>(h)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Image> decode_video_frame(const std::filesystem::path& path, std::uint32_t box,
                                        const VideoFrameLimits& limits) {
  quiet_ffmpeg_once();
  // Declared before `format`, so it is destroyed after it: the interrupt callback holds its
  // address for as long as the context lives.
  Clock::time_point deadline = Clock::now() + limits.time_limit;

  // Allocated by hand so that the callback is in place before the file is opened and the deadline
  // covers the opening too.
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return std::nullopt;
  raw->interrupt_callback.callback = past_deadline;
  raw->interrupt_callback.opaque = &deadline;
  // avformat_open_input frees the context itself when it fails.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || !codec) return std::nullopt;
  const AVStream* stream = format->streams[index];
  const AVCodecParameters* par = stream->codecpar;
  // Multiplied in 64 bits to avoid overflow. A container that states no size passes here, and the
  // decoder's own max_pixels then applies.
  if (par->width > 0 && par->height > 0 &&
      static_cast<std::uint64_t>(par->width) * static_cast<std::uint64_t>(par->height) > limits.max_pixels) {
    return std::nullopt;
  }
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0) return std::nullopt;
  decoder->thread_count = 1;
  decoder->max_pixels = static_cast<std::int64_t>(limits.max_pixels);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return std::nullopt;

  // Aim a little past the start, where a fade-in is usually over.
  std::int64_t target = av_rescale_q(AV_TIME_BASE, AVRational{1, AV_TIME_BASE}, stream->time_base);
  // In units of the stream's time base: at 1/12800 one second is 12800, and a clip lasting 1 s
  // lowers the target to 6400. The start time is added only afterwards, as timestamps count from
  // it while the duration does not.
  if (stream->duration > 0) target = std::min(target, stream->duration / 2);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVFrame, FrameFree> kept(av_frame_alloc());
  if (!packet || !frame || !kept) return std::nullopt;
  bool have = false;
  bool reached = false;
  // Takes every frame the decoder has ready; true once one reaches the target.
  auto drain = [&] {
    while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
      // av_frame_move_ref does not release what its destination holds, so the older frame goes
      // first. The move leaves `frame` blank for the next receive.
      av_frame_unref(kept.get());
      av_frame_move_ref(kept.get(), frame.get());
      have = true;
      // A frame without a timestamp cannot be compared with the target and is accepted at once.
      if (kept->best_effort_timestamp == AV_NOPTS_VALUE || kept->best_effort_timestamp >= target) return true;
    }
    return false;
  };
  int packets = 0;
  bool ended = false;
  // Packets of every stream count towards max_packets, audio included.
  while (!reached && !ended && packets < limits.max_packets && Clock::now() < deadline) {
    const int read = av_read_frame(format.get(), packet.get());
    if (read < 0) {
      ended = true;
      // Frames held back for reordering come out only after this null packet; the drain below
      // still runs once to collect them.
      avcodec_send_packet(decoder.get(), nullptr);  // flush what the decoder holds
    } else {
      ++packets;
      // The result is not checked: a packet the decoder rejects yields no frame, and the search
      // goes on.
      if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
    }
    reached = drain();
  }
  // The kept frame may lie before the target when the loop ended early.
  if (!have) return std::nullopt;
  return to_rgb(*kept, box);
}

}  // namespace quorbelle::media
