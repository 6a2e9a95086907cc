// Plays the remote dialer's bytes to our listener: nothing it sends may crash the
// listener or make it read past a message.
#include <cstdint>
#include <cstdlib>

#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/multistream.h"
#include "p2p/multistream/test_util.h"

namespace {

using quorbelle::io::Task;

Task<void> feed(p2p::testing::DuplexPipeEnd& end, quorbelle::Bytes input) {
  (void)co_await end.write_all(input);
  (void)co_await end.close_write();
}

Task<quorbelle::Result<std::string>> listen(std::unique_ptr<p2p::testing::DuplexPipeEnd> end) {
  auto res = co_await p2p::multistream::listener_select(*end, [](std::string_view p) { return p == "/noise"; });
  // Dropping our end here unblocks the feeder when the listener stops early.
  co_return res;
}

void run_one(const std::uint8_t* data, std::size_t size) {
  p2p::testing::Runner r;
  // Room for everything the listener can answer, since nobody reads its answers.
  auto pipe = p2p::testing::duplex_pipe(r.executor(), std::size_t{1} << 20);
  quorbelle::Result<std::string> got = std::string();
  r.spawn(feed(*pipe.first, quorbelle::Bytes(data, data + size)));
  r.spawn(listen(std::move(pipe.second)), &got);
  r.run();
  if (got && *got != "/noise") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_one(data, size);
  return 0;
}
