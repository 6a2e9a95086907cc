// The network loop's responsiveness with the maintenance tasks running beside the
// same node with them off, in one run. Two identical nodes, each with 200 joined
// groups, 10,000 media files and reputation rows in its store, each on a runtime
// of its own and each connected to two peers of its own on 127.0.0.1 (mDNS off,
// so the two never meet and the tasks' traffic reaches only the first one's
// peers, never the node it is compared with).
// On one of them every maintenance task runs on a clock 60 times faster than real
// time (a pump every 33 ms, a provider record every 33 ms, a batch of ten health
// lookups every 8 ms, a reputation pass every second); the other runs none. Their
// loops are probed in turn, every millisecond, with a command that needs an
// answer (the connected-peer list), so both see the same load of the machine;
// the first two seconds, before the tasks start, are a warm-up and not counted.
// The process logs as the application does (its filter: QUORBELLE_LOG or the
// default), so the loops pay for the lines the application would write.
//
// Two figures, each with the tasks beside without:
// - the loops' pass times: how long each handling of a command or node event
//   took, from the statistics behind the loops' "[LOOP] alive" lines, over the
//   probing time;
// - the probes' round trips, which add to a pass the wait for the loop to come
//   round to the probe: on a node whose DHT queries keep its strand busy, the
//   probe waits behind their handlers.
//
// A third target, probed in the same rounds, is the probe method's own floor: the
// same command through the same handle to a loop on a runtime of its own that
// only answers it. What the node without tasks adds to that floor is its loop;
// what the floor itself shows is thread hand-over and the machine's load.
//
// Printed: each target's probe round trips (median, 99th percentile, maximum),
// both loops' pass times (the same), the slow handlings the loops logged
// ("[LOOP] slow ..." lines, counted in their "[LOOP] alive" figures) and the
// ratios. The goal is a 99th percentile of the pass time with the tasks at most
// 1.2x the one without, and no slow handling.
//
// QB_BENCH_SECONDS sets the probing time (default 30), QB_BENCH_SPEEDUP the
// clock's factor, QB_BENCH_TASKS ("reputation,health,...") the tasks to run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/log/log.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/network/testing/loop_fixture.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/maintenance/announcements.h"
#include "desktop/tasks/maintenance/auto_subscribe.h"
#include "desktop/tasks/maintenance/dht_republish.h"
#include "desktop/tasks/maintenance/media_health.h"
#include "desktop/tasks/maintenance/pumps.h"
#include "desktop/tasks/maintenance/reputation_upkeep.h"
#include "p2p/tcp/dial_filter.h"

namespace {

using namespace quorbelle;
using namespace std::chrono_literals;
using network::testing::LoopNode;
using network::testing::wait_until;
using Steady = std::chrono::steady_clock;

constexpr int kGroups = 200;
constexpr int kMedia = 10'000;
constexpr int kPeersPerGroup = 20;
// QB_BENCH_SPEEDUP overrides it.
const int kSpeedUp = std::getenv("QB_BENCH_SPEEDUP") ? std::max(1, std::atoi(std::getenv("QB_BENCH_SPEEDUP"))) : 60;

// QB_BENCH_TASKS ("reputation,health,...") runs only the tasks named, to find
// which one costs what.
bool wanted(const char* name) {
  const char* only = std::getenv("QB_BENCH_TASKS");
  return only == nullptr || std::string_view(only).find(name) != std::string_view::npos;
}

// Time that runs kSpeedUp times faster than the steady clock: the tasks' waits
// shrink by that much and nothing else about them changes.
class FastClock final : public runtime::Clock {
 public:
  runtime::TimePoint now() const override { return origin_ + (Steady::now() - origin_) * kSpeedUp; }
  runtime::Task<Status> sleep_until(runtime::TimePoint deadline) override {
    const runtime::Duration left = deadline - now();
    if (left <= runtime::Duration::zero()) co_return Status{};
    Status slept = co_await runtime::sleep(left / kSpeedUp);
    co_return slept;
  }

 private:
  runtime::TimePoint origin_ = Steady::now();
};

void check(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "setup failed (%s): %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t probes = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size()};
}

// One probe: the connected-peer list through the node's handle, from this thread.
double round_trip_ms(runtime::Runtime& runtime, const desktop::state::NetworkHandle& network, bool expect_peers) {
  const auto t0 = Steady::now();
  const auto peers = runtime.block_on(network.get_connected_peers());
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  if (expect_peers && peers.empty()) std::fprintf(stderr, "a node lost its peer\n");
  return ms;
}

// The process log as the application's (its filter, QUORBELLE_LOG or the
// default), keeping only the loops' own statistics lines and counting the rest.
class LoopLines final : public log::LineSink {
 public:
  void write(std::string_view line) override {
    std::lock_guard guard(lock_);
    ++count_;
    if (line.find("[LOOP] alive: ") != std::string_view::npos || line.find("[LOOP] slow ") != std::string_view::npos) {
      kept_.emplace_back(line);
    }
  }
  void flush() override {}
  std::vector<std::string> take(std::size_t& count) {
    log::flush();
    std::lock_guard guard(lock_);
    count = std::exchange(count_, 0);
    return std::exchange(kept_, {});
  }

 private:
  std::mutex lock_;
  std::size_t count_ = 0;
  std::vector<std::string> kept_;
};

LoopLines& install_log() {
  auto owned = std::make_unique<LoopLines>();
  LoopLines& lines = *owned;
  check(log::install(std::make_unique<log::Logger>(log::Filter::from_env_value(std::getenv(log::kFilterEnvVar)), std::move(owned),
                                                   1'000'000)),
        "logger");
  return lines;
}

// The slow handlings of the loops, from their "[LOOP] alive" lines, and the
// longest with its label.
struct Slow {
  long count = 0;
  long longest_ms = 0;
  std::string label;
};

Slow slow_handlings(const std::vector<std::string>& lines) {
  Slow out;
  for (const std::string& line : lines) {
    const auto at = line.find("[LOOP] alive: ");
    if (at == std::string::npos) continue;
    long events = 0, slow = 0, max = 0;
    char label[128] = {};
    if (std::sscanf(line.c_str() + at, "[LOOP] alive: %ld eventos, %ld lentos, max %ldms (%127[^)])", &events, &slow,
                    &max, label) < 3) {
      continue;
    }
    out.count += slow;
    if (max > out.longest_ms) {
      out.longest_ms = max;
      out.label = label;
    }
  }
  return out;
}

// A loop's pass times so far, read on its strand.
network::PassTimes pass_times(LoopNode& node) {
  return network::testing::on_strand(node.strand(), [&] { return node.loop().stats().pass_times(); });
}

void print_passes(const char* name, const network::PassTimes& t) {
  const auto us = [&](double q) { return std::chrono::duration<double, std::micro>(t.percentile(q)).count(); };
  std::printf("%-12s %7llu passes: p50 %.1f us, p99 %.1f us, max %.1f us\n", name,
              static_cast<unsigned long long>(t.count()), us(0.5), us(0.99), us(1.0));
}

void print(const char* name, const Figures& f) {
  std::printf("%-12s %7zu probes: p50 %.3f ms, p99 %.3f ms, max %.1f ms\n", name, f.probes, f.p50_ms, f.p99_ms,
              f.max_ms);
}

void fill(store::Store& store, const std::filesystem::path& data_dir, const std::vector<crypto::PeerId>& peers) {
  std::vector<std::string> groups;
  for (int g = 0; g < kGroups; ++g) {
    wire::Group group;
    group.id = fmt::format("{:064x}", 0x9100000 + g);
    group.name = fmt::format("Grupo {}", g);
    group.created_at = 1'700'000'000;
    check(store.groups().save_group(group), "group");
    groups.push_back(group.id);
  }
  for (const auto& g : groups) {
    for (const auto& p : peers) check(store.reputation().ensure_reputation_row(g, p.to_base58()), "reputation");
  }
  std::filesystem::create_directories(data_dir / "media");
  std::vector<wire::ChatMessage> messages;
  for (int i = 0; i < kMedia; ++i) {
    wire::ChatMessage m;
    m.id = fmt::format("m-{:06d}", i);
    m.group_id = groups[static_cast<std::size_t>(i % kGroups)];
    m.sender_peer_id = peers[static_cast<std::size_t>(i % kPeersPerGroup)].to_bytes();
    m.timestamp = 1'700'000'000 + i;
    m.media_cid = fmt::format("{:064x}", 0x5500000 + i);
    std::ofstream(data_dir / "media" / m.media_cid) << "bytes of " << i;
    messages.push_back(std::move(m));
  }
  check(store.messages().insert_messages(messages), "messages");
}

// The probe floor's loop: answers every connected-peer question at once and
// nothing else.
runtime::Task<void> answer_only(desktop::state::CommandReceiver commands) {
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) co_return;
    if (auto* ask = std::get_if<desktop::state::NetworkCommand::GetConnectedPeers>(&command->kind)) {
      (void)ask->reply.send({});
    }
  }
}

void connect(runtime::Runtime& rt, LoopNode& node, runtime::Runtime& peer_rt, LoopNode& peer) {
  check(rt.block_on(node.network().dial_address_confirmed(peer.tcp_address())), "dial");
  const auto connected = [&] {
    const auto peers = rt.block_on(node.network().get_connected_peers());
    return std::find(peers.begin(), peers.end(), peer.peer()) != peers.end();
  };
  if (!wait_until(connected)) {
    check(Status(Error(ErrorCode::kUnavailable, "no connection")), "connect");
  }
  rt.block_on(node.network().kad_add_address(peer.peer(), peer.tcp_address().without_p2p()));
  peer_rt.block_on(peer.network().kad_add_address(node.peer(), node.tcp_address().without_p2p()));
}

// The machine's load averages (1, 5 and 15 minutes), printed beside the figures
// since the probes measure the machine as much as the loops.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

}  // namespace

int main() {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  LoopLines& log_lines = install_log();
  const auto length = std::chrono::seconds(std::getenv("QB_BENCH_SECONDS") ? std::atoi(std::getenv("QB_BENCH_SECONDS")) : 30);
  runtime::Runtime on_runtime{4}, off_runtime{4}, on_peers_runtime{2}, off_peers_runtime{2}, floor_runtime{4};
  // mDNS off: the nodes meet only the peers they dial.
  const network::testing::LoopNodeOptions quiet{.mdns_port = 0};
  LoopNode on(on_runtime, quiet), off(off_runtime, quiet);
  LoopNode on_peer1(on_peers_runtime, quiet), on_peer2(on_peers_runtime, quiet);
  LoopNode off_peer1(off_peers_runtime, quiet), off_peer2(off_peers_runtime, quiet);
  for (LoopNode* node : {&on, &off, &on_peer1, &on_peer2, &off_peer1, &off_peer2}) {
    if (!wait_until([&] { return node->started(); })) return 1;
  }
  // Each measured node with two peers of its own that know each other, so that a
  // DHT query asks two peers, as it would among more.
  connect(on_runtime, on, on_peers_runtime, on_peer1);
  connect(on_runtime, on, on_peers_runtime, on_peer2);
  connect(on_peers_runtime, on_peer1, on_peers_runtime, on_peer2);
  connect(off_runtime, off, off_peers_runtime, off_peer1);
  connect(off_runtime, off, off_peers_runtime, off_peer2);
  connect(off_peers_runtime, off_peer1, off_peers_runtime, off_peer2);

  auto [floor_tx, floor_rx] = desktop::state::command_channel();
  auto [floor_downloads, unused_downloads] = runtime::unbounded_channel<desktop::state::DownloadRequest>();
  auto [floor_hints, unused_hints] = runtime::unbounded_channel<desktop::state::SeekHint>();
  const auto floor =
      desktop::state::NetworkHandle::create(floor_tx, floor_downloads, floor_hints, runtime::system_clock());
  runtime::spawn(floor_runtime.executor(), answer_only(std::move(floor_rx)));

  std::vector<crypto::PeerId> peers;
  for (int p = 0; p < kPeersPerGroup; ++p) peers.push_back(crypto::PeerId::random());
  fill(*on.store(), on.data_dir(), peers);
  fill(*off.store(), off.data_dir(), peers);
  std::fprintf(stderr, "each node holds %d groups and %d media; tasks at %dx speed, probing for %lld s\n", kGroups,
               kMedia, kSpeedUp, static_cast<long long>(length.count()));

  // Three probes a round, one to each target, the first one changing every round.
  std::vector<double> with_tasks, without, method;
  auto round = [&](int first) {
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0: with_tasks.push_back(round_trip_ms(on_runtime, on.network(), true)); break;
        case 1: without.push_back(round_trip_ms(off_runtime, off.network(), true)); break;
        default: method.push_back(round_trip_ms(floor_runtime, floor, false)); break;
      }
    }
    std::this_thread::sleep_for(1ms);
  };
  // Warm-up: connections, caches and the runtimes' threads settle before anything
  // is counted.
  for (auto warm = Steady::now() + 2s; Steady::now() < warm;) round(0);
  with_tasks.clear();
  without.clear();
  method.clear();

  // Outlives the runtimes: the tasks still sleep on it when the run ends.
  static FastClock fast;
  const desktop::tasks::TaskTime time{.clock = &fast};
  auto app = std::make_shared<desktop::state::testing::RecordingAppHandle>();
  auto status = std::make_shared<desktop::state::Locked<ui::NetworkStatus>>();
  auto counts = std::make_shared<desktop::tasks::MemberCounts>();
  auto users = std::make_shared<desktop::state::Locked<desktop::state::StringSet>>();
  auto users_changed = std::make_shared<std::atomic<bool>>(false);
  auto batch = std::make_shared<desktop::tasks::AttestationBatch>();
  auto health = std::make_shared<desktop::tasks::HealthMap>();
  const auto ex = on_runtime.executor();
  LoopNode& a = on;
  using namespace desktop::tasks;
  if (wanted("autonat")) runtime::spawn(ex, run_autonat_verdict(app, status, time));
  if (wanted("republish")) runtime::spawn(ex, run_dht_republish(a.store(), a.network(), time));
  if (wanted("provide")) runtime::spawn(ex, run_media_provider_announce(a.store(), a.network(), a.data_dir(), time));
  if (wanted("membership")) runtime::spawn(ex, run_membership_announce(a.store(), a.network(), time));
  if (wanted("reannounce")) {
    runtime::spawn(ex, run_directory_reannounce(a.store(), a.network(), a.peer().to_bytes(), time));
  }
  if (wanted("counts")) runtime::spawn(ex, run_member_count_refresh(a.store(), a.network(), app, counts, time));
  if (wanted("reputation")) runtime::spawn(ex, run_reputation_maintenance(a.store(), app, time));
  if (wanted("health")) {
    runtime::spawn(ex, run_media_health_check(MediaHealthInputs{.network = a.network(),
                                                                .store = a.store(),
                                                                .app = app,
                                                                .nerve_peers = a.network().nerve_peer_ids,
                                                                .health = health,
                                                                .local_peer = a.peer()},
                                              time));
  }
  if (wanted("pumps")) {
    runtime::spawn(ex, run_peers_pump(app, users, users_changed, time));
    runtime::spawn(ex, run_attestations_pump(app, batch, time));
  }
  // Something for the pumps to carry.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding; ++i) {
      users->with([&](auto& s) { s.insert(fmt::format("peer-{}", i % 50)); });
      users_changed->store(true);
      batch->with([&](auto& m) { ++m[fmt::format("{:064x}", i % 100)]; });
      std::this_thread::sleep_for(5ms);
    }
  });

  std::size_t lines_logged = 0;
  (void)log_lines.take(lines_logged);
  const network::PassTimes on_before = pass_times(on), off_before = pass_times(off);
  const std::string load_before = load_average();
  const auto until = Steady::now() + length;
  for (int first = 0; Steady::now() < until; first = (first + 1) % 3) round(first);
  const std::string load_after = load_average();
  const network::PassTimes on_passes = pass_times(on).since(on_before), off_passes = pass_times(off).since(off_before);
  feeding = false;
  feeder.join();
  // The alive line of the last window is written within 10 s.
  std::this_thread::sleep_for(10s);
  const Slow slow = slow_handlings(log_lines.take(lines_logged));

  std::size_t reputation_passes = 0;
  for (const auto& e : app->events()) reputation_passes += e.name == "reputation-updated" ? 1 : 0;
  const std::size_t measured = health->with([](auto& m) { return m.size(); });
  const Figures f_on = figures(with_tasks), f_off = figures(without), f_method = figures(method);
  std::printf("load average %s at the start of the probing, %s at its end\n", load_before.c_str(),
              load_after.c_str());
  print("probe floor", f_method);
  print("tasks off", f_off);
  print("tasks on", f_on);
  print_passes("passes off", off_passes);
  print_passes("passes on", on_passes);
  std::printf("with the tasks: %zu reputation passes, %zu media in the health map, %zu page events, %zu log lines\n",
              reputation_passes, measured, app->events().size(), lines_logged);
  std::printf("slow handlings in the loops: %ld%s\n", slow.count,
              slow.count ? fmt::format(" (longest {} ms, {})", slow.longest_ms, slow.label).c_str() : "");
  const auto ratio = [](const network::PassTimes& on_times, const network::PassTimes& off_times, double q) {
    return std::chrono::duration<double>(on_times.percentile(q)) / std::chrono::duration<double>(off_times.percentile(q));
  };
  std::printf("probe round trip with the maintenance tasks beside without: p50 %.2fx, p99 %.2fx\n",
              f_on.p50_ms / f_off.p50_ms, f_on.p99_ms / f_off.p99_ms);
  std::printf("loop pass time p50 with the maintenance tasks beside without: %.2fx\n", ratio(on_passes, off_passes, 0.5));
  std::printf("loop pass time p99 with the maintenance tasks beside without: %.2fx (goal <= 1.2x, and no slow handling)\n",
              ratio(on_passes, off_passes, 0.99));
  on.stop();
  off.stop();
  for (LoopNode* node : {&on_peer1, &on_peer2, &off_peer1, &off_peer2}) node->stop();
  return 0;
}
