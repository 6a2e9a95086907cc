#pragma once
// In-memory byte streams for codec tests: a connected pair where what one end
// writes the other reads, and a stream over fixed input. Both ends count what they
// read, can hand out data in small pieces (to exercise continued reads) and can
// refuse writes past a limit (a sink that takes zero bytes: kWriteZero).
//
// Runs on the executor of the coroutine that uses it; a read waits until the
// other end writes or closes. Not thread-safe: keep both ends on one strand.
#include <cstddef>
#include <memory>
#include <utility>

#include "core/io/async_stream.h"

namespace quorbelle::io {

class MemoryStream final : public AsyncStream {
 public:
  struct Channel;

  static std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> pipe();
  // Reads give `input` and then end of stream; writes are collected in written().
  static std::shared_ptr<MemoryStream> reading(ByteView input);

  MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);
  ~MemoryStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Status> write_all(ByteView data) override;
  Task<Status> close_write() override;

  // Bytes handed out by read_some so far.
  std::size_t bytes_read() const { return bytes_read_; }
  // At most `n` bytes per read_some (n > 0).
  void set_read_chunk(std::size_t n) { read_chunk_ = n; }
  // The sink accepts `n` bytes in total; a write beyond that fails with kWriteZero
  // after the bytes that still fit.
  void set_write_limit(std::size_t n) { write_limit_ = n; }
  // Everything this end has written.
  const Bytes& written() const;
  bool write_closed() const;

 private:
  std::shared_ptr<Channel> in_;
  std::shared_ptr<Channel> out_;
  std::size_t bytes_read_ = 0;
  std::size_t read_chunk_ = static_cast<std::size_t>(-1);
  std::size_t write_limit_ = static_cast<std::size_t>(-1);
};

}  // namespace quorbelle::io
