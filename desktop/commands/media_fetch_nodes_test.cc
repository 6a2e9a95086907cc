// Fetching, playing, downloading and deleting media between two real nodes on
// 127.0.0.1: A posts through its dispatcher as the page does; B, with its own
// store, media folder and local media server (whose missing HLS segments go to
// the HLS-fetch worker and so to the on-demand fetch), fetches and plays what A
// posted. The two nodes are the binary's shared two-node world.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/file_io.h"
#include "core/media/hls_cache.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/media/testing/media_fixtures.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/app_state.h"
#include "desktop/state/notfound_park.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandNode;
using namespace std::chrono_literals;

const std::string& kGroup = testing::kWorldGroup;
const std::string& kOtherGroup = testing::kWorldOtherGroup;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MediaFetchNodes : public testing::TwoNodeTest {
 protected:
  static std::uint16_t port() { return world().b_media_port(); }

  // Posts `file` from A and waits until B holds the message; its record.
  static json post(const fs::path& file, const std::string& mime, const std::string& group = kGroup) {
    CommandReply r = A().invoke("send_media_file", {{"groupId", group}, {"filePath", file.string()}, {"mimeType", mime}});
    EXPECT_TRUE(r.ok) << file << ": " << r.text;
    if (!r.ok) return json();
    json v = json::parse(r.text);
    const std::string id = v.at("id");
    EXPECT_TRUE(network::testing::wait_until(
        [&] {
          auto m = B().store().messages().get_message(group, id);
          return m && *m;
        },
        20s))
        << "B never got the message";
    return v;
  }

  // A 320x240 test video of `seconds`, posted from A as `name`; its record, with
  // its HLS objects.
  static json post_video(double seconds, const char* fixture, const std::string& name) {
    auto video = media::testing::video_fixture({.seconds = seconds, .width = 320, .height = 240, .extra_name = fixture});
    EXPECT_TRUE(video);
    if (!video) return json();
    const fs::path file = world().files() / name;
    fs::copy_file(*video, file, fs::copy_options::overwrite_existing);
    json posted = post(file, "video/mp4");
    EXPECT_TRUE(posted.contains("hls_segment_cids"));
    return posted;
  }

  static fs::path picture(const std::string& name, int seed) {
    const fs::path path = world().files() / name;
    auto made = media::testing::run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=" + std::to_string(160 + seed) + "x120", "-frames:v", "1",
                                             path.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return path;
  }

  // Where B keeps the CID now (anywhere the media library looks).
  static std::optional<fs::path> on_b(const std::string& cid) {
    auto indexed = B().store().media().get_media_path(cid);
    return media::resolve_media_file(B().data_dir(), media::media_root_dir(B().data_dir(), std::nullopt), cid,
                                     indexed && *indexed ? std::optional<std::string>(**indexed) : std::nullopt);
  }

  // A segment in B's HLS cache or on its disk.
  static bool held_segment(const std::string& cid) {
    if (on_b(cid)) return true;
    auto found = B().run([](state::AppState& s, std::string key) -> runtime::Task<bool> {
      auto guard = co_await s.hls_cache->mutex.lock();
      co_return s.hls_cache->cache.contains(key);
    }(B().state(), cid));
    return found.value_or(false);
  }

};

// B plays a video it does not hold through its own media server: each segment
// the player asks for is fetched from A on demand, from the start and after a
// seek. Then the page's on-demand fetch brings the whole file.
TEST_F(MediaFetchNodes, AVideoPlaysThroughTheMediaServerAndIsFetchedOnDemand) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const json posted = post_video(12, "fetch", "paseo.mp4");
  ASSERT_TRUE(posted.contains("hls_segment_cids"));
  const std::string cid = posted.at("media_cid");
  ASSERT_FALSE(on_b(cid)) << "B must not hold the video before it plays it";

  const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/hls/" + cid + "/playlist.m3u8";
  auto play = media::testing::run_command({"ffmpeg", "-v", "error", "-i", url, "-f", "null", "-"});
  EXPECT_EQ(play.exit_code, 0) << play.err;
  auto seek = media::testing::run_command({"ffmpeg", "-v", "error", "-ss", "9", "-i", url, "-f", "null", "-"});
  EXPECT_EQ(seek.exit_code, 0) << seek.err;
  // Every segment came from A: B holds each one now.
  for (const auto& segment : posted.at("hls_segment_cids")) {
    EXPECT_TRUE(held_segment(segment.get<std::string>())) << segment;
  }
  EXPECT_FALSE(on_b(cid)) << "playing fetched segments, not the whole file";

  CommandReply r = B().invoke("fetch_media_on_demand", {{"cid", cid}, {"groupId", kGroup},
                                                        {"author", A().node().peer().to_base58()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  ASSERT_TRUE(B().node().wait_for_event("media-ready", json(cid).dump(), 60s));
  auto held = on_b(cid);
  ASSERT_TRUE(held);
  EXPECT_EQ(media::compute_cid(as_bytes(read(*held))), cid);
  // Asked again, the stored file is reported at once.
  B().node().app().clear();
  ASSERT_TRUE(B().invoke("fetch_media_on_demand", {{"cid", cid}, {"groupId", kGroup}, {"author", nullptr}}).ok);
  EXPECT_EQ(B().node().payloads("media-ready"), std::vector<std::string>{json(cid).dump()});
  // Every fetch task ends once its item is here (a segment's within one pass).
  EXPECT_TRUE(network::testing::wait_until([&] { return B().state().on_demand_inflight->get().empty(); }, 15s));
}

// B seeks into a video whose segments A no longer holds in memory (its cache
// dropped them as idle): A cuts the video again and answers that the segment is
// being prepared meanwhile, and B asks again until it comes, rather than taking
// that answer as "not found" and parking the segment for 20 minutes.
TEST_F(MediaFetchNodes, ASeekIntoASegmentThePosterMustCutAgainIsServedOnceItIsCut) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const json posted = post_video(24, "recut", "recorte.mp4");
  ASSERT_TRUE(posted.contains("hls_segment_cids"));
  const std::string cid = posted.at("media_cid");
  std::vector<std::string> objects = posted.at("hls_segment_cids");
  ASSERT_GE(objects.size(), 4u);
  const std::string last = objects.back();
  objects.push_back(posted.at("hls_init_cid"));
  ASSERT_FALSE(held_segment(last));
  // Every HLS object leaves A's memory; the video itself stays on A's disk.
  auto dropped = A().run([](state::AppState& s) -> runtime::Task<std::size_t> {
    auto guard = co_await s.hls_cache->mutex.lock();
    s.hls_cache->cache.drop_idle(runtime::Duration::zero());
    co_return s.hls_cache->cache.item_count();
  }(A().state()));
  ASSERT_EQ(dropped, std::optional<std::size_t>(0));
  media::testing::LogCapture log;

  // A seek near the end: the init segment and those from there to the end are
  // cut again on A and reach B, and nothing of the video is parked as missing.
  const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/hls/" + cid + "/playlist.m3u8";
  auto seek = media::testing::run_command({"ffmpeg", "-v", "error", "-ss", "20", "-i", url, "-f", "null", "-"});
  EXPECT_EQ(seek.exit_code, 0) << seek.err;
  EXPECT_EQ(seek.err.find("Failed to open segment"), std::string::npos) << seek.err;
  // On a failure, what both nodes logged of the video's objects.
  std::string story;
  for (const std::string& line : log.lines()) {
    for (const std::string& object : objects) {
      if (line.find(object.substr(0, 16)) == std::string::npos) continue;
      story += line + "\n";
      break;
    }
  }
  EXPECT_TRUE(held_segment(last)) << "the last segment never reached B\n" << story;
  for (const std::string& object : objects) EXPECT_FALSE(state::is_cid_parked(object)) << object << "\n" << story;
}

// An item B knows nothing of is measured before anyone is asked for it whole:
// a file above 10 MiB that only A holds is asked of A by META and comes in media
// v2 chunks; A is never asked for the whole file. Before, B asked A for it whole
// first (and A loaded it whole to answer).
TEST_F(MediaFetchNodes, AnItemOfUnknownSizeIsMeasuredBeforeItIsAskedForWhole) {
  media::testing::LogCapture log;
  Bytes big(11u << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 7 + i / 4099) & 0xff);
  auto cid = media::store_media_bytes(A().data_dir(), big, "application/octet-stream");
  ASSERT_TRUE(cid);
  ASSERT_FALSE(on_b(*cid));
  CommandReply r = B().invoke("fetch_media_on_demand", {{"cid", *cid}, {"groupId", kGroup},
                                                        {"author", A().node().peer().to_base58()}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(B().node().wait_for_event("media-ready", json(*cid).dump(), 60s));
  auto held = on_b(*cid);
  ASSERT_TRUE(held);
  EXPECT_EQ(media::compute_cid(as_bytes(read(*held))), *cid);
  EXPECT_TRUE(log.saw("META from " + A().node().peer().to_base58() + ": 11534336 bytes"));
  EXPECT_FALSE(log.saw("too large for a whole-file answer")) << "A was asked for the whole file";
}

// A withdraws its message: B's copy of the message and of the file go, and on A
// the file goes from every place, except one another message still shows.
TEST_F(MediaFetchNodes, ADeletedMessageLeavesNeitherNodesCopy) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const json posted = post(picture("borrar.png", 1), "image/png");
  const std::string cid = posted.at("media_cid");
  const std::string id = posted.at("id");
  ASSERT_TRUE(B().invoke("fetch_media_on_demand", {{"cid", cid}, {"groupId", kGroup},
                                                   {"author", A().node().peer().to_base58()}}).ok);
  ASSERT_TRUE(B().node().wait_for_event("media-ready", json(cid).dump(), 60s));
  const auto a_file = media::resolve_media_file(A().data_dir(), media::media_root_dir(A().data_dir(), std::nullopt),
                                                cid, *A().store().media().get_media_path(cid));
  ASSERT_TRUE(a_file);
  ASSERT_TRUE(on_b(cid));

  CommandReply r = A().invoke("delete_media", {{"messageId", id}, {"groupId", kGroup}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(fs::exists(*a_file));
  EXPECT_FALSE(*A().store().messages().get_message(kGroup, id));
  ASSERT_TRUE(B().node().wait_for_event("message-deleted", std::nullopt, 20s));
  EXPECT_FALSE(*B().store().messages().get_message(kGroup, id));
  EXPECT_TRUE(network::testing::wait_until([&] { return !on_b(cid); }, 10s)) << "B still holds " << on_b(cid)->string();

  // The same picture in two messages: deleting one keeps the file for the other.
  const fs::path again = picture("dos.png", 2);
  const json first = post(again, "image/png");
  const json second = post(again, "image/png", kOtherGroup);
  ASSERT_EQ(first.at("media_cid"), second.at("media_cid"));
  ASSERT_TRUE(A().invoke("delete_media", {{"messageId", first.at("id")}, {"groupId", kGroup}}).ok);
  const std::string shared_cid = first.at("media_cid");
  auto indexed = A().store().media().get_media_path(shared_cid);
  ASSERT_TRUE(indexed && *indexed);
  auto kept = media::resolve_media_file(A().data_dir(), media::media_root_dir(A().data_dir(), std::nullopt),
                                        shared_cid, **indexed);
  EXPECT_TRUE(kept) << "the other group's message still shows the picture";
}

// B names an item only by its CID: A reports its size, the file comes over,
// and the shared file is recorded once it is complete.
TEST_F(MediaFetchNodes, DownloadByCidBringsTheFileAndThenRecordsIt) {
  ASSERT_TRUE(media::testing::have_tool("ffmpeg"));
  const fs::path file = picture("compartida.png", 3);
  const std::string cid = media::compute_cid(as_bytes(read(file)));
  // Stored on A as a library file only: no message tells B about it.
  CommandReply stored = A().invoke("share_files", {{"paths", {file.string()}}});
  if (!stored.ok) {
    ASSERT_TRUE(media::store_shared_media(A().data_dir(), as_bytes(read(file)), "image/png"));
  }
  ASSERT_FALSE(on_b(cid));
  CommandReply r = B().invoke("download_by_cid", {{"cid", cid}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(network::testing::wait_until(
      [&] {
        auto row = B().store().albums().get_shared_file(cid);
        return row && *row;
      },
      60s));
  auto row = *B().store().albums().get_shared_file(cid);
  ASSERT_TRUE(on_b(cid)) << "the record names a file B holds";
  EXPECT_EQ(row->size, static_cast<std::int64_t>(fs::file_size(file)));
  EXPECT_EQ(row->filename, cid);
  EXPECT_TRUE(B().node().payloads("share-download-error").empty());

  // An item no peer has ends in the error event and no record.
  const std::string nowhere = media::compute_cid(as_bytes(std::string("held by nobody")));
  ASSERT_TRUE(B().invoke("download_by_cid", {{"cid", nowhere}}).ok);
  EXPECT_TRUE(B().node().wait_for_event("share-download-error", json(nowhere).dump(), 40s));
  EXPECT_FALSE(*B().store().albums().get_shared_file(nowhere));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
