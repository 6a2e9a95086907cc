#pragma once
// What the Vezuz tests share: a real store in a temporary data directory, a manual
// clock with a single-threaded loop, settings the test changes between turns, and
// a fetch that serves real files from a "peer" folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/lethe/config.h"
#include "core/lethe/ingest.h"
#include "core/runtime/clock.h"
#include "core/runtime/local_loop.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::lethe::testing {

namespace fs = std::filesystem;

class LetheTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The settings every source made by config() reads at each turn.
  LetheConfigSource config();
  // Writes `text` into the peer folder and returns its CID.
  std::string serve(std::string_view text);
  // Waits on the loop (real time, at most 10 s) until `done` holds; a failure of
  // the test at the caller's line when it never does.
  // (__builtin_FILE and __builtin_LINE: clang 14 has no std::source_location.)
  runtime::Task<void> until(std::function<bool()> done, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE());
  // Lets the loop run what is ready now.
  runtime::Task<void> settle();

  quorbelle::testing::TempDir dir;
  fs::path data_dir;
  fs::path peer_dir;
  std::shared_ptr<store::Store> store;
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  LetheConfig settings{true, 0, {}, 0, 0};
};

}  // namespace quorbelle::lethe::testing
