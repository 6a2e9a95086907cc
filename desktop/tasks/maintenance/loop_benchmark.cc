// The network loop's responsiveness with the maintenance tasks running beside the
// same node with them off, in one run. Two identical nodes, each with 200 joined
// groups, 10,000 media files and reputation rows in its store, each on a runtime
// of its own, both connected to a third on 127.0.0.1. On one of them every
// maintenance task runs on a clock 60 times faster than real time (a pump every
// 33 ms, a provider record every 33 ms, a reputation pass every second); the
// other runs none. Their loops are probed in turn, every millisecond, with a
// command that needs an answer (the connected-peer list), so both see the same
// load of the machine. Printed: each node's probe round trips (median, 99th
// percentile, maximum), and the slow handlings the loops logged ("[LOOP] slow
// ..." lines, counted in their "[LOOP] alive" figures). The goal is a 99th
// percentile with the tasks at most 1.2x the one without, and no slow handling.
//
// QB_BENCH_SECONDS sets the probing time (default 30), QB_BENCH_SPEEDUP the
// clock's factor, QB_BENCH_TASKS ("reputation,health,...") the tasks to run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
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

double round_trip_ms(runtime::Runtime& runtime, LoopNode& node) {
  const auto t0 = Steady::now();
  const auto peers = runtime.block_on(node.network().get_connected_peers());
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  if (peers.empty()) std::fprintf(stderr, "a node lost its peer\n");
  return ms;
}

// The slow handlings of both loops, from their "[LOOP] alive" lines, and the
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

void print(const char* name, const Figures& f) {
  std::printf("%-10s %7zu probes: p50 %.3f ms, p99 %.3f ms, max %.1f ms\n", name, f.probes, f.p50_ms, f.p99_ms,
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

}  // namespace

int main() {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  const auto length = std::chrono::seconds(std::getenv("QB_BENCH_SECONDS") ? std::atoi(std::getenv("QB_BENCH_SECONDS")) : 30);
  runtime::Runtime on_runtime{4}, off_runtime{4}, peer_runtime{2};
  LoopNode on(on_runtime), off(off_runtime), peer(peer_runtime);
  if (!wait_until([&] { return on.started() && off.started() && peer.started(); })) return 1;
  for (auto* node : {&on, &off}) {
    runtime::Runtime& rt = node == &on ? on_runtime : off_runtime;
    check(rt.block_on(node->network().dial_address_confirmed(peer.tcp_address())), "dial");
    if (!wait_until([&] { return !rt.block_on(node->network().get_connected_peers()).empty(); })) return 1;
    rt.block_on(node->network().kad_add_address(peer.peer(), peer.tcp_address().without_p2p()));
    peer_runtime.block_on(peer.network().kad_add_address(node->peer(), node->tcp_address().without_p2p()));
  }
  std::vector<crypto::PeerId> peers;
  for (int p = 0; p < kPeersPerGroup; ++p) peers.push_back(crypto::PeerId::random());
  fill(*on.store(), on.data_dir(), peers);
  fill(*off.store(), off.data_dir(), peers);
  std::fprintf(stderr, "each node holds %d groups and %d media; tasks at %dx speed, probing for %lld s\n", kGroups,
               kMedia, kSpeedUp, static_cast<long long>(length.count()));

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

  (void)testing::LogCapture::instance().take();
  std::vector<double> with_tasks, without;
  const auto until = Steady::now() + length;
  for (bool first_on = true; Steady::now() < until; first_on = !first_on) {
    // Which node goes first changes every round.
    if (first_on) {
      with_tasks.push_back(round_trip_ms(on_runtime, on));
      without.push_back(round_trip_ms(off_runtime, off));
    } else {
      without.push_back(round_trip_ms(off_runtime, off));
      with_tasks.push_back(round_trip_ms(on_runtime, on));
    }
    std::this_thread::sleep_for(1ms);
  }
  feeding = false;
  feeder.join();
  // The alive line of the last window is written within 10 s.
  std::this_thread::sleep_for(10s);
  const Slow slow = slow_handlings(testing::LogCapture::instance().take());

  std::size_t reputation_passes = 0;
  for (const auto& e : app->events()) reputation_passes += e.name == "reputation-updated" ? 1 : 0;
  const std::size_t measured = health->with([](auto& m) { return m.size(); });
  const Figures f_on = figures(with_tasks), f_off = figures(without);
  print("tasks off", f_off);
  print("tasks on", f_on);
  std::printf("with the tasks: %zu reputation passes, %zu media in the health map, %zu page events\n",
              reputation_passes, measured, app->events().size());
  std::printf("slow handlings in the two loops: %ld%s\n", slow.count,
              slow.count ? fmt::format(" (longest {} ms, {})", slow.longest_ms, slow.label).c_str() : "");
  std::printf("loop p99 with the maintenance tasks beside without: %.2fx (goal <= 1.2x, and no slow handling)\n",
              f_on.p99_ms / f_off.p99_ms);
  on.stop();
  off.stop();
  peer.stop();
  return 0;
}
