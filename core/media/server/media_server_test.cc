// The media server over real sockets on 127.0.0.1: exact response bytes, ranges,
// partial downloads, the switch to the finished file, refusals and bounds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/media_store.h"
#include "core/media/part_files.h"
#include "core/media/server/routes.h"
#include "core/media/server/server_testing.h"
#include "core/media/testing/media_fixtures.h"
#include "core/wire/chat_message.h"
#include "core/wire/partial_meta.h"

namespace quorbelle::media::server {
namespace {

using namespace testing;
using media::testing::have_tool;
using media::testing::LogCapture;
using media::testing::run_command;

constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: http://127.0.0.1:5173\r\nCross-Origin-Resource-Policy: same-origin\r\n";

Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + salt + i / 7) & 0xff);
  return b;
}

std::string text_of(const Bytes& b, std::size_t from = 0, std::size_t n = std::string::npos) {
  std::string s(b.begin(), b.end());
  return s.substr(from, n);
}

std::string head_of(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

class MediaServerTest : public ::testing::Test {
 protected:
  std::string get(std::string_view target, std::string_view extra = "") {
    return raw_request(fx.port(), get_request(fx.port(), target, extra));
  }
  std::string get_driven(std::string_view target, std::string_view extra = "") {
    return fx.request_driven(get_request(fx.port(), target, extra));
  }
  // A partial download of `total` bytes whose `present` chunks have landed.
  std::string partial(std::uint64_t total, const std::vector<int>& present, const Bytes& content) {
    const std::string cid = compute_cid(content);
    const fs::path flat = fx.data_dir() / "media";
    EXPECT_TRUE(create_media_dir(flat));
    std::vector<bool> flags(chunk_count(total, kChunkSize), false);
    Bytes landed(total, 0);
    for (int c : present) {
      flags[c] = true;
      const std::size_t from = static_cast<std::size_t>(c) * kChunkSize;
      const std::size_t to = std::min<std::size_t>(from + kChunkSize, total);
      std::copy(content.begin() + from, content.begin() + to, landed.begin() + from);
    }
    EXPECT_TRUE(write_file_atomic(*part_file_path(fx.data_dir(), cid), landed));
    wire::PartialMeta meta{total, "video/mp4", present.size() * kChunkSize, bitmap_to_hex(flags), kChunkSize};
    EXPECT_TRUE(write_file_atomic(*partmeta_path(fx.data_dir(), cid), as_bytes(meta.serialize())));
    return cid;
  }
  static ByteView as_bytes(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  ServerFixture fx;
};

TEST_F(MediaServerTest, ResponsesByteForByte) {
  const Bytes small = pattern(10);
  auto cid = store_media_bytes(fx.data_dir(), small, "image/png");
  ASSERT_TRUE(cid);
  const std::string ok_head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10\r\n{}Accept-Ranges: bytes\r\n"
      "Cache-Control: public, max-age=31536000, immutable\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n",
      kCors);
  const std::string not_found = fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", kCors);
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string method = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", fx.port());
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {get_request(fx.port(), "/media/" + *cid), ok_head + text_of(small)},
      {get_request(fx.port(), "/media/" + *cid + "?x=1"), ok_head + text_of(small)},
      {fmt::format("GET /media/{} HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", *cid, fx.port()), ok_head + text_of(small)},
      {get_request(fx.port(), "/media/"), bad},
      {get_request(fx.port(), "/media/xyz"), bad},
      {get_request(fx.port(), "/thumb/"), bad},
      {get_request(fx.port(), "/thumb_hq"), not_found},
      {get_request(fx.port(), "/hl"), not_found},
      {get_request(fx.port(), "/other/path"), not_found},
      {get_request(fx.port(), "/debug/fetch/abc"), not_found},  // the setting is off
      {"get /media/ab HTTP/1.1\r\n" + host + "\r\n", method},
      {"HEAD /media/ab HTTP/1.1\r\n" + host + "\r\n", method},
      {"POST /media/ab HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", method},
      {"GET\r\n\r\n", method},
      {"GET /media/ab HTTP/1.1\r\nbroken header\r\n\r\n", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_request(fx.port(), c.request), c.want) << c.request;
}

// A peer's file never runs as a page of the server's origin: every stored file
// comes with nosniff and a sandboxing policy, and one of a type the page does not
// show itself (anything but images, video and audio) as an attachment. Every
// answer says the connection closes after it, as it does. Before, a file posted
// as text/html was served as a page with none of these.
TEST_F(MediaServerTest, PeerFilesCannotActAsPagesOfTheOrigin) {
  struct Case {
    std::string mime;
    bool attachment;
  };
  const Case cases[] = {
      {"text/html", true},       {"image/svg+xml", false},       {"application/pdf", true},
      {"image/png", false},      {"video/mp4", false},           {"audio/ogg", false},
      {"application/xhtml+xml", true}, {"text/plain; charset=utf-8", true}, {"IMAGE/JPEG", false},
  };
  std::uint8_t salt = 1;
  for (const auto& c : cases) {
    const Bytes body = pattern(64, salt++);
    auto cid = store_media_bytes(fx.data_dir(), body, c.mime);
    ASSERT_TRUE(cid);
    for (const std::string& extra : {std::string(), std::string("Range: bytes=2-9\r\n")}) {
      const std::string response = get("/media/" + *cid, extra);
      const std::string head = head_of(response);
      EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.mime << head;
      EXPECT_NE(head.find("\r\nContent-Security-Policy: sandbox\r\n"), std::string::npos) << c.mime << head;
      EXPECT_EQ(head.find("\r\nContent-Disposition: attachment\r\n") != std::string::npos, c.attachment)
          << c.mime << head;
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.mime << head;
      EXPECT_EQ(body_of(response), extra.empty() ? text_of(body) : text_of(body, 2, 8)) << c.mime;
    }
  }
  for (const char* target : {"/media/xyz", "/other/path"}) {
    EXPECT_NE(head_of(get(target)).find("\r\nConnection: close\r\n"), std::string::npos) << target;
  }
}

TEST_F(MediaServerTest, RefusesOtherHostsOriginsAndHeaderFloods) {
  auto cid = store_media_bytes(fx.data_dir(), pattern(10), "image/png");
  ASSERT_TRUE(cid);
  const std::string target = "/media/" + *cid;
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string request;
    std::string want_prefix;
  };
  const Case cases[] = {
      {fmt::format("GET {} HTTP/1.1\r\nHost: evil.example:{}\r\n\r\n", target, fx.port()), forbidden},
      {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, fx.port() + 1), forbidden},
      {fmt::format("GET {} HTTP/1.1\r\n\r\n", target), forbidden},
      {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nHost: 127.0.0.1:{}\r\n\r\n", target, fx.port(),
                   fx.port()),
       forbidden},
      {get_request(fx.port(), target, "Origin: http://evil.example\r\n"), forbidden},
      {get_request(fx.port(), target, "Origin: null\r\n"), forbidden},
      {get_request(fx.port(), target, "Origin: http://127.0.0.1:5173\r\n"), "HTTP/1.1 200 OK\r\n"},
      // A head larger than a usual one, still within the limit.
      {get_request(fx.port(), target, "X-Pad: " + std::string(3000, 'a') + "\r\n"), "HTTP/1.1 200 OK\r\n"},
      {get_request(fx.port(), target, "X-Pad: " + std::string(9000, 'a') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string got = raw_request(fx.port(), c.request);
    EXPECT_EQ(got.substr(0, c.want_prefix.size()), c.want_prefix) << c.request.substr(0, 120);
    if (c.want_prefix == forbidden) {
      EXPECT_EQ(got, forbidden);
    }
  }
}

// A browser's load of an item for another site's page (an <img> or a <video>
// of it, a frame) is refused at the door, whether the item is held or not and
// before the store is asked (a held one and an absent one look alike, in what
// comes back and in when). The page's own loads carry its Origin; an address
// opened in the browser itself, and clients that say nothing of where a load
// comes from, are answered. Before, a foreign <img> loaded a held item and
// failed on an absent one.
TEST_F(MediaServerTest, BrowserLoadsForOtherSitesAreRefusedBeforeAnyLookup) {
  auto cid = store_media_bytes(fx.data_dir(), pattern(10), "image/png");
  ASSERT_TRUE(cid);
  const std::string absent(64, 'd');
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string image = "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
  struct Case {
    std::string fields;
    std::string want;
  };
  const Case cases[] = {
      {"Sec-Fetch-Site: cross-site\r\n" + image, forbidden},
      {"Sec-Fetch-Site: same-site\r\n" + image, forbidden},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: video\r\n", forbidden},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", forbidden},
      {"Sec-Fetch-Site: same-origin\r\n" + image, ok},
      {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", ok},
      {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", ok},
      {"Origin: http://127.0.0.1:5173\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
       "Sec-Fetch-Dest: image\r\n",
       ok},
      {"", ok},
  };
  for (const auto& c : cases) {
    // Nobody moves the clock: an answer that waited for the absent item would
    // never come, so a refusal here was given without a hold.
    const std::string got = raw_request(fx.port(), get_request(fx.port(), "/media/" + *cid, c.fields));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.fields;
    if (c.want == forbidden) {
      LogCapture logs;
      EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/media/" + absent, c.fields), std::chrono::seconds(5)),
                forbidden)
          << c.fields;
      EXPECT_FALSE(logs.saw(absent)) << "the store was asked: " << c.fields;
    } else {
      EXPECT_NE(got.find("Cross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos) << c.fields;
    }
  }
}

TEST_F(MediaServerTest, RequestSplitAcrossWritesIsReadWhole) {
  auto cid = store_media_bytes(fx.data_dir(), pattern(1000), "video/mp4");
  ASSERT_TRUE(cid);
  const std::string request = get_request(fx.port(), "/media/" + *cid, "Range: bytes=10-20\r\n");
  const int fd = connect_loopback(fx.port());
  ASSERT_GE(fd, 0);
  for (char c : request) ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_NE(out.find("Content-Range: bytes 10-20/1000\r\n"), std::string::npos) << out;
  EXPECT_EQ(body_of(out), text_of(pattern(1000), 10, 11));
}

TEST_F(MediaServerTest, OnlyTheFirstRequestOfAConnectionIsAnswered) {
  auto cid = store_media_bytes(fx.data_dir(), pattern(10), "image/png");
  ASSERT_TRUE(cid);
  const std::string one = get_request(fx.port(), "/media/" + *cid);
  const std::string got = raw_request(fx.port(), one + one);
  EXPECT_EQ(got.find("HTTP/1.1"), 0u);
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos);
}

TEST_F(MediaServerTest, RangeTableOnAThousandByteFile) {
  const Bytes file = pattern(1000);
  auto cid = store_media_bytes(fx.data_dir(), file, "video/mp4");
  ASSERT_TRUE(cid);
  struct Case {
    const char* range;  // nullptr: no Range field
    const char* status;
    const char* content_range;  // nullptr: none
    std::size_t from, count;
  };
  const Case cases[] = {
      {nullptr, "200 OK", nullptr, 0, 1000},
      {"bytes=0-", "206 Partial Content", "bytes 0-999/1000", 0, 1000},
      {"bytes=10-20", "206 Partial Content", "bytes 10-20/1000", 10, 11},
      {"bytes=999-", "206 Partial Content", "bytes 999-999/1000", 999, 1},
      {"bytes=900-5000", "206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"bytes=-100", "206 Partial Content", "bytes 900-999/1000", 900, 100},
      {"bytes=5000-", "416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"bytes=1000-", "416 Range Not Satisfiable", "bytes */1000", 0, 0},
      {"bytes=5-2", "200 OK", nullptr, 0, 1000},
      {"bytes=0-1,5-9", "200 OK", nullptr, 0, 1000},
      {"bits=0-9", "200 OK", nullptr, 0, 1000},
  };
  for (const auto& c : cases) {
    const std::string extra = c.range ? fmt::format("Range: {}\r\n", c.range) : "";
    const std::string got = get("/media/" + *cid, extra);
    const std::string name = c.range ? c.range : "none";
    EXPECT_EQ(got.substr(0, 9 + std::strlen(c.status)), std::string("HTTP/1.1 ") + c.status) << name;
    const std::string head = head_of(got);
    if (c.content_range) {
      EXPECT_NE(head.find(std::string("Content-Range: ") + c.content_range + "\r\n"), std::string::npos) << name;
    } else {
      EXPECT_EQ(head.find("Content-Range"), std::string::npos) << name;
    }
    EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", c.count)), std::string::npos) << name << head;
    EXPECT_EQ(body_of(got), text_of(file, c.from, c.count)) << name;
  }
}

TEST_F(MediaServerTest, StoredMimeTextNeverReachesTheHeadUnchecked) {
  const Bytes file = pattern(10);
  auto cid = store_media_bytes(fx.data_dir(), file, "video/mp4\r\nSet-Cookie: a=b");
  ASSERT_TRUE(cid);
  const std::string got = get("/media/" + *cid);
  EXPECT_NE(got.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
}

// Only an item some peer is known to hold is held for its landing: one the
// media index records, or one whose download has begun (its side record is
// there). Any other CID is answered at once, without the clock moving, also one
// that stored messages name: a message names what its author claims, and a peer
// that sends 400 of them must not hold 400 connections for 3 s each. A request
// with a range is never held.
TEST_F(MediaServerTest, OnlyAnItemAPeerIsKnownToHoldIsHeldAndAnyOtherIsAnsweredAtOnce) {
  const std::string not_found =
      fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", kCors);
  const std::string as_media(64, 'c'), as_thumb(64, 'e'), indexed(64, 'f'), unknown(64, 'd');
  wire::ChatMessage m;
  m.id = "named";
  m.group_id = std::string(64, 'a');
  m.sender_peer_id = Bytes{1, 2, 3};
  m.timestamp = 1'700'000'000;
  m.media_cid = as_media;
  m.thumb_cid = as_thumb;
  ASSERT_TRUE(fx.store().messages().insert_message(m));
  ASSERT_TRUE(fx.store().media().set_media_path(indexed, "Fotos_" + std::string(64, 'b') + "/gone.jpg"));
  // A download that has begun and has nothing landed yet.
  const std::string downloading = partial(3 * kChunkSize, {}, pattern(3 * kChunkSize, 4));
  struct Case {
    std::string cid;
    std::string extra;
    std::string held;  // the hold's cap, or empty
  };
  const Case cases[] = {
      {indexed, "", "3s"},           {downloading, "", "30s"}, {as_media, "", ""},
      {as_thumb, "", ""},            {unknown, "", ""},        {indexed, "Range: bytes=0-\r\n", ""},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    if (!c.held.empty()) {
      EXPECT_EQ(get_driven("/media/" + c.cid, c.extra), not_found) << c.cid;
      EXPECT_TRUE(logs.saw("[MEDIA-SERVER] hold " + c.cid + " (cap=" + c.held + ")")) << c.cid;
      EXPECT_TRUE(logs.saw("held=true")) << c.cid;
    } else {
      // Nobody moves the clock: a held request would never be answered.
      const auto request = get_request(fx.port(), "/media/" + c.cid, c.extra);
      EXPECT_EQ(raw_request(fx.port(), request, std::chrono::seconds(5)), not_found) << c.cid;
      EXPECT_TRUE(logs.saw("[MEDIA-SERVER] 404 " + c.cid + " (tras 0ms, held=false)")) << c.cid;
      EXPECT_FALSE(logs.saw("[MEDIA-SERVER] hold " + c.cid)) << c.cid;
    }
  }
}

// Holds take at most their share of the connections: past it a request for an
// item on its way is answered at once, and the page's other requests are
// served meanwhile. Before, 400 held requests took every connection and the
// page's own got an empty reply.
TEST(MediaServerBounds, HoldsTakeAtMostTheirShareOfTheConnections) {
  ServerFixture fx(ServerFixture::Options{.limits = {.max_connections = 8, .max_held_requests = 2}});
  const std::string not_found = fmt::format(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", kCors);
  for (char c : {'a', 'b', 'c'}) {
    ASSERT_TRUE(fx.store().media().set_media_path(std::string(64, c), "Fotos_" + std::string(64, 'b') + "/gone.jpg"));
  }
  const Bytes file = pattern(700, 5);
  auto stored = store_media_bytes(fx.data_dir(), file, "image/png");
  ASSERT_TRUE(stored);
  const std::string present = *stored;
  std::vector<std::future<std::string>> held;
  for (char c : {'a', 'b'}) {
    const std::string request = get_request(fx.port(), "/media/" + std::string(64, c));
    held.push_back(std::async(std::launch::async, [&fx, request] { return raw_request(fx.port(), request); }));
  }
  while (fx.clock().sleepers() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LogCapture logs;
  // The clock stands still: both holds stay, and the third is not held.
  const std::string third(64, 'c');
  EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/media/" + third), std::chrono::seconds(5)), not_found);
  EXPECT_TRUE(logs.saw("[MEDIA-SERVER] 404 " + third + " (every hold taken)"));
  const std::string got = raw_request(fx.port(), get_request(fx.port(), "/media/" + present), std::chrono::seconds(5));
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(got), text_of(file));
  for (auto& h : held) EXPECT_EQ(fx.drive(h), not_found);
}

TEST_F(MediaServerTest, FileThatLandsInAGroupFolderDuringTheHoldIsServed) {
  const Bytes file = pattern(5000, 3);
  const std::string cid = compute_cid(file);
  // Its download has begun: a peer answered for it, and nothing has landed.
  wire::PartialMeta meta{file.size(), "image/jpeg", 0, std::nullopt, kChunkSize};
  ASSERT_TRUE(create_media_dir(fx.data_dir() / "media"));
  ASSERT_TRUE(write_file_atomic(*partmeta_path(fx.data_dir(), cid), as_bytes(meta.serialize())));
  auto work = std::async(std::launch::async, [&] { return get("/media/" + cid); });
  while (fx.clock().sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string folder = "Fotos_" + std::string(64, 'a');
  auto stored = store_group_media(fx.media_root(), folder, file, "image/jpeg", std::string("holiday.jpg"));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(fx.store().media().set_media_path(cid, folder + "/" + stored->stored_name));
  const std::string got = fx.drive(work);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("immutable"), std::string::npos);
  EXPECT_EQ(body_of(got), text_of(file));
}

TEST_F(MediaServerTest, OnlyRegularFilesInsideTheMediaFoldersAreServed) {
  // The identity key lies beside the media folder; links inside the folder lead to it.
  const Bytes secret = pattern(300, 9);
  const fs::path key = fx.data_dir() / "identity.key";
  ASSERT_TRUE(write_file_atomic(key, secret));
  const fs::path outside = fx.data_dir() / "elsewhere";
  fs::create_directories(outside);
  ASSERT_TRUE(create_media_dir(fx.media_root()));
  auto cid_of = [](std::string_view name) { return compute_cid(as_bytes(std::string(name))); };
  const std::string linked = cid_of("linked"), in_linked_folder = cid_of("folder"), named = cid_of("named"),
                    folder_cid = cid_of("a folder");
  fs::create_symlink(key, fx.media_root() / linked);
  ASSERT_TRUE(write_file_atomic(outside / in_linked_folder, secret));
  fs::create_symlink(outside, fx.media_root() / ("Enlace_" + std::string(64, 'e')));
  const std::string group_folder = "Fotos_" + std::string(64, 'f');
  fs::create_directories(fx.media_root() / group_folder);
  fs::create_symlink(key, fx.media_root() / group_folder / "foto.jpg");
  ASSERT_TRUE(fx.store().media().set_media_path(named, group_folder + "/foto.jpg"));
  fs::create_directories(fx.media_root() / folder_cid);
  // A regular file is served as always.
  const Bytes real = pattern(200, 4);
  auto served = store_media_bytes(fx.data_dir(), real, "image/png");
  ASSERT_TRUE(served);
  const std::string ok = get("/media/" + *served, "Range: bytes=0-\r\n");
  EXPECT_EQ(ok.substr(0, 24), "HTTP/1.1 206 Partial Con") << ok;
  EXPECT_EQ(body_of(ok), text_of(real));
  for (const std::string& cid : {linked, in_linked_folder, named, folder_cid}) {
    const std::string got = get("/media/" + cid, "Range: bytes=0-\r\n");
    EXPECT_EQ(got.substr(0, 22), "HTTP/1.1 404 Not Found") << cid;
    EXPECT_EQ(got.find(text_of(secret)), std::string::npos) << cid;
  }
}

TEST_F(MediaServerTest, EmptyCompleteFileIsNotFound) {
  auto cid = store_media_bytes(fx.data_dir(), Bytes{}, "text/plain");
  ASSERT_TRUE(cid);
  EXPECT_EQ(get("/media/" + *cid).substr(0, 22), "HTTP/1.1 404 Not Found");
}

// A client that goes away in the middle of a large body (as a video element
// does when it seeks) ends that response only: the server, writing on into a
// connection the peer has closed, lives on and answers the next request.
TEST_F(MediaServerTest, ClientLeavingInTheMiddleOfABodyEndsOnlyThatResponse) {
  const Bytes big = pattern(16 << 20);
  auto cid = store_media_bytes(fx.data_dir(), big, "video/mp4");
  ASSERT_TRUE(cid);
  const std::string request = get_request(fx.port(), "/media/" + *cid);
  for (int round = 0; round < 8; ++round) {
    const int fd = connect_loopback(fx.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Some of the body, then what has arrived (up to a bound), then away while
    // most of it is still to come: an orderly close when nothing was left
    // unread, a reset otherwise; the server's next writes fail either way.
    std::vector<char> buf(1 << 16);
    ASSERT_GT(::recv(fd, buf.data(), buf.size(), 0), 0);
    std::size_t drained = 0;
    for (ssize_t n; drained < (1u << 20) && (n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      drained += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  for (int i = 0; i < 5000 && fx.server().connection_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fx.server().connection_count(), 0u);
  const std::string got = get("/media/" + *cid, "Range: bytes=0-9\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(body_of(got), text_of(big, 0, 10));
}

// Readers that fall behind fill their sockets, and the server waits for room in
// the middle of a piece. Twice as many of them as the server has lanes, stalled
// at once, hold up no other answer; once they read on, every body arrives whole
// and in order.
TEST_F(MediaServerTest, StalledReadersHoldUpNoOneAndGetTheirBodiesWhole) {
  const Bytes big = pattern(8 << 20, 3);
  auto cid = store_media_bytes(fx.data_dir(), big, "video/mp4");
  ASSERT_TRUE(cid);
  const std::string request = get_request(fx.port(), "/media/" + *cid);
  constexpr std::size_t kReaders = 2 * kMediaServerLanes;
  std::vector<int> readers;
  std::vector<std::string> got(kReaders);
  for (std::size_t i = 0; i < kReaders; ++i) {
    // A small receive window, so that far less than the body fits between the
    // server's socket and this one.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    const int window = 64 * 1024;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(fx.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // The first bytes, then nothing: the server's writes soon find the socket full.
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got[i].append(buf, static_cast<std::size_t>(n));
  }
  const std::string small = get("/media/" + *cid, "Range: bytes=100-109\r\n");
  EXPECT_EQ(small.substr(0, 12), "HTTP/1.1 206");
  EXPECT_EQ(body_of(small), text_of(big, 100, 10));
  // None of the large bodies could have ended meanwhile.
  EXPECT_GE(fx.server().connection_count(), kReaders);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buf(1 << 16);
      for (ssize_t n; (n = ::recv(readers[i], buf.data(), buf.size(), 0)) > 0;) {
        got[i].append(buf.data(), static_cast<std::size_t>(n));
      }
      ::close(readers[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kReaders; ++i) {
    EXPECT_EQ(got[i].substr(0, 15), "HTTP/1.1 200 OK") << "reader " << i;
    EXPECT_TRUE(body_of(got[i]) == text_of(big)) << "reader " << i << ": " << body_of(got[i]).size() << " bytes";
  }
}

TEST(PartRangeAvailable, FollowsTheLandedChunks) {
  quorbelle::testing::TempDir dir;
  const fs::path sidecar = dir / "x.partmeta";
  const std::uint64_t total = 10 * 1024 * 1024;
  auto write_meta = [&](const wire::PartialMeta& m) {
    const std::string s = m.serialize();
    ASSERT_TRUE(write_file_atomic(sidecar, ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  };
  // chunks 0, 1 and 3 of 5
  write_meta({total, "video/mp4", 3 * kChunkSize, bitmap_to_hex({true, true, false, true, false}), kChunkSize});
  struct Case {
    std::uint64_t start, end;
    PartAvailability want;
  };
  const Case cases[] = {
      {0, total - 1, {true, 4194303}},
      {100, 200, {true, 200}},
      {5000000, total - 1, {false, total - 1}},
      {3 * kChunkSize + 5, total - 1, {true, 4 * kChunkSize - 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(part_range_available(sidecar, false, c.start, c.end, total), c.want) << c.start;
  EXPECT_EQ(part_range_available(sidecar, true, 5000000, total - 1, total), (PartAvailability{true, total - 1}));
  // Older records: bytes received only, and no chunk size.
  write_meta({total, "video/mp4", 1000, std::nullopt, std::nullopt});
  EXPECT_EQ(part_range_available(sidecar, false, 0, 99, total), (PartAvailability{true, 99}));
  EXPECT_EQ(part_range_available(sidecar, false, 0, total - 1, total), (PartAvailability{true, 999}));
  EXPECT_EQ(part_range_available(sidecar, false, 1000, total - 1, total), (PartAvailability{false, total - 1}));
  write_meta({total, "video/mp4", 0, "c0", std::nullopt});
  EXPECT_EQ(part_range_available(sidecar, false, 0, total - 1, total), (PartAvailability{true, 4194303}));
  write_meta({total, "video/mp4", 0, "c0", 0});
  EXPECT_EQ(part_range_available(sidecar, false, 0, 10, total), (PartAvailability{false, 10}));
  ASSERT_TRUE(write_file_atomic(sidecar, Bytes{'{', '"'}));
  EXPECT_EQ(part_range_available(sidecar, false, 0, 10, total), (PartAvailability{false, 10}));
}

TEST_F(MediaServerTest, PartialDownloadServesLandedChunksAndWaitsForMissingOnes) {
  LogCapture logs;
  const std::uint64_t total = 10'485'760;
  const Bytes content = pattern(total, 9);
  const std::string cid = partial(total, {0, 1}, content);
  const std::string got = get_driven("/media/" + cid, "Range: bytes=0-\r\n");
  EXPECT_EQ(head_of(got), fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Length: "
                                      "4194304\r\nContent-Range: bytes 0-4194303/10485760\r\n{}Accept-Ranges: "
                                      "bytes\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\nConnection: close\r\n\r\n",
                                      kCors));
  EXPECT_EQ(body_of(got), text_of(content, 0, 4194304));

  const std::string missing = get_driven("/media/" + cid, "Range: bytes=5000000-\r\n");
  EXPECT_EQ(missing, fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10485760\r\n{}"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                 kCors));
  auto seek = fx.seeks().try_recv();
  ASSERT_TRUE(seek);
  EXPECT_EQ(*seek, (SeekRequest{cid, 5000000}));
  EXPECT_FALSE(fx.seeks().try_recv());
  EXPECT_TRUE(logs.saw("[MEDIA-SERVER] Waiting for data: " + cid + " range=5000000-10485759"));
  EXPECT_TRUE(logs.saw("[MEDIA-SERVER] 416 data not ready after 30s"));
}

// Finishes the download as the scheduler does: the rest of the data, then the
// file moved into the group folder and indexed, the side record removed.
void complete_download(ServerFixture& fx, const std::string& cid, const Bytes& content) {
  const std::string folder = "Videos_" + std::string(64, 'b');
  ASSERT_TRUE(create_media_dir(fx.media_root() / folder));
  const fs::path part = *part_file_path(fx.data_dir(), cid);
  ASSERT_TRUE(write_file_atomic(part, content));
  fs::rename(part, fx.media_root() / folder / "clip.mp4");
  ASSERT_TRUE(fx.store().media().set_media_path(cid, folder + "/clip.mp4"));
  fs::remove(*partmeta_path(fx.data_dir(), cid));
}

TEST_F(MediaServerTest, GrowingPartFileSwitchesToTheFinishedFileWithoutAGap) {
  if (!have_tool("curl")) GTEST_SKIP() << "curl missing";
  LogCapture logs;
  const std::uint64_t total = 10'485'760;
  const Bytes content = pattern(total, 5);
  const std::string cid = partial(total, {0, 1}, content);
  const fs::path out = fx.data_dir() / "curl.out";
  const std::string url = fmt::format("http://127.0.0.1:{}/media/{}", fx.port(), cid);
  auto curl = std::async(std::launch::async, [&] {
    return run_command({"curl", "-sS", "--max-time", "60", "-o", out.string(), "-w", "%{http_code} %{size_download}",
                        url});
  });
  // The landed 4 MiB go out first; then the server waits for more. (curl's output
  // file lags behind what it has received, so the server's side is watched.)
  while (!(logs.saw("[MEDIA-SERVER] Serving .part as raw " + cid) && fx.clock().sleepers() > 0)) {
    ASSERT_NE(curl.wait_for(std::chrono::milliseconds(1)), std::future_status::ready) << curl.get().err;
  }
  complete_download(fx, cid, content);
  const auto result = fx.drive(curl, std::chrono::milliseconds(500));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "200 10485760");
  auto body = read_file(out);
  ASSERT_TRUE(body);
  EXPECT_TRUE(*body == content) << "the body has a gap or a wrong byte";
  EXPECT_TRUE(logs.saw("[MEDIA-SERVER] " + cid + " transición a archivo final (offset=4194304)"));
}

TEST_F(MediaServerTest, RangedBodySwitchesWhenTheDownloadCompletes) {
  const std::uint64_t total = 10'485'760;
  const Bytes content = pattern(total, 7);
  const std::string cid = partial(total, {0, 1}, content);
  // bytes=0- waits for more than the landed run; the download completes meanwhile.
  auto work = std::async(std::launch::async, [&] { return get("/media/" + cid, "Range: bytes=0-\r\n"); });
  while (fx.clock().sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  complete_download(fx, cid, content);
  const std::string got = fx.drive(work, std::chrono::milliseconds(500));
  EXPECT_NE(got.find("Content-Range: bytes 0-10485759/10485760\r\n"), std::string::npos) << head_of(got);
  EXPECT_TRUE(body_of(got) == text_of(content));
}

// The head limit is real time from the accept, kept by the server's one
// sweeping timer: a head that never comes whole is cut off without an answer,
// no earlier than the limit, while a head that comes whole in time, even in
// pieces far apart, is answered.
TEST(MediaServerBounds, HeadThatNeverArrivesIsDroppedAfterTheTimeLimit) {
  constexpr auto kLimit = std::chrono::milliseconds(800);
  ServerFixture fx({.limits = {.head_timeout = kLimit}});
  auto cid = store_media_bytes(fx.data_dir(), pattern(100), "image/png");
  ASSERT_TRUE(cid);
  const auto started = std::chrono::steady_clock::now();
  const int fd = connect_loopback(fx.port());
  ASSERT_GE(fd, 0);
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::send(fd, "GET /med", 8, MSG_NOSIGNAL), 8);

  const std::string request = get_request(fx.port(), "/media/" + *cid);
  const int slow = connect_loopback(fx.port());
  ASSERT_GE(slow, 0);
  ASSERT_EQ(::send(slow, request.data(), 10, MSG_NOSIGNAL), 10);
  std::this_thread::sleep_for(kLimit / 4);
  const auto rest = static_cast<ssize_t>(request.size() - 10);
  ASSERT_EQ(::send(slow, request.data() + 10, static_cast<std::size_t>(rest), MSG_NOSIGNAL), rest);
  std::string answered;
  char buf[4096];
  for (ssize_t n; (n = ::recv(slow, buf, sizeof buf, 0)) > 0;) answered.append(buf, static_cast<std::size_t>(n));
  ::close(slow);
  EXPECT_EQ(answered.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(answered), text_of(pattern(100)));

  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed without an answer
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
  ::close(fd);
  // The sweeper has nothing left to wait for, and the server goes on answering.
  EXPECT_EQ(raw_request(fx.port(), request).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST(MediaServerBounds, SlowConnectionsDoNotStopANormalRequest) {
  ServerFixture fx({.manual_clock = false, .limits = {.max_connections = 256}});
  auto cid = store_media_bytes(fx.data_dir(), pattern(100), "image/png");
  ASSERT_TRUE(cid);
  std::vector<int> slow;
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_loopback(fx.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /media/", 11, MSG_NOSIGNAL), 11);
    slow.push_back(fd);
  }
  const std::string got = raw_request(fx.port(), get_request(fx.port(), "/media/" + *cid), std::chrono::seconds(20));
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(got), text_of(pattern(100)));
  EXPECT_LE(fx.server().connection_count(), 256u);
  for (int fd : slow) ::close(fd);
}

TEST(MediaServerDebug, DebugFetchOnlyWhenTheSettingIsOn) {
  ServerFixture fx({.debug_fetch = true});
  const std::string ok = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n{}Connection: close\r\n\r\n", kCors);
  EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/debug/fetch/abc")), ok);
  EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/debug/fetch/xyz")), ok);
  EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/debug/fetch/")), ok);
  auto first = fx.debug_fetches().try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abc");
  EXPECT_FALSE(fx.debug_fetches().try_recv());
  // A page elsewhere cannot make the node fetch either.
  EXPECT_EQ(raw_request(fx.port(), get_request(fx.port(), "/debug/fetch/abc", "Origin: http://evil.example\r\n")),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(fx.debug_fetches().try_recv());
}

}  // namespace
}  // namespace quorbelle::media::server
