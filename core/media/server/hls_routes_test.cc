// The HLS and thumbnail routes over real sockets: playlists, cache hits, the
// on-the-fly packaging (once at a time per video), the wait for peers, ffmpeg
// playing through the server, and thumbnails made and kept.
#include <future>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/hls.h"
#include "core/media/image_decode.h"
#include "core/media/jpeg_encode.h"
#include "core/media/media_store.h"
#include "core/media/server/server_testing.h"
#include "core/media/testing/media_fixtures.h"
#include "core/store/store.h"

namespace quorbelle::media::server {
namespace {

using namespace testing;
using media::testing::grey_jpeg;
using media::testing::have_tool;
using media::testing::LogCapture;
using media::testing::run_command;
using media::testing::video_fixture;
using media::testing::VideoSpec;

// The first blank line ends the head, and the 4 steps over its "\r\n\r\n". Later blank lines
// belong to the body and stay in it.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }
// The string is built from the byte range, so zero bytes in a segment are kept and count in the
// comparison.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// gtest builds this object anew for each test, so every test has its own ServerFixture, and
// package and video_cid stay empty until store_video fills them.
class HlsRoutesTest : public ::testing::Test {
 protected:
  // Sends one request to the server's port and returns the whole response, head included. Tests
  // whose request ends up waiting for peers use fx.request_driven or fx.drive as well, because
  // that wait sleeps on the server's clock.
  std::string get(std::string_view target) { return raw_request(fx.port(), get_request(fx.port(), target)); }

  // A stored video whose message carries its package, as a send leaves it
  // (minus the cache, which starts empty here).
  void store_video() {
    auto path = video_fixture(VideoSpec{});
    // The ASSERT macros return without a value, so this helper has to stay void.
    ASSERT_TRUE(path);
    auto bytes = read_file(*path);
    ASSERT_TRUE(bytes);
    // The ids and bytes of this cut are what the tests later expect from the server, so packaging
    // the same video again must give identical objects.
    auto cut = segment_video(*bytes);
    ASSERT_TRUE(cut) << cut.error().message();
    package = std::move(*cut);
    // The video itself must be stored too: the message below holds only the playlist and the ids,
    // while a missing segment is cut again from this file.
    auto cid = store_media_bytes(fx.data_dir(), *bytes, "video/mp4");
    ASSERT_TRUE(cid);
    video_cid = *cid;
    wire::ChatMessage m;
    m.id = "m1";
    m.group_id = std::string(64, 'a');
    m.sender_peer_id = Bytes{0x00, 0x24, 0x08, 0x01};
    m.timestamp = 1700000000;
    m.media_cid = video_cid;
    m.media_type = "video/mp4";
    // The playlist route answers with this text, looked up by the video's CID; without it the
    // route gives 404.
    m.hls_manifest = package.playlist;
    m.hls_init_cid = package.init_cid;
    m.hls_segment_cids = package.segment_cids;
    ASSERT_TRUE(fx.store().messages().insert_message(m));
  }

  ServerFixture fx;
  HlsPackage package;
  std::string video_cid;
};

// The route checks the number of path parts, then the playlist, then the form of the object name,
// and only then the ids. A path that fails before the id check gets a 404 with the origin headers,
// and a bad id gets a 400 without them.
TEST_F(HlsRoutesTest, PathsThatNameNoObject) {
  const std::string nf = fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n",
                                     "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\n");
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string cid(64, 'e');
  struct Case {
    std::string target, want;
  };
  // "seg_.m4s" has exactly the 8 characters object_key asks for, so it yields an empty key, and
  // that fails the id check with 400. "SEG_" and ".M4S" miss the case-sensitive match and remain
  // 404. A trailing slash makes a second, empty part, which is no object name either.
  const Case cases[] = {
      {"/hls/" + cid, nf},
      {"/hls/" + cid + "/", nf},
      {"/hls/" + cid + "/a/b", nf},
      {"/hls/" + cid + "/SEG_ab.m4s", nf},
      {"/hls/" + cid + "/seg_ab.M4S", nf},
      {"/hls/" + cid + "/playlist.m3u8", nf},  // no message carries a playlist
      {"/hls/" + cid + "/seg_.m4s", bad},
      {"/hls/" + cid + "/init_.mp4", bad},
      {"/hls/x/seg_ab.m4s", bad},
      {"/hls/" + cid + "/seg_zz.m4s", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target), c.want) << c.target;
}

TEST_F(HlsRoutesTest, PlaylistAndCachedObjects) {
  store_video();
  const std::string playlist = get("/hls/" + video_cid + "/playlist.m3u8");
  EXPECT_EQ(playlist, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: "
                                  "{}\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nCache-Control: "
                                  "no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n{}",
                                  package.playlist.size(), package.playlist));
  {
    // The server's tasks share this cache, so it is touched only under its mutex. The playlist
    // route does not take that mutex, which leaves it free for try_lock, and the block releases it
    // before the next request needs it.
    auto locked = fx.hls_cache()->mutex.try_lock();
    ASSERT_TRUE(locked);
    fx.hls_cache()->cache.insert(package.segment_cids[1], package.segments[1].bytes);
  }
  LogCapture logs;
  const std::string seg = get("/hls/" + video_cid + "/seg_" + package.segment_cids[1] + ".m4s");
  EXPECT_EQ(seg, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: {}\r\n"
                             "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\nCache-Control: public, "
                             "max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n{}",
                             package.segments[1].bytes.size(), text_of(package.segments[1].bytes)));
  // Packaging logs an "[HLS]" line before it starts, so silence here shows that the segment came
  // from the cache.
  EXPECT_FALSE(logs.saw("[HLS]"));
}

// Requests that miss the cache queue for the video's ticket. The first one packages and keeps the
// window; each later holder looks in the cache again before doing any work. Without that second
// look, the queued requests would package the video in turn.
TEST_F(HlsRoutesTest, MissingObjectIsMadeOnceForConcurrentRequests) {
  store_video();
  LogCapture logs;
  const std::string target = "/hls/" + video_cid + "/seg_" + package.segment_cids[0] + ".m4s";
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 8; ++i) {
    // The launch policy matters: deferred calls would run one after another inside r.get() and
    // never overlap.
    requests.push_back(std::async(std::launch::async, [&] { return get(target); }));
  }
  for (auto& r : requests) {
    const std::string got = r.get();
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(got), text_of(package.segments[0].bytes));
  }
  std::size_t generated = 0;
  for (const auto& line : logs.lines()) generated += line.find("[HLS] Generating segments on-the-fly") != std::string::npos;
  EXPECT_EQ(generated, 1u);
  // The window is in the cache: the next segment is a hit.
  auto locked = fx.hls_cache()->mutex.try_lock();
  ASSERT_TRUE(locked);
  // No request named this segment or the init object; both are here because one packaging kept its
  // whole window.
  EXPECT_TRUE(fx.hls_cache()->cache.contains(package.segment_cids.back()));
  EXPECT_TRUE(fx.hls_cache()->cache.contains(package.init_cid));
}

// The video id is not stored either, so there is nothing to package. The route sends the key to
// the fetch channel, then polls the cache and the disk 150 times at 100 ms before it gives up with
// 404.
TEST_F(HlsRoutesTest, ObjectNobodyHasIsAskedOfPeersThenNotFound) {
  LogCapture logs;
  const std::string key(64, '1');
  const std::string got = fx.request_driven(get_request(fx.port(), "/hls/" + std::string(64, '2') + "/init_" + key + ".mp4"));
  EXPECT_EQ(got.substr(0, 22), "HTTP/1.1 404 Not Found");
  auto sent = fx.hls_fetches().try_recv();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, key);
  // The key is sent once, before the polling starts, so a second message would mean that polls
  // repeat the request.
  EXPECT_FALSE(fx.hls_fetches().try_recv());
  EXPECT_TRUE(logs.saw("[HLS-SERVER] Segment 1111111111111111 not local, waiting for P2P..."));
}

TEST_F(HlsRoutesTest, ObjectArrivingFromAPeerWhileWaitingIsServed) {
  const std::string key(64, '3');
  const Bytes object = Bytes(300, 0x42);
  // The request blocks until its object turns up, so it runs on a thread of its own while this one
  // plays the peer.
  auto work = std::async(std::launch::async, [&] { return get("/hls/" + std::string(64, '4') + "/seg_" + key + ".m4s"); });
  // The route has asked the peers; the object lands in the cache meanwhile.
  while (!fx.hls_fetches().try_recv()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // The fetch message is sent only after the cache, the disk and packaging have all missed, so
    // only the polling loop can find what is inserted now. An earlier insert would test a plain
    // cache hit.
    auto locked = fx.hls_cache()->mutex.try_lock();
    ASSERT_TRUE(locked);
    fx.hls_cache()->cache.insert(key, object);
  }
  // This comes after the lock is released, because the route needs the same mutex to see the
  // object.
  const std::string got = fx.drive(work);
  EXPECT_EQ(body_of(got), text_of(object));
}

TEST_F(HlsRoutesTest, FfmpegPlaysThroughRegenerationAndThenCacheHits) {
  if (!have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  store_video();
  LogCapture logs;
  const std::string url = fmt::format("http://127.0.0.1:{}/hls/{}/playlist.m3u8", fx.port(), video_cid);
  // The first run starts with an empty cache and must get by with one packaging for all its
  // objects; the second must need none. The count of 1 below covers both runs.
  for (int run = 0; run < 2; ++run) {
    auto played = run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    // At this log level ffmpeg prints only errors, so an empty text also catches damaged segments
    // that leave the exit code at 0.
    EXPECT_EQ(played.err, "") << "run " << run;
  }
  std::size_t generated = 0;
  for (const auto& line : logs.lines()) generated += line.find("[HLS] Generating segments on-the-fly") != std::string::npos;
  EXPECT_EQ(generated, 1u);
  EXPECT_FALSE(logs.saw("waiting for P2P"));
}

TEST_F(HlsRoutesTest, ThumbnailsAreMadeKeptAndServedFromTheFolder) {
  auto photo = store_media_bytes(fx.data_dir(), grey_jpeg(800, 600), "image/jpeg");
  ASSERT_TRUE(photo);
  const std::string first = get("/thumb/" + *photo);
  ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << first.substr(0, 200);
  EXPECT_NE(first.find("Content-Type: image/jpeg\r\n"), std::string::npos);
  const std::string jpeg = body_of(first);
  auto decoded = decode_image(ByteView(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  ASSERT_TRUE(decoded);
  // 800 by 600 scaled to a quarter keeps its 4:3 shape.
  EXPECT_EQ(decoded->width, 200u);
  EXPECT_EQ(decoded->height, 150u);
  // The route writes the kept file before it answers, so the file can be read at once, without
  // waiting.
  auto kept = read_file(fx.data_dir() / "thumbs" / *photo);
  ASSERT_TRUE(kept);
  EXPECT_EQ(text_of(*kept), jpeg);
  EXPECT_EQ(body_of(get("/thumb/" + *photo)), jpeg);

  const Bytes pdf = {'%', 'P', 'D', 'F', '-', '1', '.', '4'};
  auto doc = store_media_bytes(fx.data_dir(), pdf, "application/pdf");
  ASSERT_TRUE(doc);
  // A PDF comes back as itself with its own type and is not kept. A kept file is answered as
  // image/jpeg, so a copy in the folder would be served under the wrong type next time.
  const std::string own = get("/thumb_hq/" + *doc);
  EXPECT_NE(own.find("Content-Type: application/pdf\r\n"), std::string::npos);
  EXPECT_NE(own.find("immutable"), std::string::npos);
  EXPECT_EQ(body_of(own), text_of(pdf));
  EXPECT_FALSE(path_exists(fx.data_dir() / "thumbs_hq" / *doc));

  EXPECT_EQ(get("/thumb/" + std::string(64, '9')).substr(0, 22), "HTTP/1.1 404 Not Found");
}

// A kept thumbnail is answered as it stands, at its own length, without asking
// the store (these ids are stored nowhere); something in its place that is no
// file is passed over.
TEST_F(HlsRoutesTest, KeptThumbnailIsAnsweredAsItStands) {
  Bytes kept(70'000);  // more than one read of a small buffer
  // i * 7 alone repeats every 256 bytes; adding i / 251 makes neighbouring blocks differ, so a
  // block read into the wrong place shows up.
  for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string small(64, 'a');
  const std::string large(64, 'b');
  const std::string folder(64, 'c');
  ASSERT_TRUE(create_media_dir(fx.data_dir() / "thumbs"));
  ASSERT_TRUE(create_media_dir(fx.data_dir() / "thumbs_hq"));
  ASSERT_TRUE(write_file_atomic(fx.data_dir() / "thumbs" / small, kept));
  // Cut to another length than the small one, so an answer from the wrong folder would differ in
  // its Content-Length too.
  ASSERT_TRUE(write_file_atomic(fx.data_dir() / "thumbs_hq" / large, ByteView(kept.data(), 1146)));
  // A directory can be opened for reading, so it is the regular-file check that turns it away. The
  // route then tries to make a thumbnail, finds no such media and answers 404.
  ASSERT_TRUE(create_media_dir(fx.data_dir() / "thumbs" / folder));
  struct Case {
    std::string target;
    std::string want;
  };
  const std::string cors =
      "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\n";
  const auto head = [&](std::size_t n) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n{}Cache-Control: "
                       "public, max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n",
                       n, cors);
  };
  // The third row asks for the small size of an id kept only in thumbs_hq: one size never stands
  // in for the other.
  const Case cases[] = {
      {"/thumb/" + small, head(kept.size()) + text_of(kept)},
      {"/thumb_hq/" + large, head(1146) + text_of(kept).substr(0, 1146)},
      {"/thumb/" + large, fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", cors)},
      {"/thumb/" + folder, fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", cors)},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target), c.want) << c.target;
}

}  // namespace
}  // namespace quorbelle::media::server
