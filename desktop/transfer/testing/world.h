#pragma once
// The download tests' world: a single-threaded loop on a manual clock, a fake
// swarm, a real store and data folder in a temporary directory, and a recording
// application handle. drive() runs the loop and moves the clock forward only
// when nothing is ready and no work of the loop's tasks is out on the blocking
// pool, so timers fire in order, however long the pool takes, and nothing sleeps
// for real but the wait for that work.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/transfer/activation.h"
#include "desktop/transfer/testing/fake_swarm.h"

namespace quorbelle::desktop::transfer::testing {

using namespace std::chrono_literals;

struct World {
  World() : swarm(std::make_shared<FakeSwarm>(clock)) {
    auto opened = store::Store::open(dir.path() / "db");
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }
  // Work still out on the pool writes into the folder that goes with the world.
  ~World() {
    while (loop.blocking_calls() > 0) std::this_thread::sleep_for(50us);
  }

  ActivationContext context() {
    return ActivationContext{.network = swarm,
                             .data_dir = dir.path(),
                             .app = app,
                             .lethe_registry = nullptr,
                             .attestations = attestations,
                             .own_peer = own,
                             .clock = &clock,
                             .max_total_size = media::kMaxMediaSize,
                             .dht_permits = std::make_shared<runtime::Semaphore>(kDhtLookupPermits),
                             .free_space = free_space};
  }

  // Runs the loop until `done` holds, moving the clock by `step` whenever
  // nothing is ready; false after `limit` of clock time.
  bool drive(const std::function<bool()>& done, runtime::Duration limit = std::chrono::minutes(30),
             runtime::Duration step = 5ms) {
    const auto give_up = clock.now() + limit;
    while (!done()) {
      if (loop.poll() > 0) continue;
      // Work on the blocking pool comes back as a post to the loop.
      if (loop.blocking_calls() > 0) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      if (clock.now() >= give_up) return false;
      clock.advance(step);
    }
    return true;
  }

  template <class T>
  T run(runtime::Task<T> task, runtime::Duration limit = std::chrono::minutes(30)) {
    auto out = state::testing::start(loop, std::move(task));
    const bool finished = drive([&] { return out->has_value(); }, limit);
    if (!finished) throw std::runtime_error("task did not finish in time");
    return std::move(**out);
  }

  std::vector<nlohmann::json> events(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : app->events()) {
      if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
    }
    return out;
  }

  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  quorbelle::testing::TempDir dir;
  std::shared_ptr<FakeSwarm> swarm;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::testing::RecordingAppHandle> app = std::make_shared<state::testing::RecordingAppHandle>();
  std::shared_ptr<state::Locked<AttestationMap>> attestations = std::make_shared<state::Locked<AttestationMap>>();
  PeerId own = PeerId::random();
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};

}  // namespace quorbelle::desktop::transfer::testing
