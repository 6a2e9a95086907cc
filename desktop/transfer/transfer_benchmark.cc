// Bulk transfer through the download scheduler between real nodes on 127.0.0.1
// in one process, beside a plain TCP copy of the same bytes in the same run:
//   plain TCP: the same number of bytes written to a loopback socket and read
//     on the other side, nothing else;
//   encrypted stream: the same bytes sent one way on one stream between two
//     swarms with the nodes' upgrade (private network, Noise, yamux), each end
//     on a thread of its own: what one connection of the stack carries, the
//     figure the scheduler is held against (goal: at least 0.5 of it);
// and then, for the download folder on the disk (the data folder, under the
// temporary folder) and again on a RAM-backed folder (--ram, /dev/shm unless
// told otherwise):
//   write and hash: the same bytes written in 2 MiB pieces into a file of that
//     folder (synced at the end) and hashed, as a download must, without any
//     network: the ceiling of a download into that folder;
//   one peer: A holds the file, B downloads it (media v2 chunks over the
//     encrypted, multiplexed libp2p connection, written into B's part file,
//     hashed and moved into place);
//   several peers: the same file held by N nodes at once.
// One peer is held against the lower of the two ceilings (goal: at least 0.9 of
// it), and its CPU against the stream's and write and hash's added up (goal: no
// more): every byte of a download crosses one connection and is written and
// hashed once, and nothing else should cost as much. The disk of a virtual
// machine can be the ceiling itself; on this machine SHA-256 (no SHA
// instructions) is, in both folders. The RAM-backed figures show what the
// scheduler makes of the network alone. Every file the
// run writes is removed. Ratios are taken from figures of this run. Built with
// the tree, never run by CI:
//   nice -n -15 desktop_transfer_benchmark [--mib N] [--peers K] [--ram DIR | --no-ram]
//   (defaults: 1024 MiB, 3 peers, /dev/shm)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>

#include "core/media/media_store.h"
#include "core/runtime/task_scope.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/transfer/chunk_memory.h"
#include "desktop/transfer/completion.h"
#include "desktop/transfer/part_file.h"
#include "desktop/transfer/scheduler.h"
#include "desktop/transfer/testing/fake_swarm.h"
#include "p2p/pnet/pnet.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/swarm/swarm.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::transfer {
namespace {

using Clock = std::chrono::steady_clock;
using events::testing::EventNode;
using network::testing::on_strand;
using network::testing::wait_until;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds the whole process has used (every node, the pool and the kernel's
// share): a figure that a loaded machine changes less than the rates.
double process_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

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

namespace asio = boost::asio;

// One io_context on a thread of its own: one end of the encrypted stream.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  template <class F>
  auto run(F f) {
    std::promise<decltype(f())> done;
    asio::post(io, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
};

constexpr std::string_view kSourceProtocol = "/x/source/1";

// Answers every stream with `bytes` bytes, then closes it: a peer serving a file.
class SourceBehaviour final : public p2p::Behaviour {
 public:
  explicit SourceBehaviour(std::uint64_t bytes) : bytes_(bytes) {}
  std::string_view name() const override { return "source"; }
  std::vector<std::string> protocols() const override { return {std::string(kSourceProtocol)}; }
  void on_inbound_stream(p2p::InboundStream in) override {
    auto swarm = this->swarm();
    if (swarm) swarm->spawn(send(std::shared_ptr<io::AsyncStream>(std::move(in.stream)), bytes_));
  }

 private:
  static io::Task<void> send(std::shared_ptr<io::AsyncStream> stream, std::uint64_t bytes) {
    const Bytes block(256 * 1024, 0x61);
    for (std::uint64_t sent = 0; sent < bytes; sent += block.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
      auto written = co_await stream->write_all(ByteView(block.data(), n));
      if (!written) co_return;
    }
    (void)co_await stream->close_write();
    // Held until the reader closes its side: a stream dropped with bytes still
    // queued would be reset and lose them.
    Bytes sink(64);
    for (;;) {
      auto n = co_await stream->read_some(sink);
      if (!n || *n == 0) break;
    }
  }
  std::uint64_t bytes_;
};

std::shared_ptr<p2p::Swarm> stream_end(Loop& loop, std::uint64_t serves) {
  return loop.run([&] {
    p2p::TcpSwarmOptions options;
    options.psk = *p2p::pnet::PreSharedKey::from_bytes(Bytes(32, 0x42));
    options.yamux.max_streams = 1024;
    auto swarm = *p2p::build_tcp_swarm(loop.io.get_executor(), p2p::Ed25519KeyPair::generate(), std::move(options));
    swarm->add_behaviour(std::make_shared<SourceBehaviour>(serves));
    (void)swarm->listen_on(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    return swarm;
  });
}

io::Task<bool> dial_and_wait(std::shared_ptr<p2p::Swarm> from, p2p::Multiaddr to) {
  if (!from->dial(p2p::DialOpts::address(to))) co_return false;
  for (;;) {
    auto event = co_await from->next_event();
    if (std::holds_alternative<p2p::ConnectionEstablished>(event)) co_return true;
    if (std::holds_alternative<p2p::OutgoingConnectionError>(event)) co_return false;
  }
}

io::Task<std::uint64_t> read_one_stream(std::shared_ptr<p2p::Swarm> from, p2p::PeerId to) {
  std::vector<std::string> protocols;
  protocols.emplace_back(kSourceProtocol);
  auto negotiated = co_await from->open_stream(to, std::move(protocols));
  if (!negotiated) co_return 0;
  Bytes buffer(256 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await negotiated->stream->read_some(buffer);
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)co_await negotiated->stream->close_write();
  co_return got;
}

// What one run of a reference took: seconds, and CPU seconds of the process.
struct Took {
  double seconds = -1;
  double cpu = 0;
};

// `bytes` from one swarm to another over one encrypted stream; the seconds it
// took, from the stream's opening to its end, and the CPU of both ends.
Took encrypted_stream(std::uint64_t bytes) {
  Loop la, lb;
  auto a = stream_end(la, bytes);
  auto b = stream_end(lb, bytes);
  const auto b_addr = lb.run([&] { return *b->listen_addresses().at(0).with_p2p(b->local_peer_id()); });
  if (!asio::co_spawn(la.io, dial_and_wait(a, b_addr), asio::use_future).get()) {
    fmt::print("encrypted stream: the dial failed\n");
    return {};
  }
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  const std::uint64_t got = asio::co_spawn(la.io, read_one_stream(a, b->local_peer_id()), asio::use_future).get();
  const Took took{seconds_since(start), process_cpu_seconds() - cpu};
  la.run([&] { a->shutdown(); return 0; });
  lb.run([&] { b->shutdown(); return 0; });
  if (got != bytes) fmt::print("encrypted stream: {} of {} bytes arrived\n", got, bytes);
  return got == bytes ? took : Took{};
}

// Writes `bytes` in chunk-sized pieces into a new file of `dir` (synced at the
// end) and hashes it back; the seconds it took, and its CPU.
Took write_and_hash(runtime::Runtime& runtime, const fs::path& dir, const Bytes& bytes) {
  const fs::path path = dir / "disk-reference.bin";
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  {
    auto file = PartFile::open(path);
    if (!file || !file->set_size(bytes.size())) return {};
    for (std::uint64_t off = 0; off < bytes.size(); off += kChunkSize) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, bytes.size() - off));
      if (!file->write_at(off, ByteView(bytes.data() + off, n))) return {};
    }
    if (!file->sync_data()) return {};
  }
  auto digest = runtime.block_on(hash_file_in_pieces(path, ""));
  const Took took{seconds_since(start), process_cpu_seconds() - cpu};
  std::error_code ec;
  fs::remove(path, ec);
  return digest ? took : Took{};
}

// B downloads the CID with the scheduler from whoever holds it into the data
// folder `data_dir`; the seconds from the request to "media-ready".
double scheduled_seconds(runtime::Runtime& runtime, EventNode& b, const fs::path& data_dir, const std::string& cid,
                         const PeerId& hint) {
  auto strand = runtime::as_strand(runtime.executor());
  runtime::TaskScope scope(strand);
  auto [tx, rx] = runtime::unbounded_channel<state::DownloadRequest>();
  auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
  SchedulerInputs in;
  in.app = std::shared_ptr<state::AppHandle>(std::shared_ptr<void>(), &b.app());
  in.data_dir = data_dir;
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

std::string load_average() {
  std::string text = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f)) {
      text = line;
      // The three averages only.
      std::size_t cut = 0;
      for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields) cut = text.find(' ', cut + 1);
      if (cut != std::string::npos) text.resize(cut);
    }
    std::fclose(f);
  }
  return text;
}

// A folder of its own under `parent`, removed with everything in it.
struct OwnFolder {
  fs::path path;
  explicit OwnFolder(const fs::path& parent) {
    path = parent / fmt::format("quorbelle-transfer-benchmark-{}-{}", ::getpid(), counter()++);
    fs::create_directories(path);
  }
  ~OwnFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

struct Figures {
  Took ceiling;  // write and hash
  double one = -1;
  double many = -1;
  double one_cpu = 0;
  double many_cpu = 0;
};

// Write and hash, one peer and `peers` peers, all into folders under `parent`.
// False when a download did not finish.
bool run_folder(runtime::Runtime& runtime, std::string_view label, const fs::path& parent,
                std::vector<std::unique_ptr<EventNode>>& holders, const std::string& cid, const Bytes& file,
                const Took& stream, std::size_t peers) {
  const double mb = static_cast<double>(file.size()) / 1e6;
  const double gib = static_cast<double>(file.size()) / static_cast<double>(1ull << 30);
  Figures f;
  fmt::print("download folder {} ({}), load {}\n", label, parent.string(), load_average());
  {
    OwnFolder dir(parent);
    f.ceiling = write_and_hash(runtime, dir.path, file);
  }
  if (f.ceiling.seconds < 0) {
    fmt::print("  write and hash: failed\n");
    return false;
  }
  // A download can go no faster than the slower of the two: the connection that
  // brings the bytes, and the folder that takes and hashes them.
  const double limit = std::max(stream.seconds, f.ceiling.seconds);
  const double limit_cpu = stream.cpu + f.ceiling.cpu;
  fmt::print("  write and hash      {:8.0f} MB/s  ({:.2f} s, {:.1f} CPU-s)   {:.2f} of the encrypted stream: the {} "
             "here\n",
             mb / f.ceiling.seconds, f.ceiling.seconds, f.ceiling.cpu, stream.seconds / f.ceiling.seconds,
             f.ceiling.seconds >= stream.seconds ? "ceiling" : "folder's ceiling (the stream is the lower one)");
  {
    EventNode b(runtime);
    OwnFolder dir(parent);
    if (!events::testing::connect(runtime, b, *holders[0])) return false;
    const double cpu = process_cpu_seconds();
    f.one = scheduled_seconds(runtime, b, dir.path, cid, holders[0]->peer());
    f.one_cpu = process_cpu_seconds() - cpu;
  }
  if (f.one < 0) {
    fmt::print("  1 peer: the download did not finish\n");
    return false;
  }
  fmt::print("  scheduler, 1 peer   {:8.0f} MB/s  ({:.2f} s, {:.1f} CPU-s)   {:.2f} of the encrypted stream (goal >= 0.5), "
             "{:.2f} of write and hash\n",
             mb / f.one, f.one, f.one_cpu, stream.seconds / f.one, f.ceiling.seconds / f.one);
  fmt::print("    {:.2f} of the lower of the stream and write and hash (goal >= 0.9); {:.1f} CPU-s per GiB, {:.2f} of "
             "the stream's and write and hash's {:.1f} (goal <= 1)\n",
             limit / f.one, f.one_cpu / gib, f.one_cpu / limit_cpu, limit_cpu / gib);
  if (peers > 1) {
    {
      EventNode b(runtime);
      OwnFolder dir(parent);
      for (auto& h : holders) {
        if (!events::testing::connect(runtime, b, *h)) return false;
      }
      const double cpu = process_cpu_seconds();
      f.many = scheduled_seconds(runtime, b, dir.path, cid, holders[0]->peer());
      f.many_cpu = process_cpu_seconds() - cpu;
    }
    if (f.many < 0) {
      fmt::print("  {} peers: the download did not finish\n", peers);
      return false;
    }
    fmt::print("  scheduler, {} peers  {:8.0f} MB/s  ({:.2f} s, {:.1f} CPU-s)   {:.2f} of the encrypted stream, "
               "{:.2f} of write and hash, {:.2f}x one peer\n",
               peers, mb / f.many, f.many, f.many_cpu, stream.seconds / f.many, f.ceiling.seconds / f.many,
               f.one / f.many);
  }
  return true;
}

int run(int argc, char** argv) {
  std::uint64_t mib = 1024;
  std::size_t peers = 3;
  std::optional<fs::path> ram = fs::path("/dev/shm");
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--mib") == 0 && has_value) mib = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--peers") == 0 && has_value) peers = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--ram") == 0 && has_value) ram = fs::path(argv[++i]);
    else if (std::strcmp(argv[i], "--no-ram") == 0) ram.reset();
  }
  peers = std::max<std::size_t>(peers, 1);
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  fmt::print("{} MiB, {} peers, load {}\n", mib, peers, load_average());
  const Bytes file = testing::pattern_bytes(mib << 20, 77);
  const double mb = static_cast<double>(file.size()) / 1e6;

  const double tcp = plain_tcp_seconds(file);
  fmt::print("plain TCP copy      {:8.0f} MB/s  ({:.2f} s)\n", mb / tcp, tcp);
  const Took stream = encrypted_stream(file.size());
  if (stream.seconds < 0) {
    fmt::print("encrypted stream: the transfer did not finish\n");
    return 1;
  }
  fmt::print("encrypted stream    {:8.0f} MB/s  ({:.2f} s, {:.1f} CPU-s)   {:.2f} of plain TCP\n", mb / stream.seconds,
             stream.seconds, stream.cpu, tcp / stream.seconds);

  runtime::Runtime runtime(4);
  std::vector<std::unique_ptr<EventNode>> holders;
  std::string cid;
  for (std::size_t i = 0; i < peers; ++i) {
    holders.push_back(std::make_unique<EventNode>(runtime));
    cid = *media::store_media_bytes(holders.back()->data_dir(), file, "video/mp4");
  }

  const fs::path disk_parent = fs::temp_directory_path();
  if (!run_folder(runtime, "on disk", disk_parent, holders, cid, file, stream, peers)) return 1;
  if (ram) {
    std::error_code ec;
    if (!fs::is_directory(*ram, ec)) {
      fmt::print("download folder RAM-backed: {} is no folder, skipped\n", ram->string());
    } else if (!run_folder(runtime, "RAM-backed", *ram, holders, cid, file, stream, peers)) {
      return 1;
    }
  }
  fmt::print("load at the end {}\n", load_average());
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::transfer

int main(int argc, char** argv) {
  // As the application does.
  quorbelle::desktop::transfer::keep_chunk_buffers_in_the_heap();
  return quorbelle::desktop::transfer::run(argc, argv);
}
