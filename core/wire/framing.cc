/*
 * Turns integers, flags, blobs and strings into bytes on a stream and back. The integer functions
 * rest on two templates, read_be and write_be, which fix the width and byte order. Blobs add a u32
 * length in front, and strings are blobs with a text check on reading. No state is kept between
 * calls, so both ends must handle the same fields in the same order, and the first failure ends a
 * read or write early.
 */
#include "core/wire/framing.h"

#include <algorithm>
#include <array>

#include "core/wire/protobuf.h"

namespace quorbelle::wire {
namespace {

template <std::size_t N>
Task<Result<std::uint64_t>> read_be(AsyncStream& stream) {
  std::array<std::uint8_t, N> buf{};
  auto st = co_await io::read_exact(stream, buf);
  if (!st) co_return st.error();
  std::uint64_t v = 0;
  // The first byte ends up highest: 01 02 gives 1, then 1 << 8 | 2 = 258.
  for (std::uint8_t b : buf) v = v << 8 | b;
  co_return v;
}

template <std::size_t N>
Task<Status> write_be(AsyncStream& stream, std::uint64_t v) {
  std::array<std::uint8_t, N> buf{};
  // Fills from the back, lowest byte first: for N = 2 and v = 258, buf[1] gets 2 and buf[0] gets
  // 1.
  for (std::size_t i = 0; i < N; ++i) buf[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  co_return co_await stream.write_all(buf);
}

}  // namespace

Task<Result<std::uint8_t>> read_u8(AsyncStream& stream) {
  auto v = co_await read_be<1>(stream);
  if (!v) co_return v.error();
  co_return static_cast<std::uint8_t>(*v);
}

Task<Result<bool>> read_flag(AsyncStream& stream) {
  auto v = co_await read_be<1>(stream);
  if (!v) co_return v.error();
  co_return *v != 0;
}

Task<Result<std::uint16_t>> read_u16(AsyncStream& stream) {
  auto v = co_await read_be<2>(stream);
  if (!v) co_return v.error();
  co_return static_cast<std::uint16_t>(*v);
}

Task<Result<std::uint32_t>> read_u32(AsyncStream& stream) {
  auto v = co_await read_be<4>(stream);
  if (!v) co_return v.error();
  co_return static_cast<std::uint32_t>(*v);
}

Task<Result<std::uint64_t>> read_u64(AsyncStream& stream) { co_return co_await read_be<8>(stream); }

Task<Result<Bytes>> read_payload(AsyncStream& stream, std::uint32_t length) {
  // The full length is allocated before any byte arrives, so the caller's bound is also the limit
  // on memory.
  Bytes out(length);
  if (length > 0) {
    auto st = co_await io::read_exact(stream, out);
    if (!st) co_return st.error();
  }
  co_return out;
}

Task<Result<Bytes>> read_blob(AsyncStream& stream, std::uint32_t bound, const char* too_long) {
  auto len = co_await read_u32(stream);
  if (!len) co_return len.error();
  // A length equal to the bound is accepted.
  if (*len > bound) co_return invalid_data(too_long);
  co_return co_await read_payload(stream, *len);
}

Task<Result<std::string>> read_string(AsyncStream& stream, std::uint32_t bound, const char* too_long) {
  auto bytes = co_await read_blob(stream, bound, too_long);
  if (!bytes) co_return bytes.error();
  // Checked only once the whole blob is in, so on this error its bytes are already consumed from
  // the stream.
  if (!proto::is_utf8(bytes->data(), bytes->size())) co_return invalid_data("invalid utf8");
  co_return std::string(bytes->begin(), bytes->end());
}

Task<Status> discard(AsyncStream& stream, std::uint64_t length) {
  std::array<std::uint8_t, 16384> chunk{};
  while (length > 0) {
    // The minimum is taken in 64 bits before narrowing, so a huge length cannot be cut short. A
    // length of 40000 goes in reads of 16384, 16384 and 7232.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk.size()));
    auto st = co_await io::read_exact(stream, std::span<std::uint8_t>(chunk.data(), want));
    if (!st) co_return st;
    length -= want;
  }
  co_return Status{};
}

Task<Status> write_u8(AsyncStream& stream, std::uint8_t value) { co_return co_await write_be<1>(stream, value); }
Task<Status> write_flag(AsyncStream& stream, bool value) { co_return co_await write_be<1>(stream, value ? 1 : 0); }
Task<Status> write_u16(AsyncStream& stream, std::uint16_t value) { co_return co_await write_be<2>(stream, value); }
Task<Status> write_u32(AsyncStream& stream, std::uint32_t value) { co_return co_await write_be<4>(stream, value); }
Task<Status> write_u64(AsyncStream& stream, std::uint64_t value) { co_return co_await write_be<8>(stream, value); }

Task<Status> write_blob(AsyncStream& stream, ByteView value) {
  // Must come before the cast below: a size of 2^32 would become length 0, and the peer would read
  // the value's bytes as the next fields.
  if (value.size() > 0xffffffffu) co_return invalid_argument("field longer than a u32 length");
  auto st = co_await write_u32(stream, static_cast<std::uint32_t>(value.size()));
  // One exit for two cases: a failed length write returns its error, an empty value returns
  // success.
  if (!st || value.empty()) co_return st;
  co_return co_await stream.write_all(value);
}

Task<Status> write_string(AsyncStream& stream, std::string_view value) {
  co_return co_await write_blob(stream, as_bytes(value));
}

}  // namespace quorbelle::wire
