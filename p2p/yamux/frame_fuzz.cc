// Feeds arbitrary bytes to a yamux session as if a remote had sent them, accepting
// and draining every stream it opens: nothing may crash or allocate past bounds.
#include <cstdint>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/io/async_stream.h"
#include "p2p/yamux/session.h"

namespace {

using quorbelle::ByteView;
using quorbelle::Result;
using quorbelle::Status;
using quorbelle::io::Task;

// Plays the remote's side of the connection from a fixed buffer. Reads hand out successive pieces
// and then return 0, while writes are discarded and report success. The bytes are not copied, so
// they must outlive the stream.
class InputStream final : public quorbelle::io::AsyncStream {
 public:
  explicit InputStream(ByteView data) : data_(data) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // `pos_` never passes the end, so the subtraction cannot wrap.
    std::size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return n;
  }
  Task<Status> write_all(ByteView) override { co_return Status{}; }
  Task<Status> close_write() override { co_return Status{}; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// Takes the pointer by value so the coroutine keeps the session alive. Each accepted stream gets
// one read of at most 1024 bytes, whose outcome is ignored; the loop ends when accepting fails.
Task<void> drain(std::shared_ptr<p2p::yamux::Session> session) {
  for (;;) {
    auto stream = co_await session->accept_stream();
    if (!stream) co_return;
    std::uint8_t buf[1024];
    auto n = co_await (*stream)->read_some(buf);
    (void)n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace asio = boost::asio;
  using namespace p2p::yamux;
  // The parser needs exactly 12 bytes, so shorter inputs are replaced here by a zero-filled
  // header; the session still receives the original bytes.
  auto header = parse_header(std::span<const std::uint8_t, kHeaderSize>(
      size >= kHeaderSize ? data : reinterpret_cast<const std::uint8_t*>("\0\0\0\0\0\0\0\0\0\0\0\0"), kHeaderSize));
  if (header) (void)describe(*header);

  asio::io_context io;
  Config config;
  config.max_streams = 8;
  auto session = Session::create(io.get_executor(), std::make_unique<InputStream>(ByteView(data, size)),
                                 Mode::kServer, config, nullptr);
  session->start();
  asio::co_spawn(io, drain(session), asio::detached);
  // Returns early once no work is left; the limit stops an input that leaves the session waiting
  // from hanging the run.
  io.run_for(std::chrono::seconds(2));
  return 0;
}
