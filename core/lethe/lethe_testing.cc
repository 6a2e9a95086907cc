/*
 * Opens a new store in the fixture's temporary directory before each test and gives tests
 * coroutine helpers that poll a condition or let pending work advance.
 */
#include "core/lethe/lethe_testing.h"

#include <fstream>

#include "core/runtime/clock.h"

namespace quorbelle::lethe::testing {

void LetheTest::SetUp() {
  data_dir = dir / "data";
  peer_dir = dir / "peer";
  fs::create_directories(peer_dir);
  store::Store::Options options;
  options.processors = 2;
  // The error text goes into the assertion, so a failed open stops setup before `*opened` is read.
  auto opened = store::Store::open(data_dir / "db", options);
  ASSERT_TRUE(opened) << opened.error().message();
  store = std::move(*opened);
}

LetheConfigSource LetheTest::config() {
  // Reads `settings` when the task runs, not when the source is made; the captured `this` means
  // the source must not outlive the fixture.
  return [this]() -> runtime::Task<LetheConfig> { co_return settings; };
}

std::string LetheTest::serve(std::string_view text) {
  const std::string cid = sha256_hex(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::ofstream(peer_dir / cid, std::ios::binary) << text;
  return cid;
}

runtime::Task<void> LetheTest::until(std::function<bool()> done, const char* file, int line) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) co_return;
    (void)co_await runtime::sleep(std::chrono::milliseconds(1));
  }
  // Checks once more because the condition may have become true during the last sleep.
  if (!done()) ADD_FAILURE_AT(file, line) << "condition not reached in 10 s";
}

runtime::Task<void> LetheTest::settle() {
  for (int i = 0; i < 20; ++i) (void)co_await runtime::sleep(std::chrono::milliseconds(1));
}

}  // namespace quorbelle::lethe::testing
