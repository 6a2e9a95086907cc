#pragma once
// The bootstrap scan: every 30 minutes (first after 30 s), while Vezuz is on, it
// hands every content id that the stored messages reference and that is not yet
// held as a fragment to the ingest worker, with the message's sender as the hint.
// It only enqueues; the worker decides by shard and cool-down.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/lethe/config.h"
#include "core/lethe/ingest.h"
#include "core/runtime/channel.h"
#include "core/runtime/clock.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::lethe {

inline constexpr std::string_view kBootstrapLogTarget = "quorbelle::lethe::bootstrap";
inline constexpr std::chrono::seconds kBootstrapFirstDelay{30};
inline constexpr std::chrono::seconds kBootstrapPeriod{1800};

struct BootstrapContext {
  std::shared_ptr<store::Store> store;
  LetheConfigSource config;
  runtime::Sender<IngestItem> scan;
  runtime::Clock* clock = &runtime::system_clock();
};

struct BootstrapCounts {
  std::uint64_t total = 0, enqueued = 0, already_stored = 0;
};

// One round; nothing (and no store query) while Vezuz is off.
runtime::Task<BootstrapCounts> run_lethe_bootstrap_round(const BootstrapContext& ctx);

// The task: 30 s, a round, then 1800 s after each round, for ever.
runtime::Task<void> lethe_bootstrap_scan(BootstrapContext ctx);

}  // namespace quorbelle::lethe
