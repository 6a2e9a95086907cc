// Verification of 10,000 announcements (id and signature, from the parsed event)
// beside libsecp256k1's bare secp256k1_schnorrsig_verify on the same events with
// everything decoded in advance, and beside nostr-tools' verifyEvent (when its
// packages are installed). Prints the ratios measured in this run; nothing here
// is a pass/fail check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/nostr/event.h"

namespace quorbelle::nostr {
namespace {

constexpr int kEvents = 10000;

// Keys, tags and timestamps derive from the index, so they repeat in every run, and each event is
// signed by a different key. The ports run from 1000 to 10999; more than 64536 events would push
// them past 65535.
std::vector<Event> make_events() {
  std::vector<Event> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    const auto secret = sha256(as_bytes("benchmark key " + std::to_string(i)));
    Tags tags = {{"d", "qrbl3"},
                 {"peer_id", "12D3KooWBenchmarkPeer" + std::to_string(i)},
                 {"protocol", "/quorbelle/1.0.0"},
                 {"role", "desktop"},
                 {"multiaddr", "/ip4/203.0.113.5/tcp/" + std::to_string(1000 + i) + "/p2p/12D3KooWBenchmarkPeer"},
                 {"multiaddr", "/ip4/203.0.113.5/udp/" + std::to_string(1000 + i) + "/quic-v1/p2p/12D3KooWBenchmark"}};
    events.push_back(sign_event(secret, 10100, "", std::move(tags), 1765000000 + i).value());
  }
  return events;
}

struct Bare {
  std::array<std::uint8_t, 32> msg;
  std::array<std::uint8_t, 64> sig;
  secp256k1_xonly_pubkey key;
};

// Expects well-formed events like those from make_events: a 32-byte id and a 64-byte signature,
// since the copies go into fixed arrays without a length check. A public key that does not parse
// aborts the run. The static context is enough, as neither parsing nor verifying involves a secret
// key.
std::vector<Bare> decode(const std::vector<Event>& events) {
  std::vector<Bare> out(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto id = from_hex(events[i].id).value();
    auto sig = from_hex(events[i].sig).value();
    auto pub = from_hex(events[i].pubkey).value();
    std::copy(id.begin(), id.end(), out[i].msg.begin());
    std::copy(sig.begin(), sig.end(), out[i].sig.begin());
    if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &out[i].key, pub.data())) std::abort();
  }
  return out;
}

// Returning the count gives the work a visible result, and main prints it so that a run with
// failing events stands out.
int verify_ours(const std::vector<Event>& events) {
  int ok = 0;
  for (const auto& e : events) ok += verify_event(e) ? 1 : 0;
  return ok;
}

int verify_bare(const std::vector<Bare>& items) {
  int ok = 0;
  for (const auto& b : items) {
    // The library returns 1 for a valid signature and 0 otherwise, so the results add up to the
    // count.
    ok += secp256k1_schnorrsig_verify(secp256k1_context_static, b.sig.data(), b.msg.data(), 32, &b.key);
  }
  return ok;
}

template <class F>
double seconds(F&& f) {
  // The steady clock is not moved by system time adjustments.
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VerifyEvent(benchmark::State& state) {
  // Static, so the signing is done once even when the framework calls this function several times,
  // and it stays outside the timed loop.
  static const std::vector<Event> events = make_events();
  for (auto _ : state) benchmark::DoNotOptimize(verify_ours(events));
  // One iteration verifies the whole set, so the reported rate is per event.
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_VerifyEvent)->Unit(benchmark::kMillisecond);

// Seconds nostr-tools takes for verifyEvent on the same events, or a negative
// number when it cannot be run.
double nostr_tools_seconds(const std::vector<Event>& events) {
  const char* source = std::getenv("QB_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(source ? source : ".") / "core/nostr/interop";
  if (!std::filesystem::exists(dir / "node_modules/nostr-tools")) return -1;
  // The process id keeps concurrent runs from writing to the same file.
  const auto file = std::filesystem::temp_directory_path() / ("nostr_bench_" + std::to_string(::getpid()) + ".jsonl");
  {
    // The inner scope closes, and so flushes, the file before node reads it.
    std::ofstream out(file);
    for (const auto& e : events) out << event_to_json(e) << '\n';
  }
  const std::string command = "node " + (dir / "verify_speed.mjs").string() + " " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  double secs = -1;
  if (pipe != nullptr) {
    // Output that does not start with a number, for example when node is not found, gives -1 like
    // a missing package does.
    if (std::fscanf(pipe, "%lf", &secs) != 1) secs = -1;
    ::pclose(pipe);
  }
  // pclose has waited for the child to exit, so the file is no longer in use.
  std::filesystem::remove(file);
  return secs;
}

}  // namespace
}  // namespace quorbelle::nostr

int main(int argc, char** argv) {
  using namespace quorbelle::nostr;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::vector<Event> events = make_events();
  const std::vector<Bare> bare = decode(events);
  int ok_ours = 0;
  int ok_bare = 0;
  // Each side is timed over a single pass, after the decoding for the bare side is done.
  const double ours = seconds([&] { ok_ours = verify_ours(events); });
  const double plain = seconds([&] { ok_bare = verify_bare(bare); });
  std::printf("%d events: verify_event %.1f ms (%d valid), bare secp256k1_schnorrsig_verify %.1f ms (%d valid)\n",
              kEvents, ours * 1e3, ok_ours, plain * 1e3, ok_bare);
  // Rates are the inverse of times, hence plain over ours: 200 ms bare against 250 ms here gives
  // 0.80.
  std::printf("verify_event rate / bare schnorrsig_verify rate: %.2f (goal at least 0.7)\n", plain / ours);
  const double js = nostr_tools_seconds(events);
  if (js > 0) {
    // Here the other time is on top: 2000 ms against 250 ms prints 8.0x.
    std::printf("nostr-tools verifyEvent %.1f ms; verify_event is %.1fx faster (goal at least 5x)\n", js * 1e3, js / ours);
  } else {
    std::printf("nostr-tools not installed: no comparison\n");
  }
  return 0;
}
