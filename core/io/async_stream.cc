/*
 * Supplies the default stream operations and the helpers that read or write whole messages. The
 * helpers loop over partial reads, pass stream errors on unchanged and turn an early end into an
 * error where more bytes are due.
 */
#include "core/io/async_stream.h"

#include <string>

#include "core/base/varint.h"

namespace quorbelle::io {

// Sends one piece after another and stops at the first failure, so earlier pieces may already be
// written by then.
Task<Status> AsyncStream::write_vectored(std::span<const ByteView> pieces) {
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    Status written = co_await write_all(piece);
    if (!written) co_return written;
  }
  co_return Status{};
}

Task<Status> AsyncStream::write_consumable(std::span<std::uint8_t> data) { return write_all(data); }

Task<Status> AsyncStream::wait_readable() { co_return Status{}; }

Task<Status> read_exact(AsyncStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await stream.read_some(buffer.subspan(done));
    if (!n) co_return n.error();
    // The loop never asks with an empty buffer, so 0 can only mean end of stream.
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
    // With a limit of 10 the first read asks for 11 bytes; once 10 are held, it asks for 1, which
    // tells the end from an excess.
    std::size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
    auto n = co_await stream.read_some(std::span<std::uint8_t>(chunk, want));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return invalid_data(std::string(what) + " too large");
    out.insert(out.end(), chunk, chunk + *n);
  }
}

Task<Result<Bytes>> read_length_prefixed(AsyncStream& stream, std::size_t limit, const char* what) {
  std::uint64_t length = 0;
  for (int i = 0;; ++i) {
    // Nine bytes carry 63 bits, so the shift stays at 56 or less. For example, ac 02 gives 44 + (2
    // << 7) = 300.
    if (i == 9) co_return invalid_data("bad length prefix");
    std::uint8_t byte = 0;
    auto st = co_await read_exact(stream, std::span<std::uint8_t>(&byte, 1));
    if (!st) co_return st.error();
    length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  if (length > limit) co_return invalid_data(std::string(what) + " too large");
  Bytes body(static_cast<std::size_t>(length));
  auto st = co_await read_exact(stream, body);
  if (!st) co_return st.error();
  co_return body;
}

Task<Status> write_length_prefixed(AsyncStream& stream, Bytes body) {
  Bytes framed;
  // A 64-bit varint takes at most 10 bytes, so the buffer is allocated once.
  framed.reserve(body.size() + 10);
  append_varint(framed, body.size());
  framed.insert(framed.end(), body.begin(), body.end());
  co_return co_await stream.write_all(framed);
}

}  // namespace quorbelle::io
