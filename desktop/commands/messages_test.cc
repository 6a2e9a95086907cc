// The message commands on a real store and a recorded network loop: pages,
// the MessageView record, and sending.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/file_io.h"
#include "core/media/media_paths.h"
#include "core/testing/log_capture.h"
#include "core/wire/group.h"
#include "desktop/commands/message_view.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/state/testing/loopback_http_server.h"

namespace quorbelle::desktop::commands {
namespace {

using nlohmann::json;
using state::NetworkCommand;
using testing::CommandsTest;

// A failed count gives -1, which no expected count in these tests equals.
std::int64_t count_of(store::Store& s, const std::string& g) {
  auto n = s.messages().count_group_messages(g);
  return n ? *n : -1;
}

// Each message gets a new random sender, so it counts as someone else's unless the test overwrites
// sender_peer_id.
wire::ChatMessage message(std::string id, std::int64_t ts, std::string group = "g1") {
  wire::ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.sender_peer_id = crypto::PeerId::random().to_bytes();
  m.sender_name = "Bea";
  m.timestamp = ts;
  m.text = "hola";
  return m;
}

// Keeps the order of the page, so comparing the result checks the order as well as the content.
std::vector<std::string> ids_of(const json& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.at("id"));
  return out;
}

class MessagesTest : public CommandsTest {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; gtest also requires
  // the function to return void.
  void put(const wire::ChatMessage& m) { ASSERT_TRUE(store->messages().insert_message(m)); }
  json answer(const std::string& name, const std::string& args) {
    // An error reply is recorded as a test failure with its text, then replaced by JSON null,
    // because error text is not JSON and would make the parser throw.
    CommandReply r = call(name, args);
    EXPECT_TRUE(r.ok) << r.text;
    return json::parse(r.ok ? r.text : "null");
  }
};

TEST_F(MessagesTest, PagesRunOldestFirstAndWalkBackThroughEqualTimestamps) {
  // a, b, c share one second: the newest two of them are b and c.
  for (const char* id : {"a", "b", "c"}) put(message(id, 100));
  // Inserted last but with the earliest time, so it shows that pages follow the timestamp and not
  // the order of insertion.
  put(message("z", 90));
  EXPECT_EQ(ids_of(answer("get_messages", R"({"groupId":"g1","limit":2})")),
            (std::vector<std::string>{"b", "c"}));
  // The cursor is (100, b): a has the same time but sorts before b, and z is older, so both belong
  // to the page.
  EXPECT_EQ(ids_of(answer("get_messages_before", R"({"groupId":"g1","beforeTimestamp":100,"beforeId":"b"})")),
            (std::vector<std::string>{"z", "a"}));
  // With no id in the cursor the whole second 100 is passed over, and a, b and c are all left out.
  EXPECT_EQ(ids_of(answer("get_messages_before", R"({"groupId":"g1","beforeTimestamp":100})")),
            (std::vector<std::string>{"z"}));
  // Zero is a real limit and not "no limit". An unknown group, next, gives an empty page and not
  // an error.
  EXPECT_TRUE(answer("get_messages", R"({"groupId":"g1","limit":0})").empty());
  EXPECT_TRUE(answer("get_messages", R"({"groupId":"not-joined"})").empty());

  // Walking back a page of 2 at a time from the newest end meets every
  // message once, across runs of equal seconds.
  for (int i = 0; i < 9; ++i) put(message("m" + std::to_string(i), 200 + i / 3));
  // The cursor needs a timestamp for each id, and ids_of keeps only the ids, so the times are
  // collected beforehand from one large page.
  std::map<std::string, std::int64_t> times;
  for (const auto& m : answer("get_messages", R"({"groupId":"g1","limit":100})"))
    times[m.at("id")] = m.at("timestamp");
  std::vector<std::string> seen = ids_of(answer("get_messages", R"({"groupId":"g1","limit":2})"));
  // The bound stops the test if a cursor fails to move back. The 13 messages need far fewer turns:
  // after the first two come five pages of two, one page of one and an empty page, seven in all.
  for (int pages = 0; pages < 20; ++pages) {
    // seen runs oldest first, so its front is the oldest message met so far and serves as the next
    // cursor.
    const std::string first = seen.front();
    const json page = answer(
        "get_messages_before",
        json{{"groupId", "g1"}, {"beforeTimestamp", times[first]}, {"beforeId", first}, {"limit", 2}}.dump());
    if (page.empty()) break;
    std::vector<std::string> ids = ids_of(page);
    // Older pages go in front, which keeps seen oldest first and its front the right cursor for
    // the next turn.
    seen.insert(seen.begin(), ids.begin(), ids.end());
  }
  // Comparing the full list catches a message met twice as well as one left out.
  EXPECT_EQ(seen, (std::vector<std::string>{"z", "a", "b", "c", "m0", "m1", "m2", "m3", "m4", "m5", "m6",
                                            "m7", "m8"}));
}

TEST_F(MessagesTest, DefaultPageIsFiftyAndAHugeLimitIsNoLimit) {
  // Sixty messages are more than the default page, so a page of 50 and an unlimited one can be
  // told apart.
  for (int i = 0; i < 60; ++i) put(message(fmt::format("m{:02}", i), i));
  EXPECT_EQ(answer("get_messages", R"({"groupId":"g1"})").size(), 50u);
  // An explicit null counts as an absent argument and gets the default too.
  EXPECT_EQ(answer("get_messages", R"({"groupId":"g1","limit":null})").size(), 50u);
  // The largest unsigned 64-bit value is clamped by page_limit to the largest signed one, so all
  // 60 messages come back.
  EXPECT_EQ(answer("get_messages", R"({"groupId":"g1","limit":18446744073709551615})").size(), 60u);
  EXPECT_EQ(answer("get_messages_before", R"({"groupId":"g1","beforeTimestamp":1000})").size(), 50u);
}

// The record has 24 keys when everything is filled. The thumbnail data, the three HLS fields, the
// reply reference and the reshare reference are left out when empty, which leaves 18.
TEST_F(MessagesTest, MessageViewLeavesOutTheSixEmptyTrailingKeys) {
  wire::ChatMessage plain = message("p", 5);
  // The fixture's own peer is the sender here, which is what makes is_own true for this message
  // and false for the next.
  plain.sender_peer_id = peer.to_bytes();
  put(plain);
  wire::ChatMessage full = message("q", 6);
  full.thumb_data = {1, 2, 3};
  full.hls_manifest = "#EXTM3U";
  full.hls_init_cid = std::string(64, 'a');
  full.hls_segment_cids = {std::string(64, 'b')};
  full.reply_to_id = "p";
  full.reshare_of_msg_id = "r";
  // Two bytes that do not parse as a peer id must still give a record, with an empty sender text.
  full.sender_peer_id = {0xde, 0xad};  // no peer id
  put(full);
  const json page = answer("get_messages", R"({"groupId":"g1"})");
  ASSERT_EQ(page.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = page[0].begin(); it != page[0].end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; compare as sets and check the text order separately.
  EXPECT_EQ(keys.size(), 18u);
  EXPECT_FALSE(page[0].contains("thumb_data_b64"));
  EXPECT_FALSE(page[0].contains("reply_to_id"));
  EXPECT_EQ(page[0].at("is_own"), true);
  EXPECT_EQ(page[0].at("sender_peer_id"), peer.to_base58());
  // True although this message has no media: to_ui_message sets the mark for every message.
  EXPECT_EQ(page[0].at("media_available"), true);
  EXPECT_EQ(page[1].size(), 24u);
  // AQID is the base64 form of the bytes 1, 2, 3.
  EXPECT_EQ(page[1].at("thumb_data_b64"), "AQID");
  EXPECT_EQ(page[1].at("sender_peer_id"), "");
  EXPECT_EQ(page[1].at("is_own"), false);

  // The text keeps the record's order: the first eighteen keys, then the rest.
  const std::string text = call("get_messages", R"({"groupId":"g1"})").text;
  const std::vector<std::string> order = {"\"id\"",
                                          "\"group_id\"",
                                          "\"sender_name\"",
                                          "\"sender_peer_id\"",
                                          "\"text\"",
                                          "\"timestamp\"",
                                          "\"time_str\"",
                                          "\"is_own\"",
                                          "\"media_cid\"",
                                          "\"media_type\"",
                                          "\"media_filename\"",
                                          "\"media_size\"",
                                          "\"media_width\"",
                                          "\"media_height\"",
                                          "\"media_available\"",
                                          "\"media_on_disk\"",
                                          "\"media_start_ready\"",
                                          "\"thumb_cid\"",
                                          "\"thumb_data_b64\"",
                                          "\"hls_manifest\"",
                                          "\"hls_init_cid\"",
                                          "\"hls_segment_cids\"",
                                          "\"reply_to_id\"",
                                          "\"reshare_of_msg_id\""};
  // The search starts at the second message because it is the one carrying all 24 keys. Finding
  // this opening also shows that id is written first.
  const std::size_t second = text.find("{\"id\":\"q\"");
  ASSERT_NE(second, std::string::npos);
  std::size_t at = second;
  for (const std::string& key : order) {
    // Each search starts where the previous key was found, so a key written too early is missed
    // and fails the assertion below.
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST_F(MessagesTest, TimeStringIsTheLocalClockTime) {
  const char* saved = std::getenv("TZ");
  // The value is copied before setenv runs, because changing the environment may invalidate the
  // pointer getenv returned.
  const std::string restore = saved ? saved : "";
  // POSIX zone names count west as positive: UTC-1 is one hour east of UTC.
  setenv("TZ", "UTC-1", 1);
  tzset();
  put(message("t0", 0));
  // Timestamps are in seconds: 13 * 3600 + 5 * 60 is 13:05 UTC, shown as 14:05 one hour east. The
  // message at 0 is midnight UTC and is shown as 01:00.
  put(message("t1", 13 * 3600 + 5 * 60));
  const json page = answer("get_messages", R"({"groupId":"g1"})");
  // The zone is put back before the assertions, since a failed ASSERT would leave the test early
  // and pass the changed zone on to later tests.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].at("time_str"), "01:00");
  EXPECT_EQ(page[1].at("time_str"), "14:05");
}

TEST_F(MessagesTest, MediaMarksFollowTheFilesHeldLocally) {
  const std::string image = std::string(64, '1');
  const std::string init = std::string(64, '2');
  // The empty entry in second place must be skipped, so the first three usable segments are those
  // named by 3, 4 and 5.
  const std::vector<std::string> segments = {std::string(64, '3'), "", std::string(64, '4'),
                                             std::string(64, '5'), std::string(64, '6')};
  const auto media = media::flat_media_dir(dir.path());
  std::filesystem::create_directories(media);
  // The last segment gets no file. The video below is still ready to start, which shows that the
  // segments after the third usable one do not count.
  for (const std::string& cid : {image, init, segments[0], segments[2], segments[3]}) {
    ASSERT_TRUE(write_file_atomic(media / cid, as_bytes("x")));
  }
  // One context serves all the checks below, including the one after a file is removed, so the
  // marks must come from the disk at each call.
  const MessageViewContext ctx = message_view_context(*app);
  // Returns the pair (on disk, start ready) for a message with the given media fields.
  auto view = [&](std::string cid, std::string type, std::string hls_init, std::vector<std::string> segs) {
    wire::ChatMessage m = message("v", 1);
    m.media_cid = std::move(cid);
    m.media_type = std::move(type);
    m.hls_init_cid = std::move(hls_init);
    m.hls_segment_cids = std::move(segs);
    const ui::MessageView v = to_ui_message(m, ctx);
    EXPECT_TRUE(v.media_available);
    return std::pair{v.media_on_disk, v.media_start_ready};
  };
  // A held image needs no HLS parts: its own file sets both marks.
  EXPECT_EQ(view(image, "image/png", "", {}), std::pair(true, true));
  // The video itself is missing; its init and first three non-empty segments are here.
  const std::string video = std::string(64, '9');
  EXPECT_EQ(view(video, "video/mp4", init, segments), std::pair(false, true));
  // The init part is on disk, but with no segments listed there is nothing to start playing.
  EXPECT_EQ(view(video, "video/mp4", init, {}), std::pair(false, false));
  EXPECT_EQ(view("", "image/png", "", {}), std::pair(false, false));
  // A media id that is not a content id names no file.
  EXPECT_EQ(view("../../db/quorbelle.db", "image/png", "", {}), std::pair(false, false));
  // Removes the third usable segment. The init part and two segments remain, and that is no longer
  // enough to start.
  std::filesystem::remove(media / segments[3]);
  EXPECT_EQ(view(video, "video/mp4", init, segments), std::pair(false, false));
}

class SendTest : public MessagesTest {};

// Follows one message through the whole path: the stored row, the published envelope, the push to
// the nerve and the view returned to the page.
TEST_F(SendTest, StoresThenPublishesAndPushesTheSameBytes) {
  state::testing::LoopbackHttpServer nerve;
  // A 200 answer is what acknowledges the push and lets the outbox entry go.
  nerve.route("/push-message", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  app->nerve_urls->with([&](auto& urls) { urls.insert(nerve.base_url()); });
  bool stored_before_publish = false;
  serve([&](NetworkCommand& c) {
    if (auto* p = std::get_if<NetworkCommand::Publish>(&c.kind)) {
      // The count is taken while the Publish command is being handled, so it is 1 only if the row
      // was already in the store by then.
      stored_before_publish = count_of(*store, "g1") == 1;
      (void)p;
    }
  });
  // The spaces around the text are deliberate: they must come back untrimmed.
  CommandReply r = call("send_message", R"({"groupId":"g1","text":"  hola  ","replyToId":null})");
  ASSERT_TRUE(r.ok) << r.text;
  // The push runs in the background after the reply, so the test waits both for the request to
  // arrive and for the outbox to empty.
  ASSERT_TRUE(run_until(
      [&] { return !nerve.requests().empty() && store->messages().nerve_outbox_pending(-1)->empty(); }));
  const json view = json::parse(r.text);
  EXPECT_EQ(view.size(), 18u);
  EXPECT_EQ(view.at("text"), "  hola  ");
  EXPECT_EQ(view.at("is_own"), true);
  // False here, unlike on a paged message, because send_message builds its view without
  // to_ui_message.
  EXPECT_EQ(view.at("media_available"), false);
  EXPECT_EQ(view.at("sender_name"), "Ana");
  EXPECT_EQ(view.at("sender_peer_id"), peer.to_base58());
  EXPECT_EQ(view.at("time_str").get<std::string>().size(), 5u);
  const std::string id = view.at("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7') << "a time-ordered (version 7) UUID";

  EXPECT_TRUE(stored_before_publish);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic, wire::group_topic("g1"));
  auto envelope = wire::GossipEnvelope::decode(published[0].data);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->envelope_type, 0);
  EXPECT_EQ(envelope->sender_peer_id, peer.to_bytes());
  // Envelope, message and view all carry the one timestamp taken from the stamp.
  EXPECT_EQ(envelope->timestamp, view.at("timestamp").get<std::int64_t>());
  auto sent = wire::ChatMessage::decode(envelope->payload);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->id, id);
  EXPECT_EQ(sent->reply_to_id, "");
  // The nerve got the very bytes that were published, and acknowledged them.
  ASSERT_EQ(nerve.requests(), (std::vector<std::string>{"/push-message"}));
  // Compared byte for byte, which holds because send_message encodes the envelope once and hands
  // the same bytes to both.
  EXPECT_EQ(nerve.bodies()[0], std::string(as_chars(published[0].data)));
  auto stats = store->groups().get_group_stats("g1");
  EXPECT_EQ(stats->message_count, 1u);
  EXPECT_EQ(stats->total_size, 0u);
}

TEST_F(SendTest, AnUnacknowledgedPushStaysInTheOutbox) {
  state::testing::LoopbackHttpServer nerve;
  // The nerve can be reached but refuses with a 503, which must not count as an acknowledgement.
  nerve.route("/push-message",
              "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  app->nerve_urls->with([&](auto& urls) { urls.insert(nerve.base_url()); });
  serve(nullptr);
  // An empty text is accepted and sent like any other.
  ASSERT_TRUE(call("send_message", R"({"groupId":"g1","text":""})").ok);
  ASSERT_TRUE(run_until([&] { return !nerve.requests().empty(); }));
  // The request reaches the server before its outcome is recorded, so a second wait is needed
  // until the outbox shows one attempt.
  ASSERT_TRUE(run_until([&] {
    auto pending = store->messages().nerve_outbox_pending(-1);
    return pending && pending->size() == 1 && (*pending)[0].attempts == 1;
  }));
  // The outbox keeps the published envelope itself, so a later attempt can send the same bytes.
  EXPECT_EQ(store->messages().nerve_outbox_pending(-1)->at(0).envelope, published.at(0).data);
}

TEST_F(SendTest, RepliesKeepTheirTargetUnlessItIsAnotherGroupsMessage) {
  serve(nullptr);
  put(message("in-g1", 1, "g1"));
  put(message("in-g2", 1, "g2"));
  struct Case {
    std::string reply_json;
    std::string stored;
  };
  // The four ways through reply_reference: found in this group and kept, found nowhere and kept,
  // found only in another group and dropped, and no reference at all.
  const Case cases[] = {
      {R"("replyToId":"in-g1")", "in-g1"},
      {R"("replyToId":"not-stored-here")", "not-stored-here"},
      {R"("replyToId":"in-g2")", ""},  // a reply from the other group's view
      {R"("replyToId":null)", ""},
  };
  for (const Case& c : cases) {
    CommandReply r = call("send_message", R"({"groupId":"g1","text":"x",)" + c.reply_json + "}");
    ASSERT_TRUE(r.ok) << r.text;
    const json view = json::parse(r.text);
    // The default stands in for a missing key, since an empty reference is left out of the record.
    // The next line checks that it really is absent.
    EXPECT_EQ(view.value("reply_to_id", ""), c.stored) << c.reply_json;
    EXPECT_EQ(view.contains("reply_to_id"), !c.stored.empty());
  }
  // Sending into a group that is not joined is allowed.
  EXPECT_TRUE(call("send_message", R"({"groupId":"elsewhere","text":"x"})").ok);
}

TEST_F(SendTest, AStoreFailureSendsNothing) {
  serve(nullptr);
  // The trigger makes SQLite abort every insert into messages, so the failure comes from the
  // database itself and travels the same way as a real one.
  ASSERT_TRUE(store->database().write([](store::Connection& conn) {
    return conn.exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }));
  CommandReply r = call("send_message", R"({"groupId":"g1","text":"x"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("disk full"), std::string::npos) << r.text;
  // Polling goes on until nothing is left, so a command queued in spite of the failure would have
  // reached published before it is checked.
  run_until([&] { return net.loop.poll() == 0; });
  EXPECT_TRUE(published.empty());
  // The push is spawned only after a successful insert, so the outbox has to be empty as well.
  EXPECT_TRUE(store->messages().nerve_outbox_pending(-1)->empty());
  EXPECT_EQ(store->groups().get_group_stats("g1")->message_count, 0u);
}

// A text that gossip cannot carry is an error, and nothing of it is kept or sent;
// a large one that fits goes out whole.
TEST_F(SendTest, ATextTooLargeForGossipIsAnErrorAndNothingIsSent) {
  serve(nullptr);
  struct Case {
    std::size_t size;
    bool sent;
  };
  // The first size is 2097152 bytes. The limit lies somewhere between the two sizes, and the test
  // does not fix its exact place.
  const Case cases[] = {{2u << 20, false}, {900'000, true}};
  // Counts the messages accepted so far across the cases, since all of them use one store.
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Cleared for each case, so the expected size of 1 counts this case's publication alone.
    published.clear();
    const json args = {{"groupId", "g1"}, {"text", std::string(c.size, 'a')}};
    CommandReply r = call("send_message", args.dump());
    run_until([&] { return net.loop.poll() == 0; });
    EXPECT_EQ(r.ok, c.sent) << r.text.substr(0, 200);
    if (c.sent) {
      ++stored;
      ASSERT_EQ(published.size(), 1u);
      // The envelope holds the whole text plus its other fields, so it must be longer than the
      // text; a cut text would fail here.
      EXPECT_GT(published[0].data.size(), c.size);
    } else {
      EXPECT_EQ(r.text, "El mensaje es demasiado grande para enviarlo");
      EXPECT_TRUE(published.empty());
      // The refused case runs first, when stored is still 0, so its text must not have left an
      // entry in the outbox.
      EXPECT_EQ(store->messages().nerve_outbox_pending(-1)->size(), static_cast<std::size_t>(stored));
    }
    EXPECT_EQ(count_of(*store, "g1"), stored);
  }
}

// A full command channel loses the publication, not the message.
class FullChannelTest : public CommandsTest {
 protected:
  // With 1 passed to the fixture, a single queued command fills the channel, and the test below
  // relies on that.
  FullChannelTest() : CommandsTest(1) {}
};

TEST_F(FullChannelTest, TheMessageIsStoredAndReturnedWhenThePublishIsDropped) {
  // The log capture is one shared instance, so older lines are taken out first and the count at
  // the end covers this test alone.
  auto& log = quorbelle::testing::LogCapture::instance();
  (void)log.take();
  // Takes the only place in the channel. No serve call is made here, so nothing empties it before
  // the message is sent.
  ASSERT_TRUE(net.handle->command_tx.try_send(NetworkCommand{NetworkCommand::Keepalive{}}));
  // The reply is a success although the publication is lost, because send_message does not depend
  // on the outcome of publishing.
  CommandReply r = call("send_message", R"({"groupId":"g1","text":"x"})");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(count_of(*store, "g1"), 1);
  // The channel still holds only the keepalive.
  auto queued = net.drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].name(), "Keepalive");
  EXPECT_EQ(quorbelle::testing::count_containing(
                log.take(), "[NET] Publish dropped (channel full): no available capacity"),
            1);
  // The envelope still waits for the nerves.
  ASSERT_TRUE(run_until([&] { return store->messages().nerve_outbox_pending(-1)->size() == 1; }));
}

}  // namespace
}  // namespace quorbelle::desktop::commands
