// Soak of one node: the interop driver p2p_probe, run as a child process so that
// its resident memory is its own. Against it, from this process over loopback:
//   1. 500 connections churned, five rounds of 100 fresh identities at once, each
//      connection identified and carrying one echoed stream;
//   2. 2,000 streams on one connection, in waves of 250 at once;
//   3. a peer that stops reading (its whole event loop halts) while the probe
//      writes to it on 64 streams, and which the probe then closes.
// The probe's RSS is printed before, after each phase, at its high-water mark and
// after; the goal is that it comes back within 10% of the baseline.
// Built with the tree, never run by CI: p2p_soak_benchmark [--probe PATH].
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "p2p/identify/identify.h"
#include "p2p/swarm/echo_behaviour.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/loopback_testing.h"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using quorbelle::io::Task;
using namespace std::chrono_literals;

constexpr const char* kEcho = "/x/echo/1";
constexpr int kChurnRounds = 5;
constexpr int kChurnPerRound = 100;
constexpr int kDialsAtOnce = 8;  // the probe's pending inbound slots per address
constexpr int kStreamWaves = 8;
constexpr int kStreamsPerWave = 250;
constexpr std::size_t kStreamBytes = 16 * 1024;
// Streams the probe writes to the peer that stops reading: enough windows for
// more than the socket buffers of a loopback connection hold, so that the probe's
// writes, its go-away too, find no room.
constexpr int kStalledStreams = 64;
constexpr auto kStepLimit = 60s;

// The probe as a child: JSON lines in, JSON lines out (read by a thread of its own
// so that events never back up into the probe).
class Probe {
 public:
  explicit Probe(const std::string& path) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }

  ~Probe() {
    if (in_) {
      send({{"cmd", "quit"}});
      std::fclose(in_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  void send(const json& command) {
    std::fputs((command.dump() + "\n").c_str(), in_);
    std::fflush(in_);
  }

  // Takes the first event named `name` for which `match` holds, waiting up to
  // `limit`; null when none came. Other events stay where they are.
  template <class Match>
  json take_if(const std::string& name, Match match, std::chrono::milliseconds limit = kStepLimit) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->value("event", "") == name && match(*it)) {
          json found = std::move(*it);
          events_.erase(it);
          return found;
        }
      }
      if (ended_ || arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
    }
  }
  json take(const std::string& name, std::chrono::milliseconds limit = kStepLimit) {
    return take_if(name, [](const json&) { return true; }, limit);
  }

  json stats() {
    send({{"cmd", "swarm_stats"}});
    return take("swarm_stats");
  }

  // Polls until the probe holds no connection; false past the limit.
  bool wait_no_connections(std::chrono::milliseconds limit = kStepLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = stats();
      if (s.is_null()) return false;
      if (s.value("connections", -1) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
  long status_kib(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
      if (key == field + ":") {
        in >> value;
        return value;
      }
      std::string rest;
      std::getline(in, rest);
    }
    return -1;
  }
  long rss() const { return status_kib("VmRSS"); }

  // Resident KiB by kind of mapping: "[heap]", "[stack]", "anonymous" (other
  // threads' arenas, thread stacks, large blocks) and "files".
  std::map<std::string, long> rss_by_mapping() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps");
    std::map<std::string, long> out;
    std::string line, kind;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
          line.find(':') > line.find(' ')) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, name;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, name);
        kind = name.empty() ? "anonymous" : name[0] == '[' ? name : "files";
      } else if (line.rfind("Rss:", 0) == 0) {
        out[kind] += std::stol(line.substr(4));
      }
    }
    return out;
  }

  // The probe's heap in KiB: {allocated, held free by the allocator}.
  std::pair<long, long> heap(bool trim) {
    send({{"cmd", "memory"}, {"trim", trim}});
    auto m = take("memory");
    if (m.is_null()) return {-1, -1};
    return {m.value("heap_in_use", 0L) / 1024, m.value("heap_free", 0L) / 1024};
  }

  // The probe's events keep coming while this process waits; the owner of a
  // benchmark drops the ones it does not ask for now and then.
  void forget(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(events_, [&](const json& e) { return e.value("event", "") == name; });
  }

 private:
  void read_lines(int fd) {
    FILE* out = ::fdopen(fd, "r");
    std::vector<char> line(1 << 20);
    while (out && std::fgets(line.data(), static_cast<int>(line.size()), out)) {
      auto event = json::parse(line.data(), nullptr, false);
      if (event.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      arrived_.notify_all();
    }
    if (out) std::fclose(out);
    std::lock_guard lock(mutex_);
    ended_ = true;
    arrived_.notify_all();
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<json> events_;
  bool ended_ = false;
};

// One io_context on a thread of its own: the far side of the probe's connections.
struct Loop : p2p::tcp::testing::ThreadLoop {
  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future);
  }
  template <class F>
  auto call(F f) {
    std::promise<decltype(f())> done;
    asio::post(io, [&] { done.set_value(f()); });
    return done.get_future().get();
  }
};

std::shared_ptr<p2p::Swarm> make_client(Loop& loop, bool identify) {
  return loop.call([&] {
    auto identity = p2p::Ed25519KeyPair::generate();
    auto swarm = *p2p::build_tcp_swarm(loop.io.get_executor(), identity, p2p::TcpSwarmOptions{});
    if (identify) {
      swarm->add_behaviour(std::make_shared<p2p::identify::Behaviour>(
          p2p::identify::Config{p2p::PublicKey(identity.public_key())}));
    }
    return swarm;
  });
}

// Takes the owner's events for the swarm's life, so that no connection of it
// waits for room in its event buffer.
Task<void> drain(std::shared_ptr<p2p::Swarm> swarm) {
  for (;;) (void)co_await swarm->next_event();
}

Task<bool> connect(std::shared_ptr<p2p::Swarm> swarm, p2p::Multiaddr to) {
  if (!swarm->dial(p2p::DialOpts::address(to))) co_return false;
  for (;;) {
    auto event = co_await swarm->next_event();
    if (std::holds_alternative<p2p::OutgoingConnectionError>(event)) co_return false;
    if (std::holds_alternative<p2p::ConnectionEstablished>(event)) break;
  }
  swarm->spawn(drain(swarm));
  co_return true;
}

Task<bool> echo_once(std::shared_ptr<p2p::Swarm> swarm, p2p::PeerId to, std::size_t bytes) {
  std::vector<std::string> protocols{kEcho};
  auto negotiated = co_await swarm->open_stream(to, std::move(protocols));
  if (!negotiated) co_return false;
  auto data = std::make_shared<const quorbelle::Bytes>(bytes, std::uint8_t{0x5a});
  auto echoed = co_await p2p::send_and_collect(std::move(negotiated->stream), data, bytes);
  co_return echoed && *echoed == *data;
}

Task<bool> connect_and_echo(std::shared_ptr<p2p::Swarm> swarm, p2p::Multiaddr to, p2p::PeerId peer) {
  bool connected = co_await connect(swarm, std::move(to));
  if (!connected) co_return false;
  co_return co_await echo_once(swarm, std::move(peer), 4096);
}

// Waits for every future within the step limit; counts the ones that failed.
int failures(std::vector<std::future<bool>>& futures) {
  int failed = 0;
  auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  for (auto& f : futures) {
    if (f.wait_until(deadline) != std::future_status::ready || !f.get()) ++failed;
  }
  futures.clear();
  return failed;
}

void shut_down(Loop& loop, std::vector<std::shared_ptr<p2p::Swarm>>& swarms) {
  loop.call([&] {
    for (auto& s : swarms) s->shutdown();
    swarms.clear();
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string probe_path = QB_PROBE_PATH;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--probe") probe_path = argv[++i];
  }
  ::setenv("VIVUZUROZU_ALLOW_LOOPBACK", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);

  Probe probe(probe_path);
  auto id = probe.take("peer_id", 10s);
  if (id.is_null()) {
    std::fprintf(stderr, "soak: %s did not start\n", probe_path.c_str());
    return 1;
  }
  auto probe_peer = *p2p::PeerId::from_text(id["peer"].get<std::string>());
  probe.send({{"cmd", "echo_serve"}, {"protocol", kEcho}});
  probe.send({{"cmd", "listen"}, {"addr", "/ip4/127.0.0.1/tcp/0"}});
  auto listening = probe.take("listening", 10s);
  if (listening.is_null()) return std::fprintf(stderr, "soak: probe did not listen\n"), 1;
  auto probe_addr = *p2p::Multiaddr::from_string(listening["addr"].get<std::string>());

  Loop clients;
  int connection_failures = 0, stream_failures = 0;
  std::vector<std::shared_ptr<p2p::Swarm>> swarms;

  // Warm-up, so that the baseline holds what any first connection sets up once.
  swarms.push_back(make_client(clients, true));
  std::vector<std::future<bool>> pending;
  pending.push_back(clients.start(connect_and_echo(swarms.back(), probe_addr, probe_peer)));
  connection_failures += failures(pending);
  shut_down(clients, swarms);
  bool idle = probe.wait_no_connections();
  std::this_thread::sleep_for(1s);
  long baseline = probe.rss();
  auto baseline_maps = probe.rss_by_mapping();
  auto baseline_heap = probe.heap(false);

  // 1. Churn.
  auto churn_start = std::chrono::steady_clock::now();
  long churn_top = 0;
  std::vector<long> after_rounds;
  for (int round = 0; round < kChurnRounds; ++round) {
    for (int i = 0; i < kChurnPerRound; ++i) swarms.push_back(make_client(clients, true));
    for (int i = 0; i < kChurnPerRound; i += kDialsAtOnce) {
      for (int j = i; j < std::min(i + kDialsAtOnce, kChurnPerRound); ++j) {
        pending.push_back(clients.start(connect_and_echo(swarms[j], probe_addr, probe_peer)));
      }
      connection_failures += failures(pending);
    }
    churn_top = std::max(churn_top, probe.rss());
    shut_down(clients, swarms);
    idle = probe.wait_no_connections() && idle;
    probe.forget("connected");
    probe.forget("disconnected");
    probe.forget("identified");
    after_rounds.push_back(probe.rss());
  }
  double churn_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - churn_start).count();
  long after_churn = probe.rss();

  // 2. Streams on one connection.
  auto streams_start = std::chrono::steady_clock::now();
  long streams_top = 0;
  swarms.push_back(make_client(clients, false));
  pending.push_back(clients.start(connect(swarms.back(), probe_addr)));
  connection_failures += failures(pending);
  for (int wave = 0; wave < kStreamWaves; ++wave) {
    for (int i = 0; i < kStreamsPerWave; ++i) {
      pending.push_back(clients.start(echo_once(swarms.back(), probe_peer, kStreamBytes)));
    }
    streams_top = std::max(streams_top, probe.rss());
    stream_failures += failures(pending);
  }
  double streams_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - streams_start).count();
  shut_down(clients, swarms);
  idle = probe.wait_no_connections() && idle;
  long after_streams = probe.rss();

  // 3. A peer that stops reading while the probe sends to it, then is closed.
  long stalled = -1;
  double close_seconds = -1;
  {
    Loop stalling;
    auto peer = make_client(stalling, false);
    auto echo = std::make_shared<p2p::EchoBehaviour>(std::vector<std::string>{kEcho});
    stalling.call([&] { return peer->add_behaviour(echo), 0; });
    auto connected = stalling.start(connect(peer, probe_addr));
    if (connected.wait_for(kStepLimit) != std::future_status::ready || !connected.get()) ++connection_failures;
    auto peer_text = peer->local_peer_id().to_string();
    for (int i = 0; i < kStalledStreams; ++i) {
      probe.send({{"cmd", "stream_send"}, {"peer", peer_text}, {"protocol", kEcho}, {"bytes", 16u << 20}});
    }
    for (int i = 0; i < 600 && stalling.call([&] { return echo->streams_served(); }) < kStalledStreams; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    std::promise<void> release;
    asio::post(stalling.io, [wait = release.get_future().share()] { wait.wait(); });
    std::this_thread::sleep_for(3s);
    stalled = probe.rss();
    auto close_start = std::chrono::steady_clock::now();
    probe.send({{"cmd", "close"}, {"peer", peer_text}});
    auto closed = probe.take_if("disconnected", [&](const json& e) { return e.value("peer", "") == peer_text; });
    if (!closed.is_null()) {
      close_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - close_start).count();
    }
    release.set_value();
    stalling.call([&] {
      peer->shutdown();
      peer.reset();
      return 0;
    });
  }
  idle = probe.wait_no_connections() && idle;
  std::this_thread::sleep_for(2s);
  long after = probe.rss();
  auto after_maps = probe.rss_by_mapping();
  long peak = probe.status_kib("VmHWM");
  auto after_heap = probe.heap(false);
  probe.heap(true);
  long after_trim = probe.rss();
  auto final_stats = probe.stats();

  std::printf("p2p_probe resident memory, KiB:\n");
  std::printf("  baseline (after one warm-up connection)       %8ld\n", baseline);
  std::printf("  highest sample, %d x %d connections          %8ld\n", kChurnRounds, kChurnPerRound, churn_top);
  std::printf("  after the churn                               %8ld   (%.1f s; after each round:", after_churn,
              churn_seconds);
  for (long r : after_rounds) std::printf(" %ld", r);
  std::printf(")\n");
  std::printf("  highest sample, %d streams on one connection %8ld\n", kStreamWaves * kStreamsPerWave, streams_top);
  std::printf("  after the streams                             %8ld   (%.1f s)\n", after_streams, streams_seconds);
  std::printf("  while a peer stopped reading                  %8ld\n", stalled);
  std::printf("  peak (high-water mark)                        %8ld\n", peak);
  std::printf("  after                                         %8ld\n", after);
  if (baseline > 0) {
    std::printf("after / baseline                                %8.3f   (goal <= 1.10)\n",
                static_cast<double>(after) / static_cast<double>(baseline));
  }
  std::printf("  after, once the allocator gave its free memory back (malloc_trim) %ld\n", after_trim);
  if (baseline > 0) {
    std::printf("after trim / baseline                           %8.3f\n",
                static_cast<double>(after_trim) / static_cast<double>(baseline));
  }
  std::printf("resident by mapping, KiB, baseline -> after:");
  for (const auto& [kind, kib] : after_maps) {
    std::printf(" %s %ld -> %ld;", kind.c_str(), baseline_maps.count(kind) ? baseline_maps[kind] : 0L, kib);
  }
  std::printf("\n");
  std::printf("heap allocated, KiB: baseline %ld, after %ld; held free by the allocator: baseline %ld, after %ld\n",
              baseline_heap.first, after_heap.first, baseline_heap.second, after_heap.second);
  std::printf("closing the peer that stopped reading took      %8.1f s (close limit 10 s)\n", close_seconds);
  std::printf("failed connections %d, failed streams %d, probe idle between phases: %s\n", connection_failures,
              stream_failures, idle ? "yes" : "no");
  std::printf("probe swarm_stats at the end: %s\n", final_stats.dump().c_str());
  return connection_failures == 0 && stream_failures == 0 && idle && close_seconds >= 0 ? 0 : 1;
}
