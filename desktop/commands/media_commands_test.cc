// The media commands that fetch, read, file and delete stored media, against a
// real store and data folder, with a recorder in place of the network loop (the
// commands' own decisions: what is asked of whom, what is written, refused or
// removed). Their work between real nodes is in media_two_nodes_test.cc.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/identity/identity.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "desktop/commands/media_access.h"
#include "desktop/commands/media_delete.h"
#include "desktop/commands/media_fetch.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/events/deletion.h"
#include "desktop/state/notfound_park.h"
#include "desktop/state/upload_record.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandsTest;
using namespace std::chrono_literals;
using crypto::PeerId;
using testing::Reply;

// These ids go through group_folder_name, whose result the fixture dereferences unchecked, so a
// replacement must still be an id which that function accepts, and the two must differ.
const std::string kGroup(64, 'a');
const std::string kOtherGroup(64, 'b');

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Adds two named groups and a set of helpers to the shared fixture. Tests put messages and files
// in place, run a command by its name with JSON arguments, then look at four traces: the answer,
// the recorded events, the commands seen by the network side (`received`) and the requests waiting
// for the scheduler. Time is simulated, so retries and limits pass only when a test advances the
// clock.
class MediaCommandsTest : public CommandsTest {
 protected:
  // The capacity is a parameter so that a derived fixture can make the command channel small
  // enough to fill. The groups are saved with their names because the name is part of what a
  // group's media folder is derived from.
  explicit MediaCommandsTest(std::size_t capacity = state::kCommandChannelCapacity) : CommandsTest(capacity) {
    const std::vector<std::pair<std::string, std::string>> groups = {{kGroup, "Viaje"}, {kOtherGroup, "Casa"}};
    for (const auto& [id, name] : groups) {
      wire::Group g;
      g.id = id;
      g.name = name;
      EXPECT_TRUE(store->groups().save_group(g));
    }
  }

  // A message of `sender` (ours by default) carrying `cid`.
  wire::ChatMessage message(const std::string& id, const std::string& group, const std::string& cid,
                            std::uint64_t size = 0, std::optional<Bytes> sender = std::nullopt) {
    // An empty `cid` makes a text-only message: type and filename then stay empty too. Tests that
    // need other fields change the returned copy and insert it again under a new id, since this
    // helper has already written its own row.
    wire::ChatMessage m;
    m.id = id;
    m.group_id = group;
    m.sender_peer_id = sender ? *sender : peer.to_bytes();
    m.sender_name = "Ana";
    m.timestamp = 100;
    m.media_cid = cid;
    m.media_type = cid.empty() ? "" : "image/jpeg";
    m.media_filename = cid.empty() ? "" : "photo.jpg";
    m.media_size = size;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(store->messages().insert_message(m));
    return m;
  }

  fs::path media_root() const { return dir.path() / "media"; }
  fs::path group_folder(const std::string& group, const std::string& name) const {
    return media_root() / *media::group_folder_name(group, name);
  }

  // Files `content` into the group's folder as the scheduler does, indexed.
  std::string file_into_group(const std::string& group, const std::string& group_name, std::string_view content,
                              const std::string& name) {
    // The file is stored first, as both halves of the index entry depend on the result: the key is
    // the CID computed from the content, and the path ends in the name the store reports, which
    // need not be the one asked for. The path is relative to the media root, as in
    // "folder/photo.jpg".
    auto folder = *media::group_folder_name(group, group_name);
    auto stored = media::store_group_media(media_root(), folder, bytes_of(content), "image/jpeg", name);
    EXPECT_TRUE(stored);
    EXPECT_TRUE(store->media().set_media_path(stored->cid, folder + "/" + stored->stored_name));
    return stored->cid;
  }

  // Payloads are the JSON texts as emitted, in order of emission. A CID is therefore compared with
  // its dumped, quoted form, and an event without data shows as the text "null".
  std::vector<std::string> event_payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  // Empties the scheduler's channel: a second call returns only what was queued since the first. A
  // test that wants to look at a request must keep the returned vector.
  std::vector<state::DownloadRequest> queued_downloads() {
    std::vector<state::DownloadRequest> out;
    while (auto item = net.downloads.try_recv()) out.push_back(std::move(*item));
    return out;
  }

  std::size_t count_received(std::string_view name) const {
    return static_cast<std::size_t>(std::count(received.begin(), received.end(), name));
  }

  // The fetch command answers before its background task is over, and the task's CID stays in this
  // set until then. Waiting here keeps a test from judging, or ending, while the task still runs.
  void wait_inflight_empty() {
    EXPECT_TRUE(run_until([&] { return app->on_demand_inflight->get().empty(); }));
  }

  // Steps the clock a second at a time until `done` holds or `limit` passed.
  bool step_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    // Both ends are included: a limit of 80s gives 81 rounds. A round checks up to 20 times with a
    // millisecond of real sleep after each failed check, so a condition that never holds costs at
    // least 1.6 seconds of real time.
    for (auto t = 0s; t <= limit; t += 1s) {
      // Lets the loop and the blocking pool settle for a moment of real time.
      for (int i = 0; i < 20; ++i) {
        // Drains the loop until a poll finds nothing to run, so that `done` sees the effects of
        // all work that was ready. The real sleep below is for work on other threads, which the
        // simulated clock does not move.
        while (net.loop.poll() > 0) {
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      advance(1000ms, 250ms);
    }
    // One last look, because the final advance of the clock may be what made the condition true.
    return done();
  }
};

// A well-formed content id of bytes no test stores.
std::string unique_cid(char c) { return media::compute_cid(bytes_of(std::string("not stored ") + c)); }

// ---------------------------------------------------------------- on demand

TEST_F(MediaCommandsTest, AStoredItemIsReportedAtOnceWithoutAnyNetworkWork) {
  serve({});
  // store_media_bytes is given the data folder and files under "media" itself, while
  // store_group_media takes the media root. Mixing up the two would put the file where the
  // commands do not look.
  const std::string cid = *media::store_media_bytes(dir.path(), bytes_of("stored bytes"), "image/png");
  // The author may be null, as here, absent, an empty string or a peer id in Base58; the tests of
  // this command use all four forms.
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", cid}, {"groupId", kGroup}, {"author", nullptr}}.dump()).text,
            "null");
  EXPECT_EQ(event_payloads("media-ready"), std::vector<std::string>{json(cid).dump()});
  // A stored item must return before the bookkeeping of a fetch: an entry left in either
  // collection would make a later request look like part of a burst or like a task still running.
  EXPECT_TRUE(app->recent_fetch_requests->get().empty());
  EXPECT_TRUE(app->on_demand_inflight->get().empty());
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(queued_downloads().empty());
}

TEST_F(MediaCommandsTest, AParkedItemCostsNoNetworkAndNoListEntry) {
  serve({});
  const std::string cid = unique_cid('1');
  // Parking takes the CID alone, neither app nor store, so the mark may outlast this test. The
  // seed '1' is used by no other test here, which keeps their items from being parked by accident.
  state::park_not_found_cid(cid);
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", cid}, {"groupId", kGroup}}.dump()).text, "null");
  ASSERT_EQ(call("prefetch_media", json{{"cid", cid}}.dump()).text, "null");
  ASSERT_EQ(call("fetch_hls_segment", json{{"cid", cid}}.dump()).text, "null");
  EXPECT_TRUE(event_payloads("media-ready").empty());
  EXPECT_TRUE(app->recent_fetch_requests->get().empty());
  // The field holds a deadline in Unix milliseconds; zero means that no foreground window was ever
  // opened.
  EXPECT_EQ(app->foreground_until_ms->load(), 0u);
  EXPECT_TRUE(received.empty());
}

// A small item: the author is asked, then every peer, the scheduler gets it
// under the author's id, and the file that lands is reported by the wait loop.
TEST_F(MediaCommandsTest, ASmallItemAsksTheAuthorAndEveryPeerAndReportsTheFileWhenItLands) {
  serve({});
  const Bytes content = bytes_of("a small picture");
  const std::string cid = media::compute_cid(content);
  const PeerId author = PeerId::random();
  message("m-small", kGroup, cid, content.size(), author.to_bytes());
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", cid}, {"groupId", kGroup}, {"author", author.to_base58()}}.dump())
                .text,
            "null");
  // The requests go out after the call has answered. Waiting for the last one first is what lets
  // the next line compare the whole list, and with it the order: author, then everyone.
  ASSERT_TRUE(run_until([&] { return count_received("RequestMediaFromAll") == 1; }));
  EXPECT_EQ(received, (std::vector<std::string>{"RequestMediaFrom", "RequestMediaFromAll"}));
  EXPECT_TRUE(app->cancel_all_downloads->load()) << "the first request of a burst cancels the others";
  EXPECT_GT(app->foreground_until_ms->load(), static_cast<std::uint64_t>(runtime::unix_millis()));
  auto items = queued_downloads();
  ASSERT_EQ(items.size(), 1u);
  // Taking the requests once into `items` matters, since queued_downloads leaves the channel empty
  // behind it.
  EXPECT_EQ(items[0].peer, author);
  EXPECT_EQ(items[0].cid, cid);

  // Nothing yet: the first passes sleep and ask again.
  advance(3100ms);
  ASSERT_TRUE(run_until([&] { return count_received("RequestMediaFromAll") == 2; }));
  EXPECT_TRUE(event_payloads("media-ready").empty());
  // The file is put on disk directly, with no network event to announce it. The report can
  // therefore come only from the waiting task looking at the disk again on one of its later
  // rounds.
  ASSERT_TRUE(media::store_media_bytes(dir.path(), content, "image/jpeg"));
  ASSERT_TRUE(step_until([&] { return !event_payloads("media-ready").empty(); }, 10s));
  EXPECT_EQ(event_payloads("media-ready"), std::vector<std::string>{json(cid).dump()});
  // The entry has to go after the report too: while a CID is in the set, another request for it
  // starts no task.
  wait_inflight_empty();
}

// One case of the size boundary: the size recorded in the stored message, and whether the item
// must then be left to the scheduler without a request for the whole file.
struct SizeCase {
  std::uint64_t size;
  bool large;
};

TEST_F(MediaCommandsTest, OnlyAnItemAboveTenMebibytesSkipsTheWholeFileRequest) {
  serve({});
  // Ten mebibytes are 10 x 1'048'576 = 10'485'760 bytes. That exact size still takes the small
  // path, one byte more takes the large one, and 0 stands for an item whose size nobody recorded,
  // which is treated as small.
  const SizeCase cases[] = {{10'485'760, false}, {10'485'761, true}, {0, false}};
  char c = 'c';
  for (const SizeCase& k : cases) {
    SCOPED_TRACE(k.size);
    received.clear();
    // A new CID for each case, so that no case meets the recent-list entry of the one before.
    const std::string cid = unique_cid(c++);
    // The command gets no size as an argument; it can learn it only from a stored message that
    // carries the CID. For size 0 no message is written at all.
    if (k.size != 0) message("m-" + cid.substr(0, 4), kGroup, cid, k.size);
    ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", cid}, {"groupId", kGroup}, {"author", ""}}.dump()).text, "null");
    // The condition empties the queue each time it is evaluated, so it ends either on the pass
    // that takes exactly one request or once the task has already left the in-flight set. What was
    // taken is not needed afterwards.
    ASSERT_TRUE(run_until([&] { return queued_downloads().size() == 1 || !app->on_demand_inflight->get().count(cid); }));
    if (k.large) {
      // Zero requests prove something only after the task has ended; counted earlier, the result
      // could merely mean that it had not got that far.
      wait_inflight_empty();
      EXPECT_EQ(count_received("RequestMediaFromAll"), 0u);
    } else {
      EXPECT_TRUE(run_until([&] { return count_received("RequestMediaFromAll") == 1; }));
      // The small path keeps watching; let it run out.
      ASSERT_TRUE(step_until([&] { return app->on_demand_inflight->get().empty(); }, 80s));
      EXPECT_EQ(count_received("RequestMediaFromAll"), 10u) << "one first request and nine retries";
    }
  }
}

TEST_F(MediaCommandsTest, ABurstCancelsOnceAndARepeatedRequestStartsNoSecondTask) {
  serve({});
  const std::string first = unique_cid('f');
  const std::string second = unique_cid('g');
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", first}, {"groupId", kGroup}}.dump()).text, "null");
  ASSERT_TRUE(run_until([&] { return app->cancel_all_downloads->load(); }));
  // Without this reset the flag would still be up from the first request, and the later check that
  // joining a burst cancels nothing could not tell the two apart.
  app->cancel_all_downloads->store(false);  // the scheduler took it
  const std::uint64_t window = app->foreground_until_ms->load();
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", second}, {"groupId", kGroup}}.dump()).text, "null");
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", first}, {"groupId", kGroup}}.dump()).text, "null");
  // Three calls, but two requests: the repeated one finds its CID in flight and starts nothing.
  // The set below holds two CIDs for the same reason.
  ASSERT_TRUE(run_until([&] { return count_received("RequestMediaFromAll") == 2; }));
  EXPECT_FALSE(app->cancel_all_downloads->load()) << "a request that joins a burst cancels nothing";
  EXPECT_GE(app->foreground_until_ms->load(), window);
  EXPECT_EQ(app->on_demand_inflight->get().size(), 2u);
  const auto recent = app->recent_fetch_requests->get();
  // The list keeps one entry per CID and moves a repeated one to the end: after first, second,
  // first it reads second, first.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.back().first, first) << "the repeated request is the newest";
  ASSERT_TRUE(step_until([&] { return app->on_demand_inflight->get().empty(); }, 80s));
  // After the burst has ended the next request starts a new one.
  ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", second}, {"groupId", kGroup}}.dump()).text, "null");
  EXPECT_TRUE(run_until([&] { return app->cancel_all_downloads->load(); }));
}

TEST_F(MediaCommandsTest, TheRecentListKeepsTheNewestEight) {
  serve({});
  std::vector<std::string> cids;
  // Nine CIDs, from the seeds 'h' to 'p', for a list of eight. The oldest falls out and the order
  // stays oldest first, so recent[0] is cids[1] and recent[7] is cids[8].
  for (char c = 'h'; c < 'h' + 9; ++c) {
    cids.push_back(unique_cid(c));
    ASSERT_EQ(call("fetch_media_on_demand", json{{"cid", cids.back()}, {"groupId", ""}}.dump()).text, "null");
  }
  const auto recent = app->recent_fetch_requests->get();
  ASSERT_EQ(recent.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(recent[i].first, cids[i + 1]);
}

TEST_F(MediaCommandsTest, PrefetchAndSegmentFetchQueueTheSchedulerOnlyForAVezuzShard) {
  serve({});
  const std::string cid = unique_cid('p');
  // An author that does not parse is no error. The question to one peer is skipped and only the
  // one to everybody goes out, as the next check shows.
  ASSERT_EQ(call("prefetch_media", json{{"cid", cid}, {"author", "not a peer id"}}.dump()).text, "null");
  EXPECT_EQ(received, std::vector<std::string>{"RequestMediaFromAll"});
  EXPECT_TRUE(queued_downloads().empty());
  EXPECT_EQ(app->foreground_until_ms->load(), 0u) << "a prefetch takes no priority";

  {
    // The CID is the same in both halves of the test. What changes for the second is this registry
    // entry, a valid author and the segment command.
    wire::LethePeer storage{.peer_id = PeerId::random()};
    storage.shard_bits = 0;
    storage.shard_prefixes = {""};
    // The registry counts in Unix seconds, unlike foreground_until_ms, which is in milliseconds.
    storage.last_seen = static_cast<std::uint64_t>(runtime::unix_seconds());
    // The guard lives only in this block, so the registry is unlocked again before the next
    // command runs.
    auto guard = app->lethe_registry->try_lock();
    ASSERT_TRUE(guard);
    (**guard).insert_or_assign(storage.peer_id, storage);
  }
  // Drops the prefetch's request, so that the exact comparison below covers the segment fetch
  // alone.
  received.clear();
  const PeerId author = PeerId::random();
  ASSERT_EQ(call("fetch_hls_segment", json{{"cid", cid}, {"author", author.to_base58()}}.dump()).text, "null");
  EXPECT_EQ(received, (std::vector<std::string>{"RequestMediaFrom", "RequestMediaFromAll"}));
  auto items = queued_downloads();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].peer, author);
  // Unlike a prefetch, a segment is wanted for playback now, so fetching one opens the foreground
  // window.
  EXPECT_GT(app->foreground_until_ms->load(), 0u);
}

// ---------------------------------------------------------------- transfer control

TEST_F(MediaCommandsTest, SeeksInsideTheWindowAroundTheLastAcceptedOffsetAreIgnored) {
  const std::string cid = unique_cid('s');
  struct Seek {
    std::uint64_t offset;
    bool accepted;
  };
  // The window edges are inclusive and count from the last accepted offset, which starts at 0.
  // 5'242'880 is ignored and 5'242'881 accepted. From 100'000'000, going back to 47'571'200 is
  // exactly 52'428'800 and ignored; one byte further back is accepted. From 47'571'199, offset 0
  // is still inside the backward window, 52'814'080 lies 5'242'881 ahead and is accepted, and
  // 58'056'960 is then exactly 5'242'880 ahead and ignored.
  const Seek seeks[] = {{5'242'880, false},   {5'242'881, true},    {100'000'000, true},  {104'000'000, false},
                        {47'571'200, false},  {47'571'199, true},   {20'000'000, false},  {0, false},
                        {52'814'080, true},   {58'056'960, false}};
  std::uint64_t last = 0;
  for (const Seek& s : seeks) {
    SCOPED_TRACE(s.offset);
    ASSERT_EQ(call("seek_media_download", json{{"cid", cid}, {"byteOffset", s.offset}}.dump()).text, "null");
    // No waiting is needed: the hint is in the channel when the command answers. Reading it in
    // every round also keeps an accepted seek from being mistaken for the result of the next one.
    auto hint = net.seeks.try_recv();
    EXPECT_EQ(hint.has_value(), s.accepted) << "after " << last;
    if (hint) {
      EXPECT_EQ(hint->cid, cid);
      EXPECT_EQ(hint->offset, s.offset);
      // Follows accepted seeks only, as the command does. An ignored offset must not move the
      // reference, or a series of small steps could creep any distance without one being accepted.
      last = s.offset;
    }
  }
}

TEST_F(MediaCommandsTest, CancellingAnUploadRaisesItsFlagAndCancelsNoOther) {
  // The record is shared with the app's map, so the test can watch the flag through its own
  // pointer.
  auto record = std::make_shared<state::UploadRecord>();
  record->upload_id = "up-1";
  record->filename = "video.mp4";
  {
    auto guard = app->uploads->try_lock();
    ASSERT_TRUE(guard);
    (**guard)["up-1"] = record;
  }
  // An unknown upload id is answered like a known one; the upload may have ended before the
  // request came.
  ASSERT_EQ(call("cancel_upload", json{{"uploadId", "up-2"}}.dump()).text, "null");
  EXPECT_FALSE(record->cancelled.load());
  ASSERT_EQ(call("cancel_upload", json{{"uploadId", "up-1"}}.dump()).text, "null");
  EXPECT_TRUE(record->cancelled.load());

  // The CID is only noted for the scheduler, so its form is not checked, and asking twice leaves
  // one entry because the requests are kept as a set.
  ASSERT_EQ(call("cancel_media_download", json{{"cid", "x"}}.dump()).text, "null");
  ASSERT_EQ(call("cancel_media_download", json{{"cid", "x"}}.dump()).text, "null");
  EXPECT_EQ(app->cancelled_downloads->get(), state::StringSet{"x"});
  ASSERT_EQ(call("cancel_all_media_downloads").text, "null");
  EXPECT_TRUE(app->cancel_all_downloads->load());
}

TEST_F(MediaCommandsTest, MediaSourcesTellWhichItemsLieOnDisk) {
  const std::string filed = file_into_group(kGroup, "Viaje", "filed bytes", "photo.jpg");
  const std::string missing = unique_cid('m');
  auto answer = call("get_media_sources", json{{"cids", {filed, missing, filed, "../identity.mnemonic"}}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  const json got = json::parse(answer.text);
  // Four names were asked about, one of them twice. The answer is an object keyed by name, hence
  // three entries, and a name that is no CID is reported as not on disk without failing the whole
  // call.
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got[filed]["in_disk"], true);
  EXPECT_EQ(got[missing]["in_disk"], false);
  EXPECT_EQ(got["../identity.mnemonic"]["in_disk"], false);
  EXPECT_EQ(call("get_media_sources", json{{"cids", json::array()}}.dump()).text, "{}");
}

// ---------------------------------------------------------------- local access

TEST_F(MediaCommandsTest, GetMediaReadsStoredFilesAndRefusesHugeOnesWithoutReadingThem) {
  const std::string cid = *media::store_media_bytes(dir.path(), bytes_of("pixels"), "image/png");
  auto small = call("get_media", json{{"cid", cid}}.dump());
  ASSERT_TRUE(small.ok);
  // The type is the one given when the item was stored, not one found in the bytes, which are no
  // PNG at all.
  EXPECT_EQ(json::parse(small.text), (json{{"data", "cGl4ZWxz"}, {"mime_type", "image/png"}}));

  // A sparse file far beyond the bound under a CID's name.
  const std::string big = unique_cid('z');
  {
    const fs::path path = dir.path() / "media" / big;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file with ftruncate sets its size without writing the data, so 3 GiB cost
    // next to no disk space. That is 48 times kMaxInlineMediaBytes, and the refusal has to come
    // from the size alone.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3ull << 30)), 0);
    ::close(fd);
  }
  auto huge = call("get_media", json{{"cid", big}}.dump());
  ASSERT_FALSE(huge.ok);
  EXPECT_NE(huge.text.find("demasiado grande"), std::string::npos) << huge.text;

  // A well-formed CID without a file, a path and an empty name get the same answer, so the caller
  // need not tell a malformed id from a missing item.
  const std::vector<std::string> bad_cids = {unique_cid('y'), "../db/quorbelle.db", ""};
  for (const std::string& bad : bad_cids) {
    auto refused = call("get_media", json{{"cid", bad}}.dump());
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, kMediaNotLocal);
  }
}

TEST_F(MediaCommandsTest, FilingNeverReplacesAFileThatIsAlreadyThere) {
  const Bytes content = bytes_of("the travelling photo");
  const std::string cid = *media::store_media_bytes(dir.path(), content, "image/jpeg");
  message("m-file", kGroup, cid);
  const fs::path folder = group_folder(kGroup, "Viaje");
  fs::create_directories(folder);
  // The name that filing tries when the plain one is taken carries the first eight characters of
  // the CID. Both names are occupied below, which forces the command to find a third.
  const std::string suffix = cid.substr(0, 8);
  ASSERT_TRUE(write_file_atomic(folder / "photo.jpg", bytes_of("someone else's photo")));
  ASSERT_TRUE(write_file_atomic(folder / ("photo_" + suffix + ".jpg"), bytes_of("an older copy")));

  auto answer = call("save_media_to_disk", json{{"cid", cid}, {"filename", "ignored.jpg"}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  // The test takes the final name from the answer instead of predicting it. What counts is the
  // folder, the content and that the two older files keep their bytes.
  const fs::path landed = json::parse(answer.text).get<std::string>();
  EXPECT_EQ(landed.parent_path(), folder);
  EXPECT_EQ(*read_file(landed), content);
  EXPECT_EQ(*read_file(folder / "photo.jpg"), bytes_of("someone else's photo"));
  EXPECT_EQ(*read_file(folder / ("photo_" + suffix + ".jpg")), bytes_of("an older copy"));
  EXPECT_FALSE(fs::exists(dir.path() / "media" / cid)) << "the item moved";
  // The index must follow the move, relative to the media root; an entry left behind would make
  // the item look absent although it lies on disk.
  EXPECT_EQ(*store->media().get_media_path(cid), folder.filename().string() + "/" + landed.filename().string());

  // Asked again, the filed item stays where it is.
  auto again = call("save_media_to_disk", json{{"cid", cid}, {"filename", ""}}.dump());
  ASSERT_TRUE(again.ok);
  // Filing is repeatable: an item already in its group's folder is answered with its present path
  // and gets no new suffix.
  EXPECT_EQ(json::parse(again.text).get<std::string>(), landed.string());
  EXPECT_EQ(*read_file(landed), content);
}

TEST_F(MediaCommandsTest, FilingTakesOnlyTheLastNameComponentAndCopiesVezuzFragments) {
  const Bytes content = bytes_of("a replica this node keeps for others");
  const std::string cid = media::compute_cid(content);
  // Fragments lie one level down, in a folder named by the first two characters of their CID, and
  // have no entry in the media index here. The command has to find the item in this place too.
  const fs::path fragment = media::default_lethe_root(dir.path()) / cid.substr(0, 2) / cid;
  fs::create_directories(fragment.parent_path());
  ASSERT_TRUE(write_file_atomic(fragment, content));
  // Writes a plain text row first; the copy then becomes a second message with a filename that the
  // helper cannot set.
  wire::ChatMessage m = message("m-frag", kGroup, "");
  m.id = "m-frag2";
  m.media_cid = cid;
  m.media_filename = "../../../etc/evil.jpg";
  ASSERT_TRUE(store->messages().insert_message(m));

  auto answer = call("save_media_to_disk", json{{"cid", cid}, {"filename", "x"}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  const fs::path landed = json::parse(answer.text).get<std::string>();
  // The name comes from the message that carries the item, cut to its last component:
  // "../../../etc/evil.jpg" lands as "evil.jpg" inside the group's folder. The "x" passed in the
  // call is not used.
  EXPECT_EQ(landed, group_folder(kGroup, "Viaje") / "evil.jpg");
  EXPECT_EQ(*read_file(landed), content);
  EXPECT_EQ(*read_file(fragment), content) << "the fragment stays with the storage layer";
}

TEST_F(MediaCommandsTest, AnItemThatIsNotStoredIsQueuedForDownload) {
  const std::string cid = unique_cid('q');
  // The answer is a JSON string in either case, so the caller must tell this word from the path it
  // gets for a stored item.
  EXPECT_EQ(call("save_media_to_disk", json{{"cid", cid}, {"filename", "a.jpg"}}.dump()).text, json("downloading").dump());
  auto items = queued_downloads();
  ASSERT_EQ(items.size(), 1u);
  // No message names an author for this CID, so the request is queued under this node's own id.
  EXPECT_EQ(items[0].peer, peer);
  EXPECT_EQ(call("get_media_server_port").text, "0");
}

// ---------------------------------------------------------------- download by CID

TEST_F(MediaCommandsTest, DownloadByCidRecordsAStoredFileAndKeepsTheRowsNameAndType) {
  serve(confirm_subscriptions);
  const std::string cid = *media::store_shared_media(dir.path(), bytes_of("library bytes"), "image/webp");
  ASSERT_EQ(call("download_by_cid", json{{"cid", cid}}.dump()).text, "null");
  auto row = *store->albums().get_shared_file(cid);
  ASSERT_TRUE(row);
  // With no earlier row and no message to name the file, the CID itself serves as its name. The
  // size is that of the stored bytes: "library bytes" has 13.
  EXPECT_EQ(row->filename, cid);
  EXPECT_EQ(row->mime_type, "image/webp");
  EXPECT_EQ(row->size, 13);

  // Gives the row a proper name and an album. The second download must leave both alone and not
  // fall back to the CID as the name.
  ASSERT_TRUE(store->albums().save_shared_file(cid, "vacaciones.webp", "image/webp", 13, "album-1"));
  ASSERT_EQ(call("download_by_cid", json{{"cid", cid}}.dump()).text, "null");
  row = *store->albums().get_shared_file(cid);
  EXPECT_EQ(row->filename, "vacaciones.webp");
  EXPECT_EQ(row->album_id, "album-1");

  const std::string missing = unique_cid('d');
  auto refused = call("download_by_cid", json{{"cid", missing}}.dump());
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "No hay peers conectados");
  // A refused call leaves no row, so the library does not list a file that nobody is fetching.
  EXPECT_FALSE(*store->albums().get_shared_file(missing));
}

// A peer that never answers its META question must not stop the others; the
// record waits for the file.
TEST_F(MediaCommandsTest, DownloadByCidMovesPastASilentPeerAndRecordsOnlyACompleteFile) {
  const PeerId silent = PeerId::random();
  const PeerId holder = PeerId::random();
  const Bytes content = bytes_of("arrives later");
  const std::string cid = media::compute_cid(content);
  // Keeps the unanswered question, and with it its reply end, alive. If the command were
  // destroyed, the question could end by that and not by the time limit this test is about.
  std::vector<state::NetworkCommand::MediaV2Meta> held;
  serve([&](state::NetworkCommand& c) {
    // The silent peer comes first in the list, so the holder is reached only if the command gets
    // past it.
    if (auto* g = std::get_if<state::NetworkCommand::GetConnectedPeers>(&c.kind)) (void)g->reply.send({silent, holder});
    if (auto* m = std::get_if<state::NetworkCommand::MediaV2Meta>(&c.kind)) {
      if (m->peer == silent) {
        held.push_back(std::move(*m));  // never answered
      } else {
        (void)m->reply.send(state::MediaMeta{"", 5'000'000});
      }
    }
  });
  // The call answers while the first question is still open; finding a holder and watching for the
  // file go on in the background.
  ASSERT_EQ(call("download_by_cid", json{{"cid", cid}}.dump()).text, "null");
  ASSERT_TRUE(run_until([&] { return held.size() == 1; }));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(kMetaQuestionLimit) + 200ms);
  ASSERT_TRUE(run_until([&] { return count_received("RequestMediaFromAll") == 1; }));
  // More than two watch rounds, at one every two seconds, pass without the file.
  advance(5000ms);
  EXPECT_FALSE(*store->albums().get_shared_file(cid)) << "no record before the file is here";
  ASSERT_TRUE(media::store_media_bytes(dir.path(), content, "image/gif"));
  // Five seconds are enough because the watch looks every two.
  ASSERT_TRUE(step_until([&] { return store->albums().get_shared_file(cid)->has_value(); }, 5s));
  auto row = *store->albums().get_shared_file(cid);
  // Size and type are those of the file on disk, 13 bytes and a GIF, not the 5'000'000 bytes the
  // holder announced.
  EXPECT_EQ(row->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row->mime_type, "image/gif");
  EXPECT_TRUE(event_payloads("share-download-error").empty());
}

// ---------------------------------------------------------------- deletion

TEST_F(MediaCommandsTest, OnlyTheSenderDeletesAndTheSignalIsSignedAndCarriesTheContent) {
  serve({});
  const std::string own_cid = file_into_group(kGroup, "Viaje", "own photo", "photo.jpg");
  message("m-own", kGroup, own_cid);
  const PeerId other = PeerId::random();
  // Serves two checks: a message of someone else must not be deletable, and its use of the same
  // CID must keep the file when our own message goes.
  message("m-other", kGroup, own_cid, 0, other.to_bytes());

  // Someone else's message, our own under the wrong group, and one that does not exist. All three
  // get the same text, so the refusal does not say which condition failed.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"m-other", kGroup}, {"m-own", kOtherGroup}, {"missing", kGroup}};
  for (const auto& [id, group] : refusals) {
    auto refused = call("delete_media", json{{"messageId", id}, {"groupId", group}}.dump());
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Solo puedes eliminar tu propia media");
  }
  ASSERT_TRUE(run_until([] { return true; }));
  EXPECT_TRUE(published.empty());

  ASSERT_EQ(call("delete_media", json{{"messageId", "m-own"}, {"groupId", kGroup}}.dump()).text, "null");
  ASSERT_TRUE(run_until([&] { return published.size() == 1; }));
  EXPECT_EQ(published[0].topic, wire::group_topic(kGroup));
  // The signal is wrapped twice: the topic carries an envelope whose type says how to read its
  // payload, and the payload decodes to the deletion itself.
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, static_cast<std::int32_t>(wire::EnvelopeType::kDeleteMessage));
  auto signal = wire::DeleteMediaSignal::decode(envelope->payload);
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->media_cid, own_cid);
  // The signed text is rebuilt from the message id, the group, the signer and the timestamp
  // carried in the signal. Taking the time from anywhere else would give another text, and the
  // signature would not match.
  const std::string text = events::delete_message_text("m-own", kGroup, peer.to_base58(), signal->timestamp);
  EXPECT_TRUE(identity::verify_peer_signature(peer, bytes_of(text), signal->signature));
  EXPECT_FALSE(*store->messages().get_message(kGroup, "m-own"));
  // The other member's message still shows the same picture: the file stays.
  EXPECT_TRUE(fs::exists(group_folder(kGroup, "Viaje") / "photo.jpg"));
  const json deleted = {{"message_id", "m-own"}, {"group_id", kGroup}, {"media_cid", own_cid}};
  const auto payloads = event_payloads("message-deleted");
  ASSERT_EQ(payloads.size(), 1u);
  // Compares the whole object: a deletion that was sent carries no "pending" key, unlike the one
  // in the full-channel test.
  EXPECT_EQ(json::parse(payloads[0]), deleted);

  // The row is gone after the first deletion, so the repeat is refused like an unknown message and
  // sends no second signal.
  auto twice = call("delete_media", json{{"messageId", "m-own"}, {"groupId", kGroup}}.dump());
  EXPECT_FALSE(twice.ok);
}

TEST_F(MediaCommandsTest, DeletingTheLastMessageOfAFileRemovesEveryCopy) {
  serve({});
  const std::string cid = file_into_group(kGroup, "Viaje", "only here", "photo.jpg");
  // The same bytes give the same CID, so the item now exists twice, in the group's folder and
  // directly under "media" with its .mime companion. Deleting has to take both and the index
  // entry.
  ASSERT_TRUE(media::store_media_bytes(dir.path(), bytes_of("only here"), "image/jpeg"));
  message("m-last", kGroup, cid);
  ASSERT_EQ(call("delete_media", json{{"messageId", "m-last"}, {"groupId", kGroup}}.dump()).text, "null");
  EXPECT_FALSE(fs::exists(group_folder(kGroup, "Viaje") / "photo.jpg"));
  EXPECT_FALSE(fs::exists(dir.path() / "media" / cid));
  EXPECT_FALSE(fs::exists(dir.path() / "media" / (cid + ".mime")));
  EXPECT_FALSE(*store->media().get_media_path(cid));

  // A text-only message: an empty content id, absent from the record.
  message("m-text", kGroup, "");
  ASSERT_EQ(call("delete_media", json{{"messageId", "m-text"}, {"groupId", kGroup}}.dump()).text, "null");
  // The first deletion in this test published a signal too, so the one for the text message is the
  // second, at index 1.
  ASSERT_TRUE(run_until([&] { return published.size() == 2; }));
  auto envelope = wire::GossipEnvelope::decode(published[1].data);
  EXPECT_TRUE(wire::DeleteMediaSignal::decode(envelope->payload)->media_cid.empty());
}

// The same fixture with room for a single command in the channel, so one unread command blocks the
// next.
class MediaFullChannelTest : public MediaCommandsTest {
 protected:
  MediaFullChannelTest() : MediaCommandsTest(1) {}
};

// With the loop unable to take the deletion no member hears of it now: the
// message goes here, the deletion is kept as pending (to be sent when a member
// is back), and the call says so instead of answering done.
TEST_F(MediaFullChannelTest, ADeletionThatCannotBeSentIsKeptAndSaidToBePending) {
  const std::string cid = file_into_group(kGroup, "Viaje", "kept", "photo.jpg");
  message("m-full", kGroup, cid);
  net.handle->publish_to_topic("qrbl3/filler", {});  // the channel's one place
  // Uses start and not call: the answer comes only after the publish limit has passed, and the
  // clock moves only when this test advances it.
  Reply reply = start("delete_media", json{{"messageId", "m-full"}, {"groupId", kGroup}}.dump());
  // The command must already be waiting on the clock. Advanced too early, the time would pass
  // before its limit was set, and the limit would then lie in a future that never comes.
  ASSERT_TRUE(run_until([&] { return net.clock.sleepers() > 0; }));
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(kDeletePublishLimit) + 500ms);
  ASSERT_TRUE(run_until([&] { return reply->has_value(); }));
  // A deletion that could not be sent still counts as a success, because the message is gone
  // locally. Callers have to look at "pending" to see the difference.
  ASSERT_TRUE((*reply)->ok) << (*reply)->text;
  const json answer = json::parse((*reply)->text);
  EXPECT_EQ(answer.value("pending", false), true);
  EXPECT_EQ(answer.value("notice", std::string()), kDeletePending);
  EXPECT_FALSE(*store->messages().get_message(kGroup, "m-full"));
  auto deletion = store->history().get_deletion(kGroup, "m-full");
  ASSERT_TRUE(deletion && *deletion);
  // This state marks the deletion as ours and still to be sent, and it is what makes the group
  // appear in the list checked next. Without the row nothing would be left to send, as the message
  // itself no longer exists.
  EXPECT_EQ((*deletion)->owner, store::DeletionOwner::kOwnPending);
  EXPECT_EQ(*store->history().groups_with_pending_deletions(), std::vector<std::string>{kGroup});
  const auto payloads = event_payloads("message-deleted");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(json::parse(payloads[0]).value("pending", false), true);
}

// ---------------------------------------------------------------- clearing

TEST_F(MediaCommandsTest, ClearingAGroupKeepsWhatAnotherGroupOrTheLibraryUses) {
  const std::string own = file_into_group(kGroup, "Viaje", "only in this group", "a.jpg");
  // Filed only in the first group's folder, though a message of the second group shows it too.
  // What protects a file is being named by a message elsewhere, not the folder it lies in.
  const std::string shared = file_into_group(kGroup, "Viaje", "also in the other group", "b.jpg");
  const std::string library = *media::store_shared_media(dir.path(), bytes_of("in the library"), "image/png");
  ASSERT_TRUE(store->albums().save_shared_file(library, "lib.png", "image/png", 14, ""));
  message("g1", kGroup, own);
  message("g2", kGroup, shared);
  message("g3", kGroup, library);
  // A value that is no CID must neither stop the clearing nor be counted.
  message("g4", kGroup, "not a cid");
  message("o1", kOtherGroup, shared);

  auto answer = call("delete_group_media", json{{"groupId", kGroup}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  // Of the four items named by the group's messages one is removed: b.jpg is used by the other
  // group, lib.png is in the library, and the last names no file.
  EXPECT_EQ(answer.text, "1");
  EXPECT_FALSE(fs::exists(group_folder(kGroup, "Viaje") / "a.jpg"));
  EXPECT_FALSE(*store->media().get_media_path(own));
  EXPECT_TRUE(fs::exists(group_folder(kGroup, "Viaje") / "b.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "media" / "_shared" / library));
  // Checked before the second clearing, so it shows one event for one call, whatever number of
  // files went.
  EXPECT_EQ(event_payloads("media-storage-changed"), std::vector<std::string>{"null"});
  EXPECT_EQ(call("delete_group_media", json{{"groupId", kGroup}}.dump()).text, "0");

  // Clearing everything takes the shared file of the groups too, not the library.
  EXPECT_EQ(call("delete_all_media").text, "1");
  EXPECT_FALSE(fs::exists(group_folder(kGroup, "Viaje") / "b.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "media" / "_shared" / library));
  EXPECT_TRUE(*store->messages().get_message(kGroup, "g2")) << "conversations stay";
}

// A video watched as a stream is its segments here: they go with the group's
// media, those another group's video names stay, and the thumbnail stays for
// the tile.
TEST_F(MediaCommandsTest, ClearingAGroupTakesItsVideosSegmentsAndKeepsTheirThumbnails) {
  // Stores the content in the fragments folder under its own CID; different texts therefore give
  // separate files.
  auto fragment = [&](std::string_view content) {
    return *media::store_in_fragments_folder(media_root(), bytes_of(content), "video/mp4");
  };
  const std::string init = fragment("init of the video");
  const std::string first = fragment("first segment");
  const std::string common = fragment("segment both videos name");
  const std::string thumb = fragment("the video's thumbnail");
  wire::ChatMessage video = message("v1", kGroup, "");
  video.id = "v2";
  // The CID of bytes that were never stored: the message names a video of which only the pieces
  // are here, so the whole file adds nothing to the count.
  video.media_cid = media::compute_cid(bytes_of("the video, never fetched whole"));
  video.media_type = "video/mp4";
  video.thumb_cid = thumb;
  video.hls_init_cid = init;
  video.hls_segment_cids = {first, common};
  ASSERT_TRUE(store->messages().insert_message(video));
  // Starts as a copy of the first video and drops thumbnail and init segment, so that `common` is
  // the only piece both videos name.
  wire::ChatMessage elsewhere = video;
  elsewhere.id = "o2";
  elsewhere.group_id = kOtherGroup;
  elsewhere.media_cid = media::compute_cid(bytes_of("another video"));
  elsewhere.thumb_cid.clear();
  elsewhere.hls_init_cid.clear();
  elsewhere.hls_segment_cids = {common};
  ASSERT_TRUE(store->messages().insert_message(elsewhere));

  auto answer = call("delete_group_media", json{{"groupId", kGroup}}.dump());
  ASSERT_TRUE(answer.ok) << answer.text;
  // Two files go, `init` and `first`. The shared segment and the thumbnail stay, and the .mime
  // companion removed along with `init` is not counted.
  EXPECT_EQ(answer.text, "2");
  const fs::path fragments = media_root() / media::kFragmentsDirName;
  EXPECT_FALSE(fs::exists(fragments / init));
  EXPECT_FALSE(fs::exists(fragments / (init + ".mime")));
  EXPECT_FALSE(fs::exists(fragments / first));
  EXPECT_TRUE(fs::exists(fragments / common));
  EXPECT_TRUE(fs::exists(fragments / thumb));

  EXPECT_EQ(call("delete_all_media").text, "1");
  EXPECT_FALSE(fs::exists(fragments / common));
  // The thumbnail outlives even the full clearing, since the messages stay and their tiles still
  // show it.
  EXPECT_TRUE(fs::exists(fragments / thumb));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
