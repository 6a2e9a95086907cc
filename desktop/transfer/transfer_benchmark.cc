// Bulk transfer through the download scheduler between real nodes on 127.0.0.1
// in one process, beside a plain TCP copy of the same bytes in the same run:
//   one peer: A holds the file, B downloads it (media v2 chunks over the
//     encrypted, multiplexed libp2p connection, written into B's part file,
//     hashed and moved into place);
//   several peers: the same file held by N nodes at once;
//   plain TCP: the same number of bytes written to a loopback socket and read
//     on the other side, nothing else.
// Ratios are taken from figures of this run. Built with the tree, never run by CI:
//   desktop_transfer_benchmark [--mib N] [--peers K]   (defaults: 1024 MiB, 3 peers)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/media/media_store.h"
#include "core/runtime/task_scope.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/transfer/scheduler.h"
#include "desktop/transfer/testing/fake_swarm.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::transfer {
namespace {

using Clock = std::chrono::steady_clock;
using events::testing::EventNode;
using network::testing::on_strand;
using network::testing::wait_until;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes `bytes` from one thread into a loopback TCP connection and reads them
// on another; the seconds it took.
double plain_tcp_seconds(const Bytes& bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return -1;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = Clock::now();
  std::thread writer([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 20), 0);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const int conn = ::accept(listener, nullptr, nullptr);
  std::vector<std::uint8_t> buffer(1 << 20);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  const double secs = seconds_since(start);
  ::close(conn);
  ::close(listener);
  return got == bytes.size() ? secs : -1;
}

// B downloads the CID with the scheduler from whoever holds it; the seconds from
// the request to "media-ready".
double scheduled_seconds(runtime::Runtime& runtime, EventNode& b, const std::string& cid, const PeerId& hint) {
  auto strand = runtime::as_strand(runtime.executor());
  runtime::TaskScope scope(strand);
  auto [tx, rx] = runtime::unbounded_channel<state::DownloadRequest>();
  auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
  SchedulerInputs in;
  in.app = std::shared_ptr<state::AppHandle>(std::shared_ptr<void>(), &b.app());
  in.data_dir = b.data_dir();
  in.network = network_download_source(b.network());
  in.requests = std::move(rx);
  in.seeks = std::move(srx);
  in.store = b.shared().store;
  in.content_filter = b.shared().content_filter;
  in.own_peer = b.peer();
  in.start_watchdog = false;
  on_strand(strand, [&] { scope.spawn(run_download_scheduler(std::move(in))); });
  const auto start = Clock::now();
  (void)tx.send(state::DownloadRequest{hint, cid});
  const bool ready = b.wait_for_event("media-ready", nlohmann::json(cid).dump(), std::chrono::minutes(10));
  const double secs = seconds_since(start);
  on_strand(strand, [&] { scope.cancel(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return ready ? secs : -1;
}

int run(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::size_t peers = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--peers") == 0) peers = std::strtoull(argv[i + 1], nullptr, 10);
  }
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  const Bytes file = testing::pattern_bytes(mib << 20, 77);
  const double mb = static_cast<double>(file.size()) / 1e6;

  const double tcp = plain_tcp_seconds(file);
  fmt::print("plain TCP copy      {:8.0f} MB/s  ({:.2f} s for {} MiB)\n", mb / tcp, tcp, mib);

  runtime::Runtime runtime(4);
  std::vector<std::unique_ptr<EventNode>> holders;
  std::string cid;
  for (std::size_t i = 0; i < std::max<std::size_t>(peers, 1); ++i) {
    holders.push_back(std::make_unique<EventNode>(runtime));
    cid = *media::store_media_bytes(holders.back()->data_dir(), file, "video/mp4");
  }

  EventNode b1(runtime);
  if (!events::testing::connect(runtime, b1, *holders[0])) return 1;
  const double one = scheduled_seconds(runtime, b1, cid, holders[0]->peer());
  if (one < 0) {
    fmt::print("one peer: the download did not finish\n");
    return 1;
  }
  fmt::print("scheduler, 1 peer   {:8.0f} MB/s  ({:.2f} s)   {:.2f} of plain TCP\n", mb / one, one, tcp / one);

  if (peers > 1) {
    EventNode b2(runtime);
    for (auto& h : holders) {
      if (!events::testing::connect(runtime, b2, *h)) return 1;
    }
    const double many = scheduled_seconds(runtime, b2, cid, holders[0]->peer());
    if (many < 0) {
      fmt::print("{} peers: the download did not finish\n", peers);
      return 1;
    }
    fmt::print("scheduler, {} peers  {:8.0f} MB/s  ({:.2f} s)   {:.2f} of plain TCP, {:.2f} of one peer\n", peers,
               mb / many, many, tcp / many, one / many);
  }
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::transfer

int main(int argc, char** argv) { return quorbelle::desktop::transfer::run(argc, argv); }
