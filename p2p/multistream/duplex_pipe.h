#pragma once
// A connected pair of in-memory streams with a bounded buffer in each direction:
// a writer waits while the other end has `capacity` unread bytes, so a long
// transfer (a benchmark, a flow-control test) holds a fixed amount of memory.
// Both ends must run on one single-threaded executor.
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/io/async_stream.h"

namespace p2p::testing {

class DuplexPipeEnd final : public quorbelle::io::AsyncStream {
 public:
  struct Direction;
  DuplexPipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out);
  ~DuplexPipeEnd() override;

  quorbelle::io::Task<quorbelle::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  quorbelle::io::Task<quorbelle::Status> write_all(quorbelle::ByteView data) override;
  quorbelle::io::Task<quorbelle::Status> close_write() override;

  // Both directions fail from now on, as a reset connection does.
  void reset();
  // Does what reset() does, and stays usable after this end is gone (for a test
  // that must cut a connection whose ends are owned by running coroutines).
  std::function<void()> reset_handle();

 private:
  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

std::pair<std::unique_ptr<DuplexPipeEnd>, std::unique_ptr<DuplexPipeEnd>> duplex_pipe(
    boost::asio::any_io_executor executor, std::size_t capacity = 256 * 1024);

}  // namespace p2p::testing
