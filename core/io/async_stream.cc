#include "core/io/async_stream.h"

#include <string>

namespace quorbelle::io {

Task<Status> read_exact(AsyncStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.read_some(buffer.subspan(done));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error(ErrorCode::kUnexpectedEof, "unexpected end of stream");
    done += *n;
  }
  co_return Status{};
}

Task<Result<Bytes>> read_to_end(AsyncStream& stream, std::size_t limit, const char* what) {
  Bytes out;
  std::uint8_t chunk[16384];
  for (;;) {
    // Never ask for more than one byte past the limit, so an oversized message is
    // detected without holding it.
    std::size_t room = limit - out.size();
    std::size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
    auto n = co_await stream.read_some(std::span<std::uint8_t>(chunk, want));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return invalid_data(std::string(what) + " too large");
    out.insert(out.end(), chunk, chunk + *n);
  }
}

}  // namespace quorbelle::io
