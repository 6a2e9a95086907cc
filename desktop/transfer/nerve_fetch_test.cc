/*
 * Runs the nerve fallback against real loopback HTTP servers, with a temporary data directory and
 * a test clock for the waits between passes. A test routes canned answers by CID, writes the
 * server addresses to the nerve list, runs the fetch to its end and then looks at files, log
 * lines, events and request counts. Server order matters, because the list is asked from top to
 * bottom. Log-checking tests empty the shared capture first, so earlier lines are not counted.
 */
#include "desktop/transfer/nerve_fetch.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>

#include "core/base/file_io.h"
#include "core/media/media_paths.h"
#include "core/media/media_store.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/state/testing/loopback_http_server.h"
#include "desktop/transfer/testing/fake_swarm.h"
#include "desktop/transfer/testing/world.h"

namespace quorbelle::desktop::transfer {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using state::testing::LoopbackHttpServer;

// Builds a raw HTTP response. Passing nullopt leaves the Content-Type header out altogether, which
// is how the default MIME type is reached.
std::string answer(const std::string& body, const std::optional<std::string>& type = "image/png") {
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (type) head += "Content-Type: " + *type + "\r\n";
  return head + fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size()) + body;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Adds a content filter and the two steps the tests repeat: writing the nerve list and running one
// fetch to completion.
struct NerveWorld : testing::World {
  // The whole file is replaced, so a second call in the same test swaps the servers instead of
  // adding to them.
  void list(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    ASSERT_TRUE(write_file_atomic(dir.path() / "nerve_nodes.txt", as_bytes(text)));
  }
  // Without a store the filter is null as well, so neither a recorded size, a group folder nor a
  // blocklist plays a part. The five-minute limit leaves ample room for the 20 s of waits between
  // passes.
  void fetch(const std::string& cid, std::optional<std::string> group = std::nullopt, bool with_store = true) {
    auto done = state::testing::start_void(
        loop, fetch_media_from_nerves(app, dir.path(), cid, std::move(group), with_store ? store : nullptr,
                                      with_store ? filter : nullptr, {.clock = &clock}));
    ASSERT_TRUE(drive([&] { return *done; }, std::chrono::minutes(5)));
  }
  std::shared_ptr<state::RwLocked<state::ContentFilter>> filter =
      std::make_shared<state::RwLocked<state::ContentFilter>>();
};

// The tests' wanted item; its CID is computed from these bytes, so a body made with another
// pattern number fails the hash check.
const Bytes kItem = testing::pattern_bytes(3000, 5);

TEST(NerveFetch, UrlsAndTypesFromOutsideText) {
  const std::string cid(64, 'a');
  EXPECT_EQ(nerve_media_url("http://127.0.0.1:9/", cid), "http://127.0.0.1:9/media/" + cid);
  EXPECT_EQ(nerve_media_url("127.0.0.1:9", cid), "http://127.0.0.1:9/media/" + cid);
  EXPECT_EQ(nerve_media_url("127.0.0.1:9/", cid), "http://127.0.0.1:9//media/" + cid);
  EXPECT_EQ(nerve_media_url("HTTP://h:9", cid), "http://HTTP://h:9/media/" + cid);
  EXPECT_EQ(nerve_media_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(nerve_media_type("image/png; charset=x\t"), "image/png; charset=x\t");
  // CR is 0x0D and LF 0x0A, both below 0x20, so a value can never carry a second header line.
  EXPECT_EQ(nerve_media_type("image/png\r\nSet-Cookie: a"), std::nullopt);
  EXPECT_EQ(nerve_media_type("imagen/\xc3\xb1"), std::nullopt);
  // One byte over the limit of 256; the characters themselves are all allowed.
  EXPECT_EQ(nerve_media_type(std::string(257, 'a')), std::nullopt);
}

TEST(NerveFetch, WithoutANerveListNothingIsAsked) {
  NerveWorld w;
  LogCapture::instance().take();
  w.fetch(media::compute_cid(kItem));
  // Blank lines and lines of spaces count as no nerve. If one were kept, its attempt would log a
  // "Nerve media" line and the count below would not be 0.
  w.list({"", "  "});
  w.fetch(media::compute_cid(kItem));
  EXPECT_TRUE(w.app->events().empty());
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "Nerve media"), 0);
}

TEST(NerveFetch, ANotFoundNerveIsPassedOverAndTheItemGoesToItsGroupFolder) {
  NerveWorld w;
  const std::string cid = media::compute_cid(kItem);
  LoopbackHttpServer missing, holder;
  holder.route("/media/" + cid, answer(as_text(kItem), "image/png; charset=binary"));
  // The first server has no route and answers 404. The slash added to its address also takes the
  // URL through the trimming of trailing slashes.
  w.list({missing.base_url() + "/", holder.base_url()});
  wire::Group g;
  g.id = std::string(64, 'd');
  g.name = "Viaje";
  // The group must be in the store before the fetch, because its name is looked up there to form
  // the folder.
  ASSERT_TRUE(w.store->groups().save_group(g));
  LogCapture::instance().take();
  w.fetch(cid, g.id);
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "Nerve media fetch failed (attempt 1): HTTP 404 Not Found"), 1);
  EXPECT_EQ(count_containing(lines, fmt::format("Media {} fetched from nerve: 3000 bytes", cid.substr(0, 16))), 1);
  const std::string folder = *media::group_folder_name(g.id, "Viaje");
  EXPECT_EQ(*read_file(w.dir.path() / "media" / folder / cid), kItem);
  // The sidecar keeps the header whole, parameters included, not just the "image/png" part.
  EXPECT_EQ(*read_text_file(w.dir.path() / "media" / folder / (cid + ".mime")), "image/png; charset=binary");
  EXPECT_EQ(*w.store->media().get_media_path(cid), folder + "/" + cid);
  ASSERT_EQ(w.app->events().size(), 1u);
  EXPECT_EQ(w.app->events()[0].name, "media-ready");
  EXPECT_EQ(w.app->events()[0].payload, "\"" + cid + "\"");
}

TEST(NerveFetch, BodiesLongerThanTheItemOrOfAnotherItemAreNotKept) {
  NerveWorld w;
  const std::string cid = media::compute_cid(kItem);
  // The message says how large the item is: a longer body is cut off unread.
  wire::ChatMessage m;
  m.id = "m1";
  m.group_id = std::string(64, 'd');
  m.media_cid = cid;
  // This size reaches the fetch through the media info and sets the bound at 3,000 bytes, far
  // below the 65,536 the first server sends.
  m.media_size = kItem.size();
  ASSERT_TRUE(w.store->messages().insert_message(m));
  LoopbackHttpServer too_long, other, holder;
  too_long.route("/media/" + cid, answer(as_text(testing::pattern_bytes(64 * 1024, 1))));
  // Exactly as long as the item, so it passes the size bound and the hash alone turns it away.
  other.route("/media/" + cid, answer(as_text(testing::pattern_bytes(3000, 2))));
  holder.route("/media/" + cid, answer(as_text(kItem)));
  w.list({too_long.base_url(), other.base_url(), holder.base_url()});
  LogCapture::instance().take();
  w.fetch(cid);
  const auto lines = LogCapture::instance().take();
  EXPECT_EQ(count_containing(lines, "Nerve media fetch failed (attempt 1): Failed to read body: response body larger than 3000 bytes"), 1);
  EXPECT_EQ(count_containing(lines, "Nerve media CID mismatch: expected " + cid.substr(0, 16)), 1);
  EXPECT_EQ(*read_file(w.dir.path() / "media" / cid), kItem);
  // Three nerves were asked in one pass, but only the stored body raises an event.
  EXPECT_EQ(w.app->events().size(), 1u);
}

TEST(NerveFetch, AContentTypeOutsidePlainTextRefusesThatNerve) {
  NerveWorld w;
  const std::string cid = media::compute_cid(kItem);
  LoopbackHttpServer odd, plain;
  // The byte 0x01 is a control character, so this nerve is refused although its body is the right
  // one.
  odd.route("/media/" + cid, answer(as_text(kItem), std::string("image/png\x01")));
  plain.route("/media/" + cid, answer(as_text(kItem), std::nullopt));
  w.list({odd.base_url(), plain.base_url()});
  LogCapture::instance().take();
  w.fetch(cid, std::nullopt, /*with_store=*/false);
  EXPECT_EQ(count_containing(LogCapture::instance().take(), "Nerve media fetch failed (attempt 1): invalid content type"), 1);
  EXPECT_EQ(*read_file(w.dir.path() / "media" / cid), kItem);
  // The second nerve sent no type, so the sidecar holds the default.
  EXPECT_EQ(*read_text_file(w.dir.path() / "media" / (cid + ".mime")), "application/octet-stream");
}

TEST(NerveFetch, BlockedBytesEndTheWholeCall) {
  NerveWorld w;
  const std::string cid = media::compute_cid(kItem);
  // The entry lists the item's own CID as a SHA-256. The import fills the store, and the load that
  // follows brings it into the filter, which must happen before the fetch starts.
  ASSERT_TRUE(w.store->blocklist().import_remote_blocklist(std::vector<wire::BlocklistEntry>{{cid, "sha256", "x"}}));
  w.filter->write([&](state::ContentFilter& f) { f.load_blocklist(*w.store); });
  LoopbackHttpServer first, second;
  first.route("/media/" + cid, answer(as_text(kItem)));
  second.route("/media/" + cid, answer(as_text(kItem)));
  w.list({first.base_url(), second.base_url()});
  w.fetch(cid);
  EXPECT_EQ(first.requests().size(), 1u);
  // The second server holds the same bytes, and asking it would show that the refusal had ended
  // just one nerve's turn.
  EXPECT_TRUE(second.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(w.dir.path() / "media" / cid));
  EXPECT_TRUE(w.app->events().empty());
}

TEST(NerveFetch, ThreePassesThenGivesUpOrStopsWhenTheItemArrivesMeanwhile) {
  NerveWorld w;
  const std::string cid = media::compute_cid(kItem);
  LoopbackHttpServer missing;
  w.list({missing.base_url()});
  LogCapture::instance().take();
  const auto began = w.clock.now();
  w.fetch(cid);
  EXPECT_EQ(missing.requests().size(), 3u);
  // The waits add up to 0 + 5 + 15 = 20 s; the check is a lower bound because the clock may have
  // moved further while the loop was driven.
  EXPECT_GE(w.clock.now() - began, std::chrono::seconds(20));
  const auto lines = LogCapture::instance().take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("All nerve fallback attempts failed for media " + cid.substr(0, 16)), std::string::npos);

  // The item reaches the disk another way during the first wait: the second
  // pass ends the call without asking.
  LoopbackHttpServer missing2;
  w.list({missing2.base_url()});
  auto done = state::testing::start_void(w.loop, fetch_media_from_nerves(w.app, w.dir.path(), cid, std::nullopt,
                                                                          w.store, w.filter, {.clock = &w.clock}));
  // Stops once the first pass has asked, with a limit of 4 s so that the 5 s wait is not yet over
  // when the item is stored.
  ASSERT_TRUE(w.drive([&] { return missing2.requests().size() == 1; }, std::chrono::seconds(4)));
  ASSERT_TRUE(media::store_media_bytes(w.dir.path(), kItem, "image/png"));
  ASSERT_TRUE(w.drive([&] { return *done; }, std::chrono::seconds(30)));
  EXPECT_EQ(missing2.requests().size(), 1u);
  // The event belongs to a fetch that stored the item; finding it on disk raises none.
  EXPECT_TRUE(w.app->events().empty());
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
