#pragma once
// The byte-stream interface shared by the request-response codecs (core) and the
// network streams that carry them (p2p): TCP connections, secured channels and
// multiplexed substreams all implement it, so a codec can be tested over an
// in-memory pipe and run unchanged over yamux.
//
// One reader and one writer may use a stream at the same time; two concurrent
// reads (or two concurrent writes) are not allowed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::io {

// The runtime's coroutine type, under the name the stream code has always used.
using runtime::Task;

class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Reads at least one byte into `buffer` and returns how many; returns 0 only when
  // the other side has closed its writing half (end of stream) or `buffer` is empty.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte or fails; a sink that takes no more bytes fails with kWriteZero.
  virtual Task<Status> write_all(ByteView data) = 0;
  // Closes our writing half; the other side's reads then see end of stream.
  virtual Task<Status> close_write() = 0;

  // Writes the pieces in order, as one write of their concatenation. Layers that
  // frame or encrypt take the pieces as they are instead of joining them first.
  virtual Task<Status> write_vectored(std::span<const ByteView> pieces);
  // write_all for a buffer the caller gives up: the stream may overwrite `data`
  // (an encrypting layer transforms it in place instead of copying it).
  virtual Task<Status> write_consumable(std::span<std::uint8_t> data);

  // For readers that hold a large buffer only while data flows. Completes once a
  // read would not wait (data, end of stream or an error is there) without taking
  // anything; a stream that cannot tell completes at once.
  virtual Task<Status> wait_readable();
  // False when a read would now wait for the remote; true when it would not, or
  // when the stream cannot tell.
  virtual bool maybe_readable() { return true; }
  // Copies into `buffer` what is readable now, without waiting and without
  // starting a read below, and returns how many bytes; 0 when nothing is (or the
  // stream cannot tell), and never the end of stream or an error, which
  // read_some reports. Lets a layer that reads many small pieces (frame headers,
  // payloads) take them from the buffer below without a coroutine per piece.
  virtual std::size_t read_ready(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return 0;
  }
};

// Fills `buffer` completely; fails with kUnexpectedEof when the stream ends first.
Task<Status> read_exact(AsyncStream& stream, std::span<std::uint8_t> buffer);

// Reads until end of stream. Fails with kInvalidData ("<what> too large") as soon as
// more than `limit` bytes have arrived, without buffering past the limit.
Task<Result<Bytes>> read_to_end(AsyncStream& stream, std::size_t limit, const char* what = "message");

// One message with an unsigned-varint length in front, as many libp2p protocols
// frame their protobufs. The length is read a byte at a time, so nothing past the
// message is taken from the stream; a length above `limit` is refused with
// kInvalidData ("<what> too large") before any room is reserved, and a prefix
// longer than 9 bytes with kInvalidData ("bad length prefix"). A stream that ends
// before the first byte of the prefix gives kUnexpectedEof like one that ends
// inside the message.
Task<Result<Bytes>> read_length_prefixed(AsyncStream& stream, std::size_t limit, const char* what = "message");
// Writes the length and the body in one write (the body is taken by value: the
// task starts lazily and must not point into a caller's temporary).
Task<Status> write_length_prefixed(AsyncStream& stream, Bytes body);

}  // namespace quorbelle::io
