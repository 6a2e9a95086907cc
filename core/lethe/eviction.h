#pragma once
// The eviction pass: once a minute it keeps the node's holding inside its shards
// and, when a capacity is set, deletes the least recently served fragments once
// the total grows more than 5 % past it, down to the capacity itself.
//
// A row means a file: both steps delete the rows first and then the files of the
// rows deleted, so a crash between the two leaves files without rows, never a row
// without its file; the sweep frees such files once they are older than any ingest
// could still be writing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/lethe/config.h"
#include "core/runtime/clock.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::lethe {

inline constexpr std::string_view kEvictionLogTarget = "quorbelle::lethe::eviction";
inline constexpr std::chrono::seconds kEvictionPeriod{60};
// Files without a row younger than this may still be an ingest's (its longest
// time limit); older ones are orphans.
inline constexpr std::chrono::seconds kOrphanMinAge{1800};

// Where a test may stop a pass: after the rows of a step are deleted, and after the
// first of their files is removed.
enum class EvictionPoint { kShardRowsDeleted, kShardFileRemoved, kLruRowsDeleted, kLruFileRemoved };

struct EvictionContext {
  std::shared_ptr<store::Store> store;
  std::filesystem::path data_dir;
  LetheConfigSource config;
  runtime::Clock* clock = &runtime::system_clock();
  std::function<void(EvictionPoint)> at_point;  // tests only
};

// One pass. Reports only through the log.
runtime::Task<void> run_lethe_eviction_pass(const EvictionContext& ctx);

// Removes, under every Vezuz root, fragment files without a row, their sidecars,
// and ".part" files, when last modified more than `min_age` before `now`. Blocking.
// Returns the number of fragment and ".part" files removed.
std::uint64_t sweep_orphan_fragments(store::Store& store, const std::filesystem::path& data_dir,
                                     std::filesystem::file_time_type now, std::chrono::seconds min_age);

// The loop: the first time it finds Vezuz on it sweeps orphans (off the loop's
// thread), then one pass every 60 s, for ever.
runtime::Task<void> lethe_eviction_loop(EvictionContext ctx);

}  // namespace quorbelle::lethe
