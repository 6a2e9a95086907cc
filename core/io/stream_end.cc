/*
 * Half-closes a stream, then drains it until its end, an error or the time limit.
 */
#include "core/io/stream_end.h"

#include <array>

#include "core/runtime/timeout.h"

namespace quorbelle::io {

namespace {

Task<void> discard_to_end(AsyncStream& stream) {
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await stream.read_some(sink);
    // An error ends the drain just as end of stream does; neither is reported.
    if (!n || *n == 0) co_return;
  }
}

}  // namespace

Task<void> finish(AsyncStream& stream, runtime::Clock& clock, runtime::Duration limit) {
  Status closed = co_await stream.close_write();
  if (!closed) co_return;
  (void)co_await runtime::timeout(clock, limit, discard_to_end(stream));
}

}  // namespace quorbelle::io
