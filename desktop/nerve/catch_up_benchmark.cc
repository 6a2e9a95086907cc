// A catch-up of 10,000 messages from a fake nerve on 127.0.0.1 into a real store,
// beside a bulk insert_messages of the same messages into another store, in the
// same run; the ratio is the bulk insert's time over the catch-up's (goal: at
// least 0.5). Built with the tree, never run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "core/wire/nerve_messages.h"
#include "desktop/nerve/catch_up.h"
#include "desktop/nerve/testing/fake_nerve.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace nerve = quorbelle::desktop::nerve;
namespace store = quorbelle::store;

// Ends the process with status 1 when the store cannot be opened, so callers use the result
// without a check.
std::shared_ptr<store::Store> open_store(const std::filesystem::path& dir) {
  auto opened = store::Store::open(dir, {.processors = 2});
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().message().c_str());
    std::exit(1);
  }
  return std::shared_ptr<store::Store>(std::move(*opened));
}

}  // namespace

// Keeps the fastest of three runs for each side, so one slow run does not decide the ratio. The
// goal is only printed: a low ratio still returns 0, while a failed parse, insert or count returns
// 1.
int main() {
  // Must be 64 lower-case hex characters, or the catch-up would skip the group and store nothing.
  const std::string group(64, 'a');
  constexpr int kMessages = 10'000;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < kMessages; ++i) {
    // Each id is distinct, m-00000 to m-09999, because a copy of a stored message does not count
    // as synced and the total below must match exactly.
    list.push_back({{"id", fmt::format("m-{:05}", i)},
                    {"group_id", group},
                    {"sender_peer_id", "0a0b0c0d"},
                    {"sender_name", "ana"},
                    {"timestamp", 1'700'000'000 + i},
                    {"text", fmt::format("message number {} with some words in it", i)}});
  }
  const std::string body = nlohmann::json({{"messages", list}}).dump();
  // Parsed once outside the clock, so the bulk time covers insertion alone, while the catch-up
  // time also includes the request, parsing and screening.
  auto parsed = quorbelle::wire::parse_nerve_messages(quorbelle::as_bytes(body));
  if (!parsed) return 1;

  double catch_up = 1e30;
  double bulk = 1e30;
  for (int run = 0; run < 3; ++run) {
    // A new directory per run gives both stores an empty start; rows left from an earlier run
    // would be copies and the count would fall short.
    quorbelle::testing::TempDir dir;
    {
      auto s = open_store(dir / "bulk");
      const auto start = Clock::now();
      if (!s->messages().insert_messages(*parsed)) return 1;
      bulk = std::min(bulk, std::chrono::duration<double>(Clock::now() - start).count());
    }
    {
      nerve::testing::FakeNerve fake;
      fake.on("/messages", {.body = body});
      auto s = open_store(dir / "catch_up");
      const auto start = Clock::now();
      const auto report = nerve::catch_up_from_nerves(*s, dir.path(), {fake.base_url()}, {group},
                                                      nerve::CatchUpUse::kNostrTask, quorbelle::runtime::unix_seconds());
      catch_up = std::min(catch_up, std::chrono::duration<double>(Clock::now() - start).count());
      if (report.synced != kMessages) {
        std::fprintf(stderr, "stored %u of %d\n", report.synced, kMessages);
        return 1;
      }
    }
  }
  // Higher is better for the catch-up: 60 ms bulk against 100 ms catch-up prints 0.60.
  std::printf("catch-up of %d messages from a loopback nerve: %.1f ms; bulk insert_messages: %.1f ms; "
              "ratio %.2f (goal >= 0.5)\n",
              kMessages, catch_up * 1e3, bulk * 1e3, bulk / catch_up);
  return 0;
}
