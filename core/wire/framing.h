#pragma once
// Field readers and writers shared by the request-response codecs: big-endian
// integers, flags, and length-prefixed strings and blobs whose length is checked
// against its bound before a byte of the value is read or any room reserved.
//
// Failures: a bound exceeded or text that is not UTF-8 is kInvalidData with the
// caller's text; a stream that ends inside a field is kUnexpectedEof; stream
// errors (kWriteZero included) pass through unchanged.
//
// The codecs' writers take their message by value: an awaitable starts lazily,
// so a reference to a caller's temporary would dangle by the time it runs.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/io/async_stream.h"

namespace quorbelle::wire {

using io::AsyncStream;
using io::Task;

Task<Result<std::uint8_t>> read_u8(AsyncStream& stream);
Task<Result<bool>> read_flag(AsyncStream& stream);  // any non-zero byte is true
Task<Result<std::uint16_t>> read_u16(AsyncStream& stream);
Task<Result<std::uint32_t>> read_u32(AsyncStream& stream);
Task<Result<std::uint64_t>> read_u64(AsyncStream& stream);

// Reads `length` bytes that a caller has already checked against its bound.
Task<Result<Bytes>> read_payload(AsyncStream& stream, std::uint32_t length);
// Reads a u32 length, refuses one above `bound` with `too_long`, then the bytes.
Task<Result<Bytes>> read_blob(AsyncStream& stream, std::uint32_t bound, const char* too_long);
// As read_blob, then "invalid utf8" when the bytes are not UTF-8.
Task<Result<std::string>> read_string(AsyncStream& stream, std::uint32_t bound, const char* too_long);
// Reads and drops `length` bytes without holding them.
Task<Status> discard(AsyncStream& stream, std::uint64_t length);

Task<Status> write_u8(AsyncStream& stream, std::uint8_t value);
Task<Status> write_flag(AsyncStream& stream, bool value);
Task<Status> write_u16(AsyncStream& stream, std::uint16_t value);
Task<Status> write_u32(AsyncStream& stream, std::uint32_t value);
Task<Status> write_u64(AsyncStream& stream, std::uint64_t value);
// The u32 length, then the bytes (nothing more for an empty value). A value
// longer than a u32 can count is refused with kInvalidArgument.
Task<Status> write_blob(AsyncStream& stream, ByteView value);
Task<Status> write_string(AsyncStream& stream, std::string_view value);

}  // namespace quorbelle::wire
