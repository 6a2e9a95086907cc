// The MP4 reader, the HLS packager and fast start on arbitrary bytes.
#include <cstdint>

#include "core/media/faststart.h"
#include "core/media/hls.h"
#include "core/media/mp4_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::media;
  const quorbelle::ByteView input(data, size);
  if (auto boxes = read_top_level_boxes(input)) {
    if (const Mp4Box* moov = find_box(*boxes, "moov")) (void)read_tracks(input, *moov);
  }
  (void)segment_video(input);
  (void)apply_faststart(quorbelle::Bytes(input.begin(), input.end()));
  return 0;
}
