#include "core/media/thumbnails.h"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/media/image_decode.h"
#include "core/media/image_resize.h"
#include "core/media/jpeg_encode.h"
#include "core/media/video_frame.h"

namespace quorbelle::media {

std::optional<Bytes> make_image_thumbnail(ByteView image, std::uint32_t box, std::uint8_t quality) {
  DecodeOptions options;
  // A JPEG may be decoded at a fraction of its size (far faster), as long as the
  // picture stays at least as large as the thumbnail.
  options.fit_box = box;
  auto decoded = decode_image(image, options);
  if (!decoded) return std::nullopt;
  // The thumbnail's size comes from the size the file states, so a scaled decode
  // gives the same size as a full one.
  auto [w, h] = fit_in_box(decoded->stored_width, decoded->stored_height, box);
  return encode_jpeg(resize_area(to_gray_or_rgb8(*decoded), w, h), quality);
}

std::optional<Bytes> make_video_thumbnail(const std::string& path, std::string_view mime, std::uint32_t box,
                                          std::uint8_t quality) {
  log::info(kThumbnailLogTarget, "Video thumbnail request: {} ({}px, q{}, {})", path, box, quality, mime);
  std::optional<Bytes> result;
  std::string failure;
  auto extract = [&] {
    try {
      auto frame = decode_video_frame(path, box);
      if (frame) result = encode_jpeg(*frame, quality);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
  };
  try {
    std::thread worker(extract);
    worker.join();
  } catch (const std::system_error& e) {
    // No thread to be had: the extraction is not worth failing the caller over.
    log::error(kThumbnailLogTarget, "Video thumbnail thread could not start: {}", e.what());
    return std::nullopt;
  }
  if (!failure.empty()) {
    log::error(kThumbnailLogTarget, "Video thumbnail thread panicked: {}", failure);
    return std::nullopt;
  }
  if (!result) {
    log::warn(kThumbnailLogTarget, "Video thumbnail generation returned None: {}", path);
    return std::nullopt;
  }
  log::info(kThumbnailLogTarget, "Video thumbnail generated: {}", path);
  return result;
}

std::string_view video_extension_for_mime(std::string_view mime) {
  if (mime == "video/webm") return "webm";
  if (mime == "video/3gpp") return "3gp";
  if (mime == "video/x-flv") return "flv";
  if (mime == "video/x-ms-wmv") return "wmv";
  if (mime == "video/quicktime") return "mov";
  if (mime == "video/x-msvideo") return "avi";
  if (mime == "video/x-matroska") return "mkv";
  return "mp4";
}

}  // namespace quorbelle::media
