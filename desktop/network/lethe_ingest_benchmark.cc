// A storage node ingesting pieces it was told of, beside the download scheduler
// fetching the same pieces from the same node. One user node on 127.0.0.1 holds
// 100 pieces of 4 MiB; a second node takes them all into its Vezuz store through
// the ingest worker and the network loop's fetch (streaming each chunk into the
// fragment file), a third asks its download scheduler for them. Both figures and
// their ratio come from this run; the goal is an ingest at 0.8 of the scheduler
// or better.
//
//   desktop_lethe_ingest_benchmark [--quick]   (--quick: 20 pieces)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/network/lethe_callbacks.h"
#include "p2p/tcp/dial_filter.h"

namespace {

using namespace quorbelle;
using desktop::commands::testing::CommandNode;
using events::testing::EventNode;
using nlohmann::json;
namespace state = quorbelle::desktop::state;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

Bytes piece(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::size_t count = quick ? 20 : 100;
  constexpr std::size_t kPiece = 4u << 20;
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  runtime::Runtime rt(8);

  CommandNode user(rt, "user");
  CommandNode fetcher(rt, "fetcher");
  EventNode storage(rt);
  std::vector<std::string> cids;
  for (std::size_t i = 0; i < count; ++i) {
    auto cid = media::store_media_bytes(user.data_dir(), piece(kPiece, static_cast<std::uint32_t>(i)), "video/mp4");
    if (!cid) fail("store: " + cid.error().message());
    cids.push_back(*cid);
  }
  if (!events::testing::connect(rt, fetcher.node(), user.node())) fail("fetcher does not connect");
  if (!events::testing::connect(rt, storage, user.node())) fail("storage node does not connect");

  // The download scheduler, as the application runs it.
  fetcher.start_downloads();
  const auto s0 = std::chrono::steady_clock::now();
  for (const auto& cid : cids) {
    (void)fetcher.state().network.download_queue.send(state::DownloadRequest{user.node().peer(), cid});
  }
  for (const auto& cid : cids) {
    if (!fetcher.node().wait_for_event("media-ready", json(cid).dump(), std::chrono::minutes(5))) {
      fail("no media-ready for " + cid);
    }
  }
  const double scheduler_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();

  // The ingest, with the loop's callbacks; every item hints the user node, as a
  // Notify from it does.
  network::LetheTaskInputs in{.network = storage.network()};
  in.store = storage.loop_node().store();
  in.data_dir = storage.data_dir();
  in.config = []() -> runtime::Task<ui::LetheConfig> {
    ui::LetheConfig on;
    on.enabled = true;
    co_return on;
  };
  in.app = std::shared_ptr<state::AppHandle>(&storage.app(), [](state::AppHandle*) {});
  in.keypair = std::make_shared<const crypto::Ed25519KeyPair>(storage.keypair());
  in.sync_sources = []() -> runtime::Task<std::vector<lethe::SyncSource>> { co_return std::vector<lethe::SyncSource>{}; };
  in.executor = rt.executor();
  lethe::IngestHandle ingest = network::start_lethe_tasks(std::move(in));
  const auto i0 = std::chrono::steady_clock::now();
  for (const auto& cid : cids) {
    lethe::IngestItem item{user.node().peer(), std::uint64_t{kPiece}, cid, std::string("video/mp4")};
    auto sent = rt.block_on(ingest.live.send(std::move(item)));
    if (!sent) fail("ingest channel closed");
  }
  const bool all = network::testing::wait_until(
      [&] { return storage.payloads("lethe-fragment-stored").size() >= count; }, std::chrono::minutes(5));
  if (!all) fail("ingest stored " + std::to_string(storage.payloads("lethe-fragment-stored").size()) + " pieces");
  const double ingest_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - i0).count();

  const double mib = static_cast<double>(count * kPiece) / (1 << 20);
  std::printf("%zu pieces of 4 MiB from one user node on 127.0.0.1\n", count);
  std::printf("  download scheduler              %8.3f s  %8.1f MiB/s\n", scheduler_s, mib / scheduler_s);
  std::printf("  Vezuz ingest (streamed fetch)   %8.3f s  %8.1f MiB/s\n", ingest_s, mib / ingest_s);
  std::printf("  ingest / scheduler throughput   %8.2f  (goal >= 0.8)\n", scheduler_s / ingest_s);
  return 0;
}
