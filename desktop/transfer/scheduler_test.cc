#include "desktop/transfer/scheduler.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/base/file_io.h"
#include "core/media/media_codecs.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/partial_meta.h"
#include "desktop/transfer/media_watchdog.h"
#include "desktop/transfer/testing/world.h"

namespace quorbelle::desktop::transfer {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::FakePeer;
using testing::pattern_bytes;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
const std::string kGroupId(64, 'e');

// The scheduler on the test world, with every shared value it takes.
struct SchedulerWorld : testing::World {
  SchedulerWorld() {
    auto [tx, rx] = runtime::unbounded_channel<state::DownloadRequest>();
    auto [stx, srx] = runtime::unbounded_channel<state::SeekHint>();
    requests = std::move(tx);
    seeks = std::move(stx);
    SchedulerInputs in;
    in.app = app;
    in.data_dir = dir.path();
    in.network = swarm;
    in.requests = std::move(rx);
    in.seeks = std::move(srx);
    in.store = store;
    in.cancelled = cancelled;
    in.cancel_all = cancel_all;
    in.recent_cids = recent;
    in.attestations = attestations;
    in.content_filter = filter;
    in.own_peer = own;
    in.clock = &clock;
    in.wall_ms = [this] { return wall_ms; };
    in.park = park;
    in.start_watchdog = false;
    in.gave_up = [given_up = given_up](const std::string& cid) {
      given_up->with([&](std::vector<std::string>& list) { list.push_back(cid); });
    };
    in.after_pass = [this] {
      ++passes;
      requested_after_pass.push_back(swarm->requested().size());
    };
    done = state::testing::start_void(loop, run_download_scheduler(std::move(in)));
  }

  void request(const std::string& cid, const PeerId& peer) {
    ASSERT_TRUE(requests.send(state::DownloadRequest{peer, cid}));
  }

  // A message in the store that carries the item into the test group.
  void post_message(const std::string& cid, const std::string& filename, std::uint64_t size) {
    wire::Group g;
    g.id = kGroupId;
    g.name = "Fotos de casa";
    ASSERT_TRUE(store->groups().save_group(g));
    wire::ChatMessage m;
    m.id = "m-" + cid.substr(0, 8);
    m.group_id = kGroupId;
    m.media_cid = cid;
    m.media_type = "video/mp4";
    m.media_filename = filename;
    m.media_size = size;
    m.timestamp = 1;
    ASSERT_TRUE(store->messages().insert_message(m));
  }

  bool ready(const std::string& cid) const {
    for (const auto& e : events("media-ready")) {
      if (e == cid) return true;
    }
    return false;
  }

  std::shared_ptr<state::Locked<state::StringSet>> cancelled = std::make_shared<state::Locked<state::StringSet>>();
  std::shared_ptr<std::atomic<bool>> cancel_all = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<state::Locked<RecentCids>> recent = std::make_shared<state::Locked<RecentCids>>();
  std::shared_ptr<state::RwLocked<state::ContentFilter>> filter =
      std::make_shared<state::RwLocked<state::ContentFilter>>();
  std::shared_ptr<state::NotFoundPark> park = std::make_shared<state::NotFoundPark>(clock);
  // What the gave_up hook was handed, in order.
  std::shared_ptr<state::Locked<std::vector<std::string>>> given_up =
      std::make_shared<state::Locked<std::vector<std::string>>>();
  runtime::UnboundedSender<state::DownloadRequest> requests;
  runtime::UnboundedSender<state::SeekHint> seeks;
  std::shared_ptr<bool> done;
  std::uint64_t wall_ms = 1'000'000;
  int passes = 0;
  std::vector<std::size_t> requested_after_pass;
};

FakePeer holding(const Bytes& file) {
  FakePeer p;
  p.file = file;
  return p;
}

// A peer that says it has `size` bytes and sends none of them.
FakePeer claiming(std::uint64_t size) {
  FakePeer p;
  p.file = Bytes(1, 0);
  p.claimed_size = size;
  return p;
}

TEST(Scheduler, DownloadsAnItemFromTwoPeersIntoTheFolderOfItsMessage) {
  SchedulerWorld w;
  const Bytes file = pattern_bytes(12 * kMiB + 12345);
  const std::string cid = media::compute_cid(file);
  w.post_message(cid, "clip.mp4", file.size());
  const PeerId a = w.swarm->add_peer(holding(file));
  const PeerId b = w.swarm->add_peer(holding(file));
  w.swarm->user_peers = {b};
  w.request(cid, a);
  ASSERT_TRUE(w.drive([&] { return w.ready(cid); }, 10min));

  const auto folder = *media::group_folder_name(kGroupId, "Fotos de casa");
  const auto dest = w.dir.path() / "media" / folder / "clip.mp4";
  auto stored = read_file(dest);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, file);
  EXPECT_EQ(*read_text_file(dest.parent_path() / (cid + ".mime")), "video/mp4");
  EXPECT_EQ(*w.store->media().get_media_path(cid), folder + "/clip.mp4");
  EXPECT_FALSE(std::filesystem::exists(*media::partmeta_path(w.dir.path(), cid)));
  EXPECT_FALSE(std::filesystem::exists(*media::part_file_path(w.dir.path(), cid)));
  EXPECT_EQ(w.swarm->provided(), std::vector<std::string>{cid});
  EXPECT_TRUE(w.swarm->requested().empty());
  // Both peers were asked, each chunk once (7 chunks: 6 whole, 1 short).
  std::set<std::uint64_t> offsets;
  std::set<PeerId> asked;
  for (const auto& ask : w.swarm->chunks_asked()) {
    offsets.insert(ask.offset);
    asked.insert(ask.peer);
    EXPECT_EQ(ask.length, ask.offset == 6 * kChunkSize ? 12345u : kChunkSize);
  }
  EXPECT_EQ(offsets.size(), 7u);
  EXPECT_EQ(asked, (std::set<PeerId>{a, b}));
  EXPECT_TRUE(w.given_up->get().empty());
  const auto progress = w.events("media-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["bytes_received"], file.size());
  // Done, it waits for the next request: no tick for the watchdog to find old.
  EXPECT_TRUE(w.drive([&] { return scheduler_last_tick_ms().load() == 0; }, 1min));
}

TEST(Scheduler, AnItemOfTheWrongContentIsRefusedAndFetchedAgainLater) {
  SchedulerWorld w;
  const Bytes file = pattern_bytes(12 * kMiB, 4);
  const std::string cid = media::compute_cid(file);
  FakePeer bad = holding(file);
  bad.tamper = [](std::uint64_t offset, Bytes& bytes) {
    if (offset == 4 * kChunkSize) bytes[100] ^= 0x01;
  };
  const PeerId liar = w.swarm->add_peer(bad);
  LogCapture::instance().take();
  w.request(cid, liar);
  ASSERT_TRUE(w.drive([&] { return count_containing(LogCapture::instance().take(), "CID mismatch for " + cid) > 0; }));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().empty(); }));
  EXPECT_FALSE(std::filesystem::exists(*media::partmeta_path(w.dir.path(), cid)));
  EXPECT_FALSE(std::filesystem::exists(*media::part_file_path(w.dir.path(), cid)));
  EXPECT_FALSE(w.ready(cid));

  // Once the scheduler has been idle the CID is prepared again, from a peer
  // that has the real bytes.
  w.swarm->set_peer(liar, FakePeer{});
  const PeerId honest = w.swarm->add_peer(holding(file));
  w.request(cid, honest);
  ASSERT_TRUE(w.drive([&] { return w.ready(cid); }));
  EXPECT_EQ(*read_file(w.dir.path() / "media" / cid), file);
}

TEST(Scheduler, AForegroundRequestJumpsTheQueueFor299SecondsNot300) {
  for (const auto age : {299s, 300s}) {
    SchedulerWorld w;
    const std::string old_cid(64, '1');
    const std::string fg_cid(64, '2');
    const PeerId old_peer = w.swarm->add_peer(claiming(20 * kMiB));
    const PeerId fg_peer = w.swarm->add_peer(claiming(20 * kMiB));
    w.recent->with([&](RecentCids& list) { list.emplace_back(fg_cid, w.clock.now() - age); });
    w.request(old_cid, old_peer);
    w.request(fg_cid, fg_peer);
    ASSERT_TRUE(w.drive([&] { return w.swarm->meta_asked().size() >= 2 && w.passes >= 2; }, 2min));
    const auto asked = w.swarm->meta_asked();
    if (age == 299s) {
      EXPECT_EQ(asked.front(), fg_peer);
      EXPECT_EQ(w.requested_after_pass.front(), 1u);  // the foreground one alone
    } else {
      EXPECT_EQ(asked.front(), old_peer);
      EXPECT_EQ(w.requested_after_pass.front(), 2u);
    }
  }
}

TEST(Scheduler, EightDownloadsAtOnceTenWithAForegroundFront) {
  SchedulerWorld w;
  auto cid_of = [](int i) {
    std::string cid(64, 'a');
    cid.back() = static_cast<char>('0' + i);
    return cid;
  };
  // Seven requests, then three more: the pass with seven active prepares one.
  for (int i = 0; i < 7; ++i) w.request(cid_of(i), w.swarm->add_peer(claiming(64 * kMiB)));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().size() == 7; }, 20s));
  for (int i = 7; i < 10; ++i) w.request(cid_of(i), w.swarm->add_peer(claiming(64 * kMiB)));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().size() == 8; }, 20s));
  const std::size_t at_eight = w.requested_after_pass.size();
  ASSERT_FALSE(w.drive([&] { return w.swarm->requested().size() > 8; }, 10s));
  for (std::size_t i = 1; i < w.requested_after_pass.size(); ++i) {
    EXPECT_LE(w.requested_after_pass[i], w.requested_after_pass[i - 1] + (w.requested_after_pass[i - 1] == 7 ? 1 : 2));
  }
  EXPECT_GT(w.requested_after_pass.size(), at_eight);

  // Foreground requests at the front may add two more, not three; one that is
  // not foreground behind them waits. Each foreground request goes to the
  // front as it is drained, so the last one sent comes first.
  const std::string fg[] = {std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')};
  for (const auto& cid : fg) w.recent->with([&](RecentCids& list) { list.emplace_back(cid, w.clock.now()); });
  for (const auto& cid : fg) w.request(cid, w.swarm->add_peer(claiming(64 * kMiB)));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().size() == 10; }, 20s));
  ASSERT_FALSE(w.drive([&] { return w.swarm->requested().size() > 10; }, 10s));
  const auto requested = w.swarm->requested();
  EXPECT_TRUE(requested.count(fg[2]) && requested.count(fg[1]));
  EXPECT_FALSE(requested.count(fg[0]));
  EXPECT_FALSE(requested.count(cid_of(8)));
}

TEST(Scheduler, ACidNoPeerHasIsParkedAndNotAskedForAgain) {
  SchedulerWorld w;
  const std::string cid(64, 'f');
  FakePeer none;
  none.meta_error = "not found";
  const PeerId a = w.swarm->add_peer(none);
  w.swarm->user_peers = {a, w.swarm->add_peer(none)};
  w.request(cid, a);
  ASSERT_TRUE(w.drive([&] { return !w.events("media-searching").empty(); }));
  const auto searching = w.events("media-searching");
  ASSERT_EQ(searching.size(), 1u);
  EXPECT_EQ(searching[0].dump(), R"({"attempt":0,"cid":")" + cid +
                                     R"j(","next_retry_secs":1200,"phase":"not_found","reason":"ALL_PEERS_NOT_FOUND (tried 2)"})j");
  EXPECT_TRUE(w.park->is_parked(cid));
  EXPECT_TRUE(w.swarm->from_all().empty());
  // Whoever queued it hears that the scheduler let it go.
  EXPECT_EQ(w.given_up->get(), std::vector<std::string>{cid});
  const std::size_t asked = w.swarm->meta_asked().size();
  LogCapture::instance().take();
  w.request(cid, a);
  ASSERT_TRUE(w.drive([&] {
    return count_containing(LogCapture::instance().take(), "aparcado (not-found conocido)") > 0;
  }));
  EXPECT_EQ(w.swarm->meta_asked().size(), asked);
  EXPECT_EQ(w.events("media-searching").size(), 1u);  // no retry was planned
  EXPECT_EQ(w.given_up->get(), (std::vector<std::string>{cid, cid}));
}

// A peer cutting the item again (an HLS segment it dropped from memory) is asked
// again every 2 s, 30 times in a row, then as after any failure; nothing is
// parked meanwhile, and once it serves, the item comes.
TEST(Scheduler, AnItemBeingPreparedIsAskedForAgainWithinSecondsAndNeverParked) {
  SchedulerWorld w;
  const Bytes file = pattern_bytes(12 * kMiB + 7);
  const std::string cid = media::compute_cid(file);
  FakePeer preparing = holding(file);
  preparing.meta_error = std::string(media::kMediaV2BeingPrepared);
  FakePeer not_found;
  not_found.meta_error = "not found";
  const PeerId a = w.swarm->add_peer(preparing);
  w.swarm->user_peers = {a, w.swarm->add_peer(not_found)};
  w.request(cid, a);
  // Each failed attempt is reported with the wait before the next.
  auto failed = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : w.events("media-searching")) {
      if (e["phase"] == "init_failed") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(w.drive([&] { return failed().size() >= 31; }, 10min, 100ms));
  const auto searching = failed();
  for (std::size_t i = 0; i < searching.size(); ++i) {
    SCOPED_TRACE(searching[i].dump());
    EXPECT_EQ(searching[i]["next_retry_secs"], i < 30 ? 2 : 120);
  }
  EXPECT_FALSE(w.park->is_parked(cid));
  EXPECT_TRUE(w.given_up->get().empty());
  // The segment is cut: the next question gets its size and the download runs.
  w.swarm->set_peer(a, holding(file));
  ASSERT_TRUE(w.drive([&] { return w.ready(cid); }, 10min, 100ms));
  EXPECT_FALSE(w.park->is_parked(cid));
}

TEST(Scheduler, WholeFileRequestsGoOnlyForItemsKnownToBeSmall) {
  {
    // 3 MiB from a media folder: one v1 request and nothing else.
    SchedulerWorld w;
    const std::string cid(64, '3');
    const PeerId p = w.swarm->add_peer(claiming(3 * kMiB));
    w.request(cid, p);
    ASSERT_TRUE(w.drive([&] { return !w.swarm->from_all().empty(); }));
    ASSERT_FALSE(w.drive([&] { return !w.events("media-searching").empty(); }, 60s));
    EXPECT_EQ(w.swarm->from_all(), std::vector<std::string>{cid});
  }
  {
    // No peer answers and nothing says how large the item is: no whole-file
    // question to every peer, only the scheduler's own retry.
    SchedulerWorld w;
    const std::string cid(64, '4');
    FakePeer silent = claiming(40 * kMiB);
    silent.meta_silent = true;
    w.request(cid, w.swarm->add_peer(silent));
    ASSERT_TRUE(w.drive([&] { return !w.events("media-searching").empty(); }));
    EXPECT_EQ(w.events("media-searching")[0]["phase"], "init_failed");
    EXPECT_EQ(w.events("media-searching")[0]["reason"], "no peer has file (tried 1): meta request timed out");
    EXPECT_EQ(w.events("media-searching")[0]["next_retry_secs"], 15);  // a time-out is never fast
    EXPECT_TRUE(w.swarm->from_all().empty());
  }
  {
    // The message says 2 MiB: while the retry waits, the whole file is asked for.
    SchedulerWorld w;
    const std::string cid(64, '5');
    w.post_message(cid, "foto.jpg", 2 * kMiB);
    w.request(cid, w.own);
    ASSERT_TRUE(w.drive([&] { return !w.events("media-searching").empty(); }));
    EXPECT_EQ(w.events("media-searching")[0]["reason"], "no user peers connected");
    EXPECT_EQ(w.swarm->from_all(), std::vector<std::string>{cid});
  }
}

TEST(Scheduler, FastFailuresRetryAtOnceThenAfterGrowingDelays) {
  SchedulerWorld w;
  const std::string cid(64, '6');
  w.request(cid, w.own);
  ASSERT_TRUE(w.drive([&] { return w.events("media-searching").size() >= 9; }, 20min, 50ms));
  std::vector<std::uint64_t> delays;
  std::vector<std::uint64_t> retries;
  for (const auto& e : w.events("media-searching")) {
    if (e["phase"] == "init_failed") delays.push_back(e["next_retry_secs"]);
    if (e["phase"] == "retry") retries.push_back(e["attempt"]);
    EXPECT_EQ(e["cid"], cid);
  }
  ASSERT_GE(delays.size(), 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(delays.begin(), delays.begin() + 5),
            (std::vector<std::uint64_t>{0, 3, 60, 120, 120}));
  EXPECT_EQ(std::vector<std::uint64_t>(retries.begin(), retries.begin() + 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));

  // A new request from outside starts the count again.
  w.request(cid, w.own);
  const std::size_t seen = w.events("media-searching").size();
  ASSERT_TRUE(w.drive([&] { return w.events("media-searching").size() > seen; }, 5min, 50ms));
  EXPECT_EQ(w.events("media-searching")[seen]["attempt"], 1);
  EXPECT_EQ(w.events("media-searching")[seen]["next_retry_secs"], 0);
  // A retry still waiting is no giving up.
  EXPECT_TRUE(w.given_up->get().empty());
}

TEST(Scheduler, ACancelForACidThatIsNotDownloadingDoesNotStayBehind) {
  SchedulerWorld w;
  const Bytes file = pattern_bytes(11 * kMiB, 8);
  const std::string cid = media::compute_cid(file);
  w.cancelled->with([&](state::StringSet& s) { s.insert(cid); });
  // The scheduler runs a pass while nothing is active, then the download comes.
  w.request(std::string(64, '9'), w.own);
  ASSERT_TRUE(w.drive([&] { return w.cancelled->with([](auto& s) { return s.empty(); }); }, 5s));
  w.request(cid, w.swarm->add_peer(holding(file)));
  ASSERT_TRUE(w.drive([&] { return w.ready(cid); }));

  // A cancel of an active download ends it, with its part file kept.
  const Bytes other = pattern_bytes(30 * kMiB, 9);
  const std::string other_cid = media::compute_cid(other);
  FakePeer slow = holding(other);
  slow.latency = 2s;
  w.request(other_cid, w.swarm->add_peer(slow));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().count(other_cid) > 0; }));
  w.cancelled->with([&](state::StringSet& s) { s.insert(other_cid); });
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().count(other_cid) == 0; }));
  EXPECT_FALSE(w.drive([&] { return w.ready(other_cid); }, 20s));
  EXPECT_TRUE(std::filesystem::exists(*media::partmeta_path(w.dir.path(), other_cid)));
}

TEST(Scheduler, ADownloadWithoutProgressFor90SecondsIsRetriedLater) {
  SchedulerWorld w;
  const std::string cid(64, '7');
  w.request(cid, w.swarm->add_peer(claiming(20 * kMiB)));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().count(cid) > 0; }));
  const auto began = w.clock.now();
  ASSERT_TRUE(w.drive([&] { return !w.events("media-searching").empty(); }, 5min, 50ms));
  const auto stuck = w.events("media-searching")[0];
  EXPECT_EQ(stuck["phase"], "stuck");
  EXPECT_EQ(stuck["attempt"], 1);
  EXPECT_EQ(stuck["next_retry_secs"], 15);
  EXPECT_EQ(stuck["total_size"], 20 * kMiB);
  EXPECT_GT(w.clock.now() - began, 90s);
  EXPECT_LT(w.clock.now() - began, 92s);
  EXPECT_EQ(w.swarm->requested().count(cid), 0u);
  ASSERT_TRUE(w.drive([&] { return w.events("media-searching").size() >= 2; }, 1min, 50ms));
  EXPECT_EQ(w.events("media-searching")[1]["phase"], "retry");
  // The retry resumes from the side record: no new META question.
  EXPECT_EQ(w.swarm->meta_asked().size(), 1u);
}

TEST(Scheduler, ASeekMovesTheCursorOfTheActiveDownload) {
  SchedulerWorld w;
  const std::string cid(64, '8');
  w.request(cid, w.swarm->add_peer(claiming(20 * kMiB)));
  ASSERT_TRUE(w.drive([&] { return w.swarm->requested().count(cid) > 0; }));
  LogCapture::instance().take();
  ASSERT_TRUE(w.seeks.send(state::SeekHint{cid, 7'000'000}));
  ASSERT_TRUE(w.drive([&] {
    return count_containing(LogCapture::instance().take(), "[MEDIA-SEEK] " + cid + " cursor 0 \u2192 3 (byte_offset=7000000)") > 0;
  }));
  ASSERT_TRUE(w.seeks.send(state::SeekHint{cid, 900'000'000}));
  ASSERT_TRUE(w.drive([&] {
    return count_containing(LogCapture::instance().take(), "cursor 3 \u2192 9 (byte_offset=900000000)") > 0;
  }));
  // The next requests start at the new cursor.
  w.swarm->clear_records();
  ASSERT_TRUE(w.drive([&] { return !w.swarm->chunks_asked().empty(); }));
  EXPECT_EQ(w.swarm->chunks_asked().front().offset, 9 * kChunkSize);
}

TEST(Scheduler, BlockedStoredAndInvalidRequestsCostNoNetworkTraffic) {
  SchedulerWorld w;
  const std::string blocked(64, 'b');
  ASSERT_TRUE(w.store->blocklist().import_remote_blocklist(std::vector<wire::BlocklistEntry>{{blocked, "sha256", "x"}}));
  w.filter->write([&](state::ContentFilter& f) { f.load_blocklist(*w.store); });
  const Bytes file = pattern_bytes(1000);
  const std::string stored_cid = *media::store_media_bytes(w.dir.path(), file, "image/png");
  LogCapture::instance().take();
  const PeerId p = w.swarm->add_peer(holding(file));
  w.request(blocked, p);
  w.request(stored_cid, p);
  w.request("../../etc/passwd", p);
  // Nothing is left to do once the three are dropped: the scheduler waits.
  EXPECT_FALSE(w.drive([] { return false; }, 2s));
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "[CONTENT-FILTER] Skipping blocked CID " + blocked.substr(0, 16)), 1);
  EXPECT_EQ(count_containing(lines, "invalid cid"), 1);
  EXPECT_TRUE(w.swarm->meta_asked().empty());
  EXPECT_TRUE(w.app->events().empty());
}

// --- A kill in the middle of a download.
//
// The test binary runs itself again as the downloading process (the disabled
// case below, started with its name) and kills it with SIGKILL in the middle of
// the download. What the side record lists at that moment must be on disk, and
// the resume must ask for exactly the chunks the record does not list, each
// once.
//
// The moment is set by counts, not by time: the peer sends a given number of
// chunks and then holds the process still inside its next answer (the loop's
// one thread stops there), and says so. By then the answers sent run at most
// one window ahead of the chunks written, and the record lists the first chunk
// and then every kRecordEveryChunks; once chunks are asked for, the clock moves
// in microseconds, so the record's time rule never comes due. The record is
// written on the blocking pool, so the hold waits, answer by answer, until it
// lists its first chunk: a hold after 12 chunks finds the record at 1 chunk or a
// few more with more written; after 30, at 17 or more with more written.

constexpr const char* kCrashMeetEnv = "QB_TRANSFER_CRASH_MEET";
constexpr const char* kCrashHoldEnv = "QB_TRANSFER_CRASH_HOLD";
constexpr std::uint64_t kCrashChunks = 36;
constexpr std::uint64_t kCrashHolds[] = {12, 30};

Bytes crash_file() { return pattern_bytes(kCrashChunks * kChunkSize - 777, 21); }

std::vector<bool> recorded_chunks(const std::filesystem::path& partmeta) {
  auto text = read_text_file(partmeta);
  if (!text) return {};
  auto record = wire::PartialMeta::deserialize(*text);
  if (!record || !record->bitmap_hex) return {};
  return media::bitmap_from_hex(*record->bitmap_hex, kCrashChunks);
}

std::size_t count_set(const std::vector<bool>& flags) {
  return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), true));
}

// The downloading process: tells the test where its data folder is, then
// downloads until its peer holds it still and it is killed.
TEST(SchedulerCrash, DISABLED_DownloadsUntilKilled) {
  const char* meet = std::getenv(kCrashMeetEnv);
  const char* hold_text = std::getenv(kCrashHoldEnv);
  if (!meet || !hold_text) GTEST_SKIP() << "started by SchedulerCrash.AKillLosesOnlyTheUnrecordedChunks";
  const std::uint64_t hold = std::strtoull(hold_text, nullptr, 10);
  const std::filesystem::path meet_dir(meet);
  SchedulerWorld w;
  const Bytes file = crash_file();
  const std::string cid = media::compute_cid(file);
  FakePeer held = holding(file);
  held.latency = runtime::Duration::zero();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::filesystem::path partmeta = *media::partmeta_path(w.dir.path(), cid);
  held.tamper = [sent, hold, meet_dir, partmeta](std::uint64_t, Bytes&) {
    const std::uint64_t n = sent->fetch_add(1);
    if (n < hold) return;
    // The first chunk's entry is written after its bytes, off this thread, so it
    // can still be on its way after `hold` answers; holding before it lands would
    // leave a record that lists nothing. The next answers go out until it has,
    // short of the last one.
    if (count_set(recorded_chunks(partmeta)) == 0 && n + 2 < kCrashChunks) return;
    (void)write_file_atomic(meet_dir / "held", as_bytes(std::to_string(hold)));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  const PeerId peer = w.swarm->add_peer(std::move(held));
  w.request(cid, peer);
  ASSERT_TRUE(write_file_atomic(meet_dir / "where", as_bytes(w.dir.path().string())));
  // The activation on the usual steps; from the first chunk question on, the
  // clock creeps.
  ASSERT_TRUE(w.drive([&] { return !w.swarm->chunks_asked().empty(); }));
  (void)w.drive([] { return false; }, std::chrono::hours(24), std::chrono::microseconds(1));
}

TEST(SchedulerCrash, AKillLosesOnlyTheUnrecordedChunks) {
  const Bytes file = crash_file();
  const std::string cid = media::compute_cid(file);
  for (const std::uint64_t hold : kCrashHolds) {
    SCOPED_TRACE(hold);
    quorbelle::testing::TempDir meet;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SchedulerCrash.DISABLED_DownloadsUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kCrashMeetEnv) + "=" + meet.path().string());
    env_text.push_back(std::string(kCrashHoldEnv) + "=" + std::to_string(hold));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Its data folder, then the word that its peer holds it still.
    std::optional<std::filesystem::path> where;
    bool held = false;
    int status = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!held && !ended && std::chrono::steady_clock::now() < give_up) {
      if (!where) {
        if (auto text = read_text_file(meet.path() / "where")) where = std::filesystem::path(*text);
      }
      held = std::filesystem::exists(meet.path() / "held");
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!held) std::this_thread::sleep_for(1ms);
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the downloading process ended by itself";
    ASSERT_TRUE(held) << "the peer never held the download";
    ASSERT_TRUE(where);
    const std::filesystem::path partmeta = *media::partmeta_path(*where, cid);
    struct Cleanup {
      std::filesystem::path dir;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } cleanup{*where};
    const std::filesystem::path part = *media::part_file_path(*where, cid);

    // Every chunk the record lists is on disk with the item's bytes.
    const std::vector<bool> listed = recorded_chunks(partmeta);
    ASSERT_EQ(listed.size(), kCrashChunks);
    auto on_disk = read_file(part);
    ASSERT_TRUE(on_disk);
    ASSERT_EQ(on_disk->size(), file.size());
    std::size_t written = 0;
    for (std::uint64_t i = 0; i < kCrashChunks; ++i) {
      const std::uint64_t off = i * kChunkSize, len = std::min<std::uint64_t>(kChunkSize, file.size() - off);
      const bool same = std::equal(file.begin() + off, file.begin() + off + len, on_disk->begin() + off);
      if (listed[i]) {
        EXPECT_TRUE(same) << "chunk " << i << " is on record but not on disk";
      }
      if (same) ++written;
    }
    ASSERT_GT(count_set(listed), 0u);
    ASSERT_LT(count_set(listed), kCrashChunks);
    EXPECT_GT(written, count_set(listed)) << "no chunk was written past the record";

    // The resume in a new process's place: same files, the same peer.
    SchedulerWorld w;
    std::filesystem::create_directories(w.dir.path() / "media");
    std::filesystem::copy_file(part, *media::part_file_path(w.dir.path(), cid));
    std::filesystem::copy_file(partmeta, *media::partmeta_path(w.dir.path(), cid));
    const PeerId peer = w.swarm->add_peer(holding(file));
    w.request(cid, peer);
    ASSERT_TRUE(w.drive([&] { return w.ready(cid); }, 10min));
    std::vector<std::uint64_t> asked;
    for (const auto& ask : w.swarm->chunks_asked()) asked.push_back(ask.offset / kChunkSize);
    std::sort(asked.begin(), asked.end());
    std::vector<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < kCrashChunks; ++i) {
      if (!listed[i]) missing.push_back(i);
    }
    EXPECT_EQ(asked, missing);
    auto stored = read_file(w.dir.path() / "media" / cid);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == file);
  }
}

TEST(Scheduler, EndsAtItsNextIdleWaitOnceEverySenderIsGone) {
  SchedulerWorld w;
  ASSERT_TRUE(w.drive([&] { return w.passes >= 0; }, 1s));
  w.requests.reset();
  ASSERT_TRUE(w.drive([&] { return *w.done; }, 5s));
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
