// Any bytes as a video posted from the disk: the rewrite worked out from the box
// headers alone (how a large file is copied) gives the bytes of the rewrite in
// memory, and the structure check ends in an answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/media/faststart.h"
#include "core/media/mp4_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelle::media;
  const quorbelle::ByteView input(data, size);
  (void)check_movie(input);
  auto plan = plan_faststart(size, [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    if (offset > size || out.size() > size - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), data + offset, out.size());
    return true;
  });
  const quorbelle::Bytes whole = apply_faststart(quorbelle::Bytes(input.begin(), input.end()));
  if (!plan) {
    if (whole != quorbelle::Bytes(input.begin(), input.end())) std::abort();
    return 0;
  }
  quorbelle::Bytes planned(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(plan->mdat_at));
  planned.insert(planned.end(), plan->moov.begin(), plan->moov.end());
  planned.insert(planned.end(), input.begin() + static_cast<std::ptrdiff_t>(plan->mdat_at),
                 input.begin() + static_cast<std::ptrdiff_t>(plan->moov_at));
  planned.insert(planned.end(), input.begin() + static_cast<std::ptrdiff_t>(plan->moov_at + plan->moov_size),
                 input.end());
  if (planned != whole) std::abort();
  return 0;
}
