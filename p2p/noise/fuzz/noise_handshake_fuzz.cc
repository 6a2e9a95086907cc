// The remote's side of a handshake is arbitrary bytes. The first input byte picks
// what they feed: the payload decoder, our listener (as the first and third
// messages) or our dialer (as the second message).
#include <cstdint>
#include <cstdlib>

#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/test_util.h"
#include "p2p/noise/noise.h"
#include "p2p/noise/payload.h"

namespace {

using quorbelle::io::Task;

Task<void> feed(p2p::testing::DuplexPipeEnd& end, quorbelle::Bytes input) {
  (void)co_await end.write_all(input);
  (void)co_await end.close_write();
}

const p2p::noise::NoiseConfig& local_config() {
  static const auto cfg =
      p2p::noise::NoiseConfig::from_identity(p2p::Ed25519KeyPair::from_seed(quorbelle::Bytes(32, 9)).value()).value();
  return cfg;
}

void run_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t mode = data[0] % 3;
  quorbelle::Bytes input(data + 1, data + size);
  if (mode == 0) {
    (void)p2p::noise::decode_payload(input);
    return;
  }
  p2p::testing::Runner r;
  // Room for our own handshake messages, since nobody reads them.
  auto pipe = p2p::testing::duplex_pipe(r.executor(), std::size_t{1} << 20);
  quorbelle::Result<p2p::noise::SecuredConnection> got = quorbelle::invalid_argument("unset");
  r.spawn(feed(*pipe.first, std::move(input)));
  if (mode == 1) {
    r.spawn(p2p::noise::secure_inbound(std::move(pipe.second), local_config()), &got);
  } else {
    r.spawn(p2p::noise::secure_outbound(std::move(pipe.second), local_config()), &got);
  }
  r.run_until_idle();
  // Random bytes cannot complete an authenticated handshake.
  if (got) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_one(data, size);
  return 0;
}
