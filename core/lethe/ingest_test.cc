// The ingest worker against a real store and fragment root, with a fetch that
// serves files from another folder and a manual clock.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/lethe/ingest.h"
#include "core/lethe/lethe_testing.h"
#include "core/lethe/storage.h"
#include "core/store/sqlite.h"
#include "core/testing/log_capture.h"

namespace quorbelle::lethe {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using runtime::Task;

// The pieces served here are short strings, so a fetch that gets past begin() makes exactly one
// write().
constexpr std::size_t kChunk = 2 * 1024 * 1024;

// A missing file reads as an empty string, so the comparisons below use non-empty contents to
// prove that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The fetch and the callbacks work on this fixture's fields, so a test can change behaviour in the
// middle of a run and the next fetch sees it. Timers follow the manual clock, while the ingest
// pause is measured against wall_ms; a test that involves both has to move both.
class IngestTest : public testing::LetheTest {
 protected:
  // Fetch behaviour the tests switch.
  std::chrono::seconds delay{0};         // waits this long on the clock first
  bool corrupt = false;                  // flips the first byte
  std::optional<std::uint64_t> claimed;  // announces this size instead
  // Raised just before each write(), so a chunk that the sink refuses is counted too.
  int chunks_written = 0;
  int fetches = 0;
  std::vector<std::pair<std::string, std::uint64_t>> stored;
  std::vector<std::pair<std::string, crypto::PeerId>> attested;
  std::shared_ptr<std::atomic<std::uint64_t>> pause = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t wall_ms = 1'000'000;

  // Plays the remote peer in the order PieceSink asks for: begin() once with a size, then the
  // chunks. An error from the sink ends the fetch at once and becomes its result.
  FetchPiece fetch() {
    // The captured pointer lives in the closure, not in the coroutine frame, so the stored
    // function has to outlive the tasks it has returned.
    return [this](std::string cid, std::optional<crypto::PeerId>, PieceSink& sink) -> Task<Result<std::string>> {
      ++fetches;
      if (delay.count() > 0) {
        Status slept = co_await clock.sleep(delay);
        if (!slept) co_return slept.error();
      }
      auto bytes = read_file(peer_dir / cid);
      if (!bytes) co_return Error(ErrorCode::kNotFound, "no peers to ask");
      // Only the copy in memory is altered; the served file stays intact, so the same CID can
      // succeed once corrupt is switched off.
      if (corrupt && !bytes->empty()) (*bytes)[0] ^= 1;
      Status began = co_await sink.begin(claimed.value_or(bytes->size()), "image/png");
      if (!began) co_return began.error();
      for (std::size_t at = 0; at < bytes->size(); at += kChunk) {
        ++chunks_written;
        // The last slice is cut to what is left, and an empty piece would make no write() at all.
        Status wrote = co_await sink.write(ByteView(*bytes).subspan(at, std::min(kChunk, bytes->size() - at)));
        if (!wrote) co_return wrote.error();
      }
      co_return std::string("image/png");
    };
  }

  IngestHandle start() {
    IngestContext ctx;
    ctx.store = store;
    ctx.data_dir = data_dir;
    ctx.config = config();
    ctx.fetch_piece = fetch();
    ctx.on_fragment_stored = [this](const std::string& cid, std::uint64_t size) { stored.emplace_back(cid, size); };
    ctx.emit_attestation = [this](const std::string& cid, const crypto::PeerId& p) { attested.emplace_back(cid, p); };
    ctx.ingest_pause_until_ms = pause;
    ctx.clock = &clock;
    ctx.now_millis = [this] { return wall_ms; };
    ctx.executor = loop.executor();
    return start_lethe_ingest(std::move(ctx));
  }

  // A failed lookup also reads as false, so a false result alone does not prove that the table was
  // readable.
  bool has_row(const std::string& cid) {
    auto has = store->lethe().has_lethe_fragment(cid);
    return has && *has;
  }
  // The result is dereferenced unchecked, so pass a well-formed CID; the file itself need not
  // exist.
  fs::path fragment(const std::string& cid) { return *lethe_fragment_path(data_dir / "media/lethe", cid); }

  // Queues without waiting (the tests stay within the channels' room).
  static void send_now(runtime::Sender<IngestItem>& tx, IngestItem i) { EXPECT_TRUE(tx.try_send(std::move(i))); }

  // Without a size hint the fetch gets the shortest time limit, 300 s, and without a peer hint no
  // attestation is sent.
  static IngestItem item(const std::string& cid, std::optional<crypto::PeerId> hint = std::nullopt) {
    return IngestItem{std::move(hint), std::nullopt, cid, std::nullopt};
  }
};

TEST_F(IngestTest, StoresRowFileSidecarAndTellsPageAndHinter) {
  const std::string cid = serve("a photo");
  const std::string other = serve("another");
  const auto hint = crypto::PeerId::random();
  settings.shard_bits = 4;
  // Four bits are one hex digit, so listing the first digit of each CID puts both pieces inside
  // the node's shard.
  settings.shard_prefixes = {"0", std::string(1, cid[0]), std::string(1, other[0])};
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    auto h = start();
    send_now(h.live, item(upper(cid), hint));
    IngestItem typed = item(other);
    // The fetch reports image/png for both pieces; the sidecar check below shows that a type given
    // in the item wins over it.
    typed.mime = "text/plain";
    send_now(h.scan, std::move(typed));
    co_await until([&] { return h.counters->stored == 2; });
  }());
  EXPECT_TRUE(has_row(cid));  // lower case, whatever the item said
  EXPECT_EQ(slurp(fragment(cid)), "a photo");
  EXPECT_EQ(slurp(fragment(cid).string() + ".mime"), "image/png");
  EXPECT_EQ(slurp(fragment(other).string() + ".mime"), "text/plain");
  EXPECT_FALSE(fs::exists(fragment(cid).string() + ".part"));
  ASSERT_EQ(stored.size(), 2u);
  // The two pieces are ingested by separate tasks, so their order in the list is not fixed and the
  // entry is searched for. "a photo" is 7 bytes.
  EXPECT_TRUE(std::find(stored.begin(), stored.end(), std::make_pair(cid, std::uint64_t{7})) != stored.end());
  ASSERT_EQ(attested.size(), 1u);
  EXPECT_EQ(attested[0], std::make_pair(cid, hint));
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-INGEST] Stored " + cid.substr(0, 16) + " (7 bytes, shard=" +
                                        std::string(1, cid[0]) + "/4)"),
            1);
  EXPECT_EQ(count_containing(lines, "[LETHE-INGEST-ATTEST] invoking emit for " + cid.substr(0, 16) + " -> " +
                                        hint.to_base58()),
            1);
  EXPECT_EQ(count_containing(lines, "[LETHE-INGEST-ATTEST] no peer_hint for " + other.substr(0, 16)), 1);
}

// Each wait comes before the next settings change, because the worker looks at the settings as it
// handles an item, not when the item is queued.
TEST_F(IngestTest, DropsByRoleShardAndMalformedCid) {
  const std::string cid = serve("x");
  loop.run([&]() -> Task<void> {
    auto h = start();
    settings.enabled = false;
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->disabled == 1; });
    settings.enabled = true;
    settings.shard_bits = 8;  // a width without prefixes matches nothing
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->shard == 1; });
    settings.shard_bits = 0;
    for (const char* bad : {"../x", "", "abc"}) send_now(h.live, item(bad));
    // Queued behind the malformed CIDs on the same channel, so once this one is stored they have
    // been dealt with as well.
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->stored == 1; });
    const auto& c = *h.counters;
    // One disabled, one shard and one spawned make 3; the three malformed CIDs show up in none of
    // these counters.
    EXPECT_EQ(c.spawned + c.disabled + c.shard + c.cooldown + c.have + c.inflight_dup, 3u);
  }());
  auto rows = store->lethe().lethe_list_all();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].shard_prefix, "");
  EXPECT_EQ((*rows)[0].shard_bits, 0);
}

TEST_F(IngestTest, OneCidCountsAsInFlightThenHaveAndAFailureAsCooldown) {
  const std::string cid = serve("slow piece");
  const std::string bad = serve("corrupted piece");
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    auto h = start();
    // The delay keeps the first fetch open on the manual clock, so the second item with the same
    // CID meets it in flight.
    delay = std::chrono::seconds(10);
    send_now(h.live, item(cid));
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->inflight_dup == 1; });
    clock.advance(std::chrono::seconds(10));
    co_await until([&] { return h.counters->stored == 1; });
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->have == 1; });

    delay = std::chrono::seconds(0);
    corrupt = true;
    send_now(h.live, item(bad));
    co_await until([&] { return h.counters->failed == 1; });
    send_now(h.live, item(bad));
    co_await until([&] { return h.counters->cooldown == 1; });
    // The cool-down is tested at its edge: 599 s after the failure the CID is still dropped, and
    // one second later, at exactly 600 s, it is taken again.
    clock.advance(std::chrono::seconds(599));
    send_now(h.live, item(bad));
    co_await until([&] { return h.counters->cooldown == 2; });
    clock.advance(std::chrono::seconds(1));
    corrupt = false;
    send_now(h.live, item(bad));
    co_await until([&] { return h.counters->stored == 2; });
  }());
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[LETHE-INGEST] Skipped " + bad.substr(0, 16) + ": hash mismatch: got "), 1);
  EXPECT_TRUE(has_row(bad));
  // Covers the piece that failed its hash check too: neither a failure nor a success may leave a
  // partial file behind.
  for (const auto& e : fs::recursive_directory_iterator(data_dir / "media/lethe")) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
}

TEST_F(IngestTest, PauseHoldsTheItemUntilItsTime) {
  const std::string cid = serve("paused");
  loop.run([&]() -> Task<void> {
    // With wall_ms at 1'000'000 the pause lasts until 1'001'000, which is two of the worker's 500
    // ms sleeps.
    pause->store(wall_ms + 1000);
    auto h = start();
    send_now(h.live, item(cid));
    send_now(h.live, item(serve("second")));
    // The worker sleeps in 500 ms steps beside the statistics loop.
    co_await until([&] { return clock.sleepers() == 2; });
    clock.advance(std::chrono::milliseconds(500));
    wall_ms += 500;
    // That nothing happens cannot be waited for with a condition, so the tasks are given a chance
    // to run before the counters are checked.
    co_await settle();
    EXPECT_EQ(h.counters->spawned, 0u);
    EXPECT_EQ(fetches, 0);
    // The wall time moves before the timers here. Otherwise the worker could wake, still read
    // 1'000'500 and begin another sleep that nothing in the test would end.
    wall_ms += 500;
    clock.advance(std::chrono::milliseconds(500));
    co_await until([&] { return h.counters->stored == 2; });
  }());
}

TEST_F(IngestTest, TimeLimitsAndATimedOutFetch) {
  EXPECT_EQ(ingest_timeout(std::nullopt).count(), 300);
  EXPECT_EQ(ingest_timeout(0).count(), 300);
  // 1 GiB is 1024 MiB, at 2 MiB per second 512 s. Likewise 3 GiB gives 1536 s, 100 MiB gives 50 s
  // and is raised to 300, and 10 GiB gives 5120 s and is cut to 1800.
  EXPECT_EQ(ingest_timeout(std::uint64_t{1} << 30).count(), 512);
  EXPECT_EQ(ingest_timeout(std::uint64_t{3} << 30).count(), 1536);
  EXPECT_EQ(ingest_timeout(std::uint64_t{100} << 20).count(), 300);
  EXPECT_EQ(ingest_timeout(std::uint64_t{10} << 30).count(), 1800);

  const std::string cid = serve("never comes");
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    delay = std::chrono::hours(1);
    auto h = start();
    send_now(h.live, item(cid));
    // The three sleepers are the statistics loop, the fetch's delay and the task's time limit.
    // Advancing before all are registered would let a late timer count from the later time.
    co_await until([&] { return fetches == 1 && clock.sleepers() == 3; });
    clock.advance(std::chrono::seconds(299));
    co_await settle();
    EXPECT_EQ(h.counters->failed, 0u);
    clock.advance(std::chrono::seconds(1));
    co_await until([&] { return h.counters->failed == 1; });
  }());
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[LETHE-INGEST] Skipped " + cid.substr(0, 16) +
                                 ": timeout 300s pidiendo la pieza (worker liberado)"),
            1);
}

TEST_F(IngestTest, TwelveAtOnceTheThirteenthWaits) {
  std::vector<std::string> cids;
  // The contents differ so that the CIDs do; equal ones would be dropped as in-flight duplicates
  // instead of waiting for a permit.
  for (int i = 0; i < 13; ++i) cids.push_back(serve("piece " + std::to_string(i)));
  loop.run([&]() -> Task<void> {
    delay = std::chrono::seconds(5);
    auto h = start();
    for (const auto& c : cids) send_now(h.scan, item(c));
    co_await until([&] { return h.counters->spawned == 12 && fetches == 12; });
    co_await settle();
    EXPECT_EQ(h.counters->spawned, 12u);
    // Cleared before the clock moves, so that the thirteenth fetch does not start a sleep of its
    // own that nothing would wake.
    delay = std::chrono::seconds(0);
    clock.advance(std::chrono::seconds(5));
    co_await until([&] { return h.counters->stored == 13; });
  }());
}

TEST_F(IngestTest, AnnouncedSizeAboveCapacityRefusedBeforeAnyChunk) {
  const std::string cid = serve("small really");
  settings.capacity_gb = 1;
  // One byte more than the 1 GiB capacity, so begin() refuses the piece although its real content
  // is tiny.
  claimed = (std::uint64_t{1} << 30) + 1;
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    auto h = start();
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->failed == 1; });
    // More than announced is refused too.
    claimed = 3;
    // Lets the cool-down from the first failure run out; otherwise the second item would be
    // dropped without a fetch.
    clock.advance(std::chrono::seconds(600));
    send_now(h.live, item(cid));
    co_await until([&] { return h.counters->failed == 2; });
  }());
  EXPECT_EQ(chunks_written, 1);  // only the second fetch got as far as a chunk
  auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "exceeds the capacity of 1073741824 bytes"), 1);
  EXPECT_EQ(count_containing(lines, "more bytes than the 3 announced"), 1);
  EXPECT_FALSE(has_row(cid));
  EXPECT_FALSE(fs::exists(fragment(cid)));
  EXPECT_FALSE(fs::exists(fragment(cid).string() + ".part"));
}

TEST_F(IngestTest, NoRowMeansNoFile) {
  const std::string cid = serve("orphan to be");
  // Without its table the row cannot be written, so the checks below show that a fetched piece
  // leaves neither fragment nor sidecar behind when its row is missing.
  ASSERT_TRUE(store->database().write([](store::Connection& c) { return c.exec("DROP TABLE lethe_fragments"); }));
  LogCapture::instance().take();
  loop.run([&]() -> Task<void> {
    auto h = start();
    send_now(h.live, item(cid));  // the lookup fails too: counts as not stored
    co_await until([&] { return h.counters->failed == 1; });
  }());
  EXPECT_FALSE(fs::exists(fragment(cid)));
  EXPECT_FALSE(fs::exists(fragment(cid).string() + ".mime"));
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "[LETHE-INGEST] Skipped " + cid.substr(0, 16)), 1);
}

TEST_F(IngestTest, WorkerStopsWhenTheScanChannelsLastSenderIsGone) {
  loop.run([&]() -> Task<void> {
    auto h = start();
    h.scan.reset();
    // The worker notices the closed scan channel some time after the reset, so the send is
    // repeated until it fails. The code is compared because a merely full channel refuses an item
    // too.
    co_await until([&] {
      auto sent = h.live.try_send(item(std::string(64, 'a')));
      return !sent && sent.error().code() == ErrorCode::kClosed;
    });
  }());
}

}  // namespace
}  // namespace quorbelle::lethe
