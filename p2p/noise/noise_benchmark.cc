// Noise transport throughput over an in-memory pipe against the machine's
// single-core ChaCha20-Poly1305 speed. Prints both in MiB/s and their ratio.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "p2p/multistream/duplex_pipe.h"
#include "p2p/multistream/test_util.h"
#include "p2p/noise/chacha_speed.h"
#include "p2p/noise/noise.h"

namespace {

using p2p::noise::NoiseConfig;
using p2p::noise::SecuredConnection;
using quorbelle::io::Task;

// Carries the result of BM_NoiseTransportMemoryPipe to main. It stays 0 if that benchmark is
// filtered out or its handshake fails.
double g_noise_mib_s = 0;

void BM_ChaCha20Poly1305(benchmark::State& state) {
  double mib = 0;
  for (auto _ : state) mib = p2p::noise::chacha20poly1305_mib_per_second(std::chrono::milliseconds(300));
  state.counters["MiB/s"] = mib;
}
// One iteration is enough, because the function repeats its work for 300 ms by itself.
BENCHMARK(BM_ChaCha20Poly1305)->Iterations(1)->Unit(benchmark::kMillisecond);

Task<void> pump(quorbelle::io::AsyncStream& s, std::size_t total) {
  std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
  // Sends whole 256 KiB chunks, so a total that is no multiple of that is rounded up; 256 MiB
  // makes 1024 chunks.
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) (void)co_await s.write_all(chunk);
  (void)co_await s.close_write();
}

Task<void> drain(quorbelle::io::AsyncStream& s, std::size_t* got) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    // An error ends the loop just like the end of the stream, so got holds what really arrived,
    // and the throughput is worked out from that.
    if (!n || *n == 0) co_return;
    *got += *n;
  }
}

void BM_NoiseTransportMemoryPipe(benchmark::State& state) {
  // The argument is in MiB: 256 << 20 is 268435456 bytes.
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  p2p::testing::Runner r;
  auto a = NoiseConfig::from_identity(p2p::Ed25519KeyPair::generate()).value();
  auto b = NoiseConfig::from_identity(p2p::Ed25519KeyPair::generate()).value();
  std::size_t moved = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Keeps the pipe and the handshake out of the timed part.
    state.PauseTiming();
    auto pipe = p2p::testing::duplex_pipe(r.executor(), 1 << 20);
    quorbelle::Result<SecuredConnection> out = quorbelle::invalid_argument("unset");
    quorbelle::Result<SecuredConnection> in = quorbelle::invalid_argument("unset");
    r.spawn(p2p::noise::secure_outbound(std::move(pipe.first), a), &out);
    r.spawn(p2p::noise::secure_inbound(std::move(pipe.second), b), &in);
    r.run();
    // Both results start as the "unset" error, so a side that never finished is caught here too.
    if (!out || !in) {
      state.SkipWithError("handshake failed");
      return;
    }
    std::size_t got = 0;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // Both run together because the data is far larger than the pipe's 1 MiB: the writer can only
    // go on as the reader empties it.
    r.spawn(pump(*out->stream, total));
    r.spawn(drain(*in->stream, &got));
    r.run();
    // Timed by hand as well, so that the figure main prints covers the transfer alone.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    moved += got;
  }
  g_noise_mib_s = static_cast<double>(moved) / (1024.0 * 1024.0) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["MiB/s"] = g_noise_mib_s;
}
BENCHMARK(BM_NoiseTransportMemoryPipe)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// Full XX handshakes (key generation, three messages, signature checks) per second
// on one core, both sides included.
void BM_NoiseHandshake(benchmark::State& state) {
  p2p::testing::Runner r;
  // The identities and static keys are made once, outside the loop; each handshake then generates
  // only its two ephemeral keys.
  auto a = NoiseConfig::from_identity(p2p::Ed25519KeyPair::generate()).value();
  auto b = NoiseConfig::from_identity(p2p::Ed25519KeyPair::generate()).value();
  for (auto _ : state) {
    auto pipe = p2p::testing::duplex_pipe(r.executor(), 1 << 16);
    quorbelle::Result<SecuredConnection> out = quorbelle::invalid_argument("unset");
    quorbelle::Result<SecuredConnection> in = quorbelle::invalid_argument("unset");
    // Passing the listener's id makes the dialer compare peer ids too, as part of the measured
    // work.
    r.spawn(p2p::noise::secure_outbound(std::move(pipe.first), a, b.local_peer_id()), &out);
    r.spawn(p2p::noise::secure_inbound(std::move(pipe.second), b), &in);
    r.run();
    if (!out || !in) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  // kIsRate divides the count by the measured time, which turns iterations into handshakes per
  // second.
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NoiseHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ceiling is measured again here so that both figures come from this run.
  const double chacha = p2p::noise::chacha20poly1305_mib_per_second(std::chrono::milliseconds(500));
  std::printf("chacha20-poly1305 single core: %.1f MiB/s\n", chacha);
  // Skipped when no transport figure was measured. Otherwise the ratio is the share of raw cipher
  // speed that is left: 900 against 1500 MiB/s prints 0.60.
  if (g_noise_mib_s > 0) {
    std::printf("noise transport (memory pipe): %.1f MiB/s\n", g_noise_mib_s);
    std::printf("noise / chacha20-poly1305: %.2f\n", g_noise_mib_s / chacha);
  }
  return 0;
}
