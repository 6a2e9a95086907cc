/*
 * Tests how addresses are built, how downloads are stored or rejected, and when passes run. The
 * update tests use a real store in a temporary directory and a local HTTP server with scripted
 * answers, then judge a pass by the stored entries, the time stamp, the requests made and the
 * captured log lines. The log capture is shared by the whole process and emptied on reading, so
 * each read covers only what was logged since the one before. The schedule test uses a manual
 * clock and no server traffic.
 */
#include "desktop/state/blocklist_update.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/runtime/local_loop.h"
#include "core/runtime/runtime.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/testing/loopback_http_server.h"

namespace quorbelle::desktop::state {
namespace {

namespace fs = std::filesystem;
namespace keys = store::config_keys;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// Three accepted shapes in one document: an object with an unknown extra field, a plain array of
// three strings, and an object with an empty category.
constexpr std::string_view kGoodList =
    R"([{"hash":"aaaa","type":"sha256","category":"csam","extra":{"x":[1,2]}},)"
    R"( ["0123456789abcdef","phash","gore"], {"hash":"x","type":"md5","category":""}])";

struct UpdateFixture {
  UpdateFixture() {
    auto opened = store::Store::open(tmp / "data" / "db");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::shared_ptr<store::Store>(std::move(*opened));
    // Drops lines logged by earlier tests or by opening the store, so that a pass is judged by its
    // own lines.
    LogCapture::instance().take();
  }
  fs::path data_dir() const { return tmp / "data"; }
  void configure(const std::string& url) { ASSERT_TRUE(store->settings().set_config(keys::kContentFilterBlocklistUrl, url)); }
  void nerve_file(std::string_view text) { std::ofstream(data_dir() / "nerve_nodes.txt") << text; }
  void add_nerve(std::string http_url) {
    // The list is behind an awaited lock, so even this simple insert needs a loop to run on. The
    // URL is moved into the coroutine as a parameter.
    runtime::LocalLoop loop;
    loop.run([](NerveList& list, std::string url) -> runtime::Task<void> {
      auto guard = co_await list.lock();
      (*guard)->push_back(NerveEntry{"peer", "/ip4/127.0.0.1/tcp/1", std::move(url), 0});
    }(*nerves, std::move(http_url)));
  }
  // Runs one full pass and blocks until it ends. A runtime is needed because downloads are sent to
  // its blocking pool, which a plain local loop does not show here.
  std::vector<std::string> pass(platform::HttpLimits limits = {}) {
    runtime::Runtime rt(1, 2);
    rt.block_on(update_blocklist_from_nerves(data_dir(), store, nerves, limits));
    return LogCapture::instance().take();
  }
  std::vector<wire::BlocklistEntry> stored() { return store->blocklist().list_blocked_hashes().value(); }
  std::optional<std::string> last_update() { return store->settings().get_config(keys::kContentFilterLastUpdate).value(); }

  // Declared before the store, so the directory is removed only after the fixture has released the
  // store.
  quorbelle::testing::TempDir tmp;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<NerveList> nerves = std::make_shared<NerveList>();
  LoopbackHttpServer server;
};

TEST(BlocklistAddressesTest, EachAddressOnceInOrder) {
  const auto addresses = blocklist_addresses(
      std::string("http://h:1/blocklist.json"), {"http://h:1/", "", "http://n:2//", "http://h:1/blocklist.json"},
      {"h:1", "http://n:2", "n:3/", "https://s"});
  EXPECT_EQ(addresses, (std::vector<std::string>{
                           "http://h:1/blocklist.json",                  // configured, as stored
                           "http://n:2/blocklist.json",                  // trailing "/" removed
                           "http://h:1/blocklist.json/blocklist.json",   // a base address is a base address
                           "http://n:3//blocklist.json",                 // a bare line keeps its "/"
                           "https://s/blocklist.json",
                       }));
  EXPECT_TRUE(blocklist_addresses(std::nullopt, {}, {}).empty());
  EXPECT_TRUE(blocklist_addresses(std::string(""), {""}, {}).empty());
  // Three characters cannot hold the prefix "http", so the line is taken as a bare host.
  EXPECT_EQ(blocklist_addresses(std::nullopt, {}, {"htt"}), std::vector<std::string>{"http://htt/blocklist.json"});
}

TEST(BlocklistUpdateTest, AGoodListIsStoredOnceAndTheStoredMediaScanned) {
  UpdateFixture f;
  f.server.serve_body("/blocklist.json", std::string(kGoodList));
  const std::string address = f.server.base_url() + "/blocklist.json";
  // The same document is named in three ways: as the configured address, as a nerve with a
  // trailing slash, and as a bare host in the file. All must reduce to one request.
  f.configure(address);
  f.add_nerve(f.server.base_url() + "/");
  f.nerve_file(fmt::format("  {}  \r\n\n", f.server.base_url().substr(7)));  // the bare host and port
  // A stored file that the list names.
  fs::create_directories(f.data_dir() / "media");
  std::ofstream(f.data_dir() / "media" / std::string(64, 'a')) << "x";
  // This entry is stored before the pass and matches the media file by name. It is what the scan
  // flags later, and it makes the expected total 1 + 3 = 4.
  ASSERT_TRUE(f.store->blocklist().import_remote_blocklist(
      std::vector<wire::BlocklistEntry>{{std::string(64, 'a'), "sha256", ""}}));

  auto lines = f.pass();
  EXPECT_EQ(f.server.requests(), std::vector<std::string>{"/blocklist.json"});
  const auto stored = f.stored();
  ASSERT_EQ(stored.size(), 4u);
  // The index starts at 1 because the entry stored beforehand comes first.
  EXPECT_EQ(stored[1], (wire::BlocklistEntry{"aaaa", "sha256", "csam"}));
  EXPECT_EQ(stored[2], (wire::BlocklistEntry{"0123456789abcdef", "phash", "gore"}));
  EXPECT_EQ(stored[3], (wire::BlocklistEntry{"x", "md5", ""}));  // stored whole, whatever its type
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Fetching blocklist from 1 nerve(s)"), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Loaded 3 entries from " + address), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Blocklist update complete: 3 entries from 1/1 nerves"), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Scan complete: 1 blocked files flagged"), 1);
  ASSERT_TRUE(f.last_update());
  const auto stamp = keys::parse_signed(*f.last_update());
  ASSERT_TRUE(stamp);
  // The stamp is taken from the real clock, so a few seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(*stamp), static_cast<double>(runtime::unix_seconds()), 5.0);
}

TEST(BlocklistUpdateTest, FailedCutOversizedAndMalformedDownloadsKeepTheOldList) {
  UpdateFixture f;
  // Stored first and compared as a whole at the end, which shows that no failed download added,
  // changed or removed an entry.
  const std::vector<wire::BlocklistEntry> old = {{"old", "sha256", "kept"}};
  ASSERT_TRUE(f.store->blocklist().import_remote_blocklist(old));
  // Grows past 70,000 bytes, which is above the 65,536 allowed in the first pass. The last entry
  // has its own hash, so finding it later proves that the list was read to its end.
  std::string big = "[";
  while (big.size() < 70'000) big += R"({"hash":"h","type":"sha256","category":"c"},)";
  big += R"({"hash":"last","type":"sha256","category":"c"}])";
  // Only 40 bytes are sent while the header announces the full length, so the client can tell that
  // the body is incomplete.
  const std::string cut = std::string(kGoodList).substr(0, 40);
  f.server.route("/cut/blocklist.json",
                 fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kGoodList.size(), cut));
  f.server.serve_body("/big/blocklist.json", big);
  // No length is announced here, so the limit can only be noticed while the body is being read.
  f.server.route("/big-unsized/blocklist.json", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  f.server.serve_body("/object/blocklist.json", R"({"hash":"a","type":"sha256","category":"c"})");
  f.server.serve_body("/no-category/blocklist.json", R"([{"hash":"a","type":"sha256"}])");
  // A repeated key makes the whole document invalid; neither of the two values is chosen.
  f.server.serve_body("/twice/blocklist.json", R"([{"hash":"a","hash":"b","type":"sha256","category":"c"}])");
  f.server.serve_body("/trailing/blocklist.json", R"([] [])");
  // The body is a valid empty list, so only the status can be the reason for rejecting it.
  f.server.route("/error/blocklist.json", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\n\r\n[]");
  const std::string base = f.server.base_url();
  f.nerve_file(fmt::format("{0}/missing\n{0}/cut\n{0}/big\n{0}/big-unsized\n{0}/object\n{0}/no-category\n"
                           "{0}/twice\n{0}/trailing\n{0}/error\n",
                           base));

  platform::HttpLimits limits;
  limits.max_body = 64 * 1024;
  auto lines = f.pass(limits);
  EXPECT_EQ(f.stored(), old);
  // Every address failed, so no time is noted, and the log has no completion line either.
  EXPECT_FALSE(f.last_update());
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] " + base + "/missing/blocklist.json returned HTTP 404 Not Found"),
            1);
  EXPECT_EQ(count_containing(lines, base + "/error/blocklist.json returned HTTP 503 Service Unavailable"), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Failed to read response from " + base + "/cut/blocklist.json"), 1);
  EXPECT_EQ(count_containing(lines, "Failed to read response from " + base + "/big/blocklist.json: response body "
                                    "larger than 65536 bytes"),
            1);
  EXPECT_EQ(count_containing(lines, "Failed to read response from " + base + "/big-unsized/blocklist.json: response "
                                    "body larger than 65536 bytes"),
            1);
  for (const char* name : {"object", "no-category", "twice", "trailing"}) {
    EXPECT_EQ(count_containing(lines, fmt::format("[CONTENT-FILTER] Failed to parse JSON from {}/{}/blocklist.json",
                                                  base, name)),
              1)
        << name;
  }
  EXPECT_EQ(count_containing(lines, "Blocklist update complete"), 0);

  // The same oversized list fits under the real bound and is stored whole.
  f.nerve_file(base + "/big\n");
  // With default limits the same document is accepted, so its size was the only reason for the
  // earlier rejection.
  lines = f.pass();
  EXPECT_EQ(f.stored().back(), (wire::BlocklistEntry{"last", "sha256", "c"}));
  EXPECT_TRUE(f.last_update());
}

TEST(BlocklistUpdateTest, OneGoodNerveAmongFailingOnesCountsAlone) {
  UpdateFixture f;
  // The good address comes last in the file, so it is reached only if both failures before it
  // leave the pass running.
  f.server.serve_body("/good/blocklist.json", "[]");
  f.server.stall("/slow/blocklist.json");
  const std::string base = f.server.base_url();
  std::string refused;
  {
    // The server picks a port and closes at the end of the block, leaving an address that refuses
    // connections.
    LoopbackHttpServer gone;  // a port nobody listens on once it is closed
    refused = gone.base_url();
  }
  f.nerve_file(fmt::format("{}/slow\n{}\n{}/good\n", base, refused, base));
  platform::HttpLimits limits;
  // A short total time keeps the stalled download from holding up the test.
  limits.total = 500ms;
  auto lines = f.pass(limits);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Failed to fetch " + base + "/slow/blocklist.json: "), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Failed to fetch " + refused + "/blocklist.json: "), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Loaded 0 entries from " + base + "/good/blocklist.json"), 1);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Blocklist update complete: 0 entries from 1/3 nerves"), 1);
  // No entries were loaded, so the scan is skipped although the pass counts as complete.
  EXPECT_EQ(count_containing(lines, "Scan complete"), 0);
  EXPECT_TRUE(f.last_update());  // an empty list is a stored document
}

TEST(BlocklistUpdateTest, NothingToAskLogsOnlyThatAndChangesNothing) {
  UpdateFixture f;
  auto lines = f.pass();
  // The total is checked as well as the text, so an additional line would fail the test.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] No nerve URLs found, skipping blocklist update"), 1);
  EXPECT_FALSE(f.last_update());
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(BlocklistUpdateTest, PassesRunAMinuteAfterTheStartThenDaily) {
  UpdateFixture f;
  runtime::LocalLoop loop;
  runtime::ManualClock clock;
  // There are no nerves, no configured address and no file, so each pass ends with one log line
  // and without a download. That line serves as the sign that a pass ran.
  loop.spawn(run_blocklist_updates(f.data_dir(), f.store, f.nerves, clock));
  loop.poll();
  // Reading empties the capture, so each call counts only the passes since the previous call.
  auto skipped = [&] { return count_containing(LogCapture::instance().take(), "No nerve URLs found"); };
  // 59 s is just short of the first delay and 1 s more reaches it.
  clock.advance(59s);
  loop.poll();
  EXPECT_EQ(skipped(), 0);
  clock.advance(1s);
  loop.poll();
  EXPECT_EQ(skipped(), 1);
  // The second interval starts at the end of the first pass. 86,399 s later nothing has run, and
  // one more second completes the day of 86,400 s.
  clock.advance(86'399s);
  loop.poll();
  EXPECT_EQ(skipped(), 0);
  clock.advance(1s);
  loop.poll();
  EXPECT_EQ(skipped(), 1);
}

}  // namespace
}  // namespace quorbelle::desktop::state
