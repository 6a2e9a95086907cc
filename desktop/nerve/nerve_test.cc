/*
 * Runs the nerve client against small HTTP servers on loopback and a real message store in a
 * temporary folder. Address and URL building is checked as plain text; fetching, probing, pushing
 * and catching up are then driven against FakeNerve objects, and the tests look both at what a
 * nerve received and at what the store kept. The fixtures build on each other: StoreTest opens the
 * database and CatchUpTest adds two joined groups. An answer has to be registered before the
 * client call that needs it, because a path without one gets a 404.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "desktop/nerve/catch_up.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/nerve/nerve_push.h"
#include "desktop/nerve/testing/fake_nerve.h"

namespace quorbelle::desktop::nerve {
namespace {

using testing::FakeAnswer;
using testing::FakeNerve;
namespace qt = quorbelle::testing;

TEST(NerveHttpTest, BaseAddressesAndAcceptableLines) {
  struct Case {
    std::string line;
    std::string base;
  };
  // The last rows sit on the edge of the prefix rule: "http" is exactly the four bytes that count
  // as a scheme, while "htt" falls one short and gets a scheme put in front. The upper-case row is
  // not recognised either, so its own scheme ends up behind a second one.
  for (const Case& c : std::vector<Case>{{"http://a:1/", "http://a:1"},
                                         {"https://a:1//", "https://a:1"},
                                         {"10.0.0.2:8080", "http://10.0.0.2:8080"},
                                         {"a:1", "http://a:1"},
                                         {"a:1/", "http://a:1/"},  // a bare host keeps its slashes
                                         {"HTTP://a:1/", "http://HTTP://a:1/"},
                                         {"http", "http"},
                                         {"htt", "http://htt"}}) {
    EXPECT_EQ(nerve_base_address(c.line), c.base) << c.line;
  }
  struct Line {
    std::string text;
    bool ok;
  };
  // The row with the NUL byte passes its length, 4, because a plain literal would stop at the NUL
  // and test only "a:1". The rows with a colon but no "//" show that a host with a port passes
  // while "javascript:" and "data:" do not.
  for (const Line& c : std::vector<Line>{{"1.2.3.4:3000", true},
                                         {"http://1.2.3.4:3000/", true},
                                         {"https://nerve.example", true},
                                         {"file:///etc/passwd", false},
                                         {"gopher://a:70", false},
                                         {"HTTP://a:1", false},
                                         {"a:1\nb:2", false},
                                         {"a:1\r", false},
                                         {std::string("a:1\0", 4), false},
                                         {"a:1\x7f", false},
                                         {"javascript:alert(1)", false},
                                         {"data:text/html,x", false},
                                         {"nerve.example", true},
                                         {"nerve.example:80/", true},
                                         {"[::1]:3000", true}}) {
    EXPECT_EQ(is_acceptable_nerve_line(c.text), c.ok) << c.text;
  }
  EXPECT_EQ(messages_request_url("http://n", std::string(64, 'a'), 17, 500),
            "http://n/messages?group_id=" + std::string(64, 'a') + "&after=17&limit=500");
  // A raw "&" inside the id would begin a new query parameter, so it has to come out as %26.
  EXPECT_EQ(messages_request_url("http://n", "a b&c", 0, 1), "http://n/messages?group_id=a%20b%26c&after=0&limit=1");
  // The join's requests.
  EXPECT_EQ(group_request_url("http://n", std::string(64, 'a')), "http://n/group?id=" + std::string(64, 'a'));
  EXPECT_EQ(messages_request_url("http://n", std::string(64, 'a')),
            "http://n/messages?group_id=" + std::string(64, 'a') + "&after=0&limit=1000");
  // U+00E9 is the two bytes C3 A9 in UTF-8, and each is encoded on its own. The "/" is encoded
  // too, since the text is a single component and not a path.
  EXPECT_EQ(url_component("a b&c=d/\u00e9"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(NerveHttpTest, AnswersAreBoundedAndOnlyHttpIsSpoken) {
  FakeNerve nerve;
  // One byte more than the limit given to fetch below: 65536 + 1 = 65537.
  nerve.on("/health", {.body = std::string(kSmallBodyLimit + 1, 'x')});
  // With split the body goes out in two writes with a pause between them, "fi" and then "ne", so
  // fetch has to keep reading after the first piece.
  nerve.on("/ok", {.body = "fine", .split = true});
  nerve.on("/down", {.status = 503});
  auto big = fetch(nerve.base_url() + "/health", {.max_body = kSmallBodyLimit});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("Failed to read response: ")) << big.error().message();
  auto ok = fetch(nerve.base_url() + "/ok", {.max_body = kSmallBodyLimit});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "fine");
  auto down = fetch(nerve.base_url() + "/down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "HTTP 503 Service Unavailable");
  qt::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. It therefore exists when fetch runs, and the failure below is not that of a missing
  // file.
  std::ofstream(dir / "secret") << "secret";
  auto file = fetch("file://" + (dir / "secret").string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("HTTP request failed: ")) << file.error().message();
  // A redirect to another scheme is not followed.
  nerve.on("/moved", {.status = 302, .headers = "Location: file://" + (dir / "secret").string() + "\r\n"});
  auto moved = fetch(nerve.base_url() + "/moved");
  ASSERT_FALSE(moved);
  // The word is both the file's content and its name, so this rules out an error text that carries
  // either the body or the redirect's target path.
  EXPECT_EQ(moved.error().message().find("secret"), std::string::npos);
}

// Gives each test its own folder and database. The member order matters: store is declared after
// dir, so it is destroyed first, while the folder object is still alive.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { open(); }
  // Drops the current store before opening the same path, so a second call acts like a restart on
  // the same data. It is a separate void function because gtest's fatal assertions cannot be used
  // in a constructor.
  void open() {
    store.reset();
    auto opened = store::Store::open(dir / "db", {.processors = 2});
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }
  // A failed read comes back as an empty list as well, so tests that expect rows check the size
  // before they look at front().
  std::vector<store::OutboxEntry> pending() {
    auto rows = store->messages().nerve_outbox_pending(-1);
    return rows ? *rows : std::vector<store::OutboxEntry>{};
  }
  qt::TempDir dir;
  std::shared_ptr<store::Store> store;
};

using NervePushTest = StoreTest;

// The first nerve to answer may be one that keeps the message to itself: every
// nerve gets it, and one acknowledgement takes it out of the outbox.
TEST_F(NervePushTest, EveryNerveGetsTheMessageAndOneAcknowledgementEndsItsWait) {
  FakeNerve refusing;
  FakeNerve taking;
  FakeNerve no_content;
  refusing.on("/push-message", {.status = 500});
  taking.on("/push-message", {.status = 200});
  no_content.on("/push-message", {.status = 204});
  // Contains a zero byte and 0xff, so a body cut at a NUL or converted as text would differ from
  // what the nerve recorded.
  const Bytes envelope = {0x0a, 0x00, 0xff, 0x10};
  // push_to_nerves only marks and removes rows, so the test queues the row itself, as nerve_push
  // would.
  ASSERT_TRUE(store->messages().nerve_outbox_enqueue("m-123456789", "g", envelope));
  auto& lines = qt::LogCapture::instance();
  lines.take();
  // The first nerve already accepts and the second refuses, so the third is reached only if
  // neither a success nor a failure ends the loop.
  EXPECT_TRUE(push_to_nerves(*store, {no_content.base_url(), refusing.base_url() + "/", taking.base_url()},
                             "m-123456789", envelope));
  EXPECT_EQ(no_content.count("/push-message"), 1u);
  // This base was passed with a "/" at its end; without trimming, the target would read
  // "//push-message".
  EXPECT_EQ(refusing.targets("/push-message"), std::vector<std::string>{"/push-message"});
  ASSERT_EQ(taking.count("/push-message"), 1u);
  EXPECT_EQ(taking.requests().front().body, std::string(as_chars(envelope)));
  EXPECT_TRUE(pending().empty());
  auto logged = lines.take();
  // The log carries the first eight characters of the id, so "m-123456789" shows up as "m-123456".
  EXPECT_EQ(qt::count_containing(logged, "[NERVE-PUSH] Mensaje m-123456 confirmado por " + taking.base_url()), 1);
  EXPECT_EQ(qt::count_containing(logged, "[NERVE-PUSH] Mensaje m-123456 confirmado por " + no_content.base_url()), 1);
  EXPECT_EQ(qt::count_containing(logged, " returned 500"), 1);

  // Nobody acknowledges: every nerve was asked, the row stays for the retry.
  ASSERT_TRUE(store->messages().nerve_outbox_enqueue("m2", "g", envelope));
  EXPECT_FALSE(push_to_nerves(*store, {refusing.base_url(), "http://127.0.0.1:1", refusing.base_url() + "/"}, "m2",
                              envelope));
  // One request from the first push and two from this one, 1 + 2 = 3: the failed connection
  // between the two entries did not end the loop.
  EXPECT_EQ(refusing.count("/push-message"), 3u);
  EXPECT_EQ(pending().size(), 1u);
}

// A nerve's answer may send a request on only where the nerve's own address
// allows: not to another loopback (or private) host, unless the environment lets
// tests reach loopback; its own address, at another port, is still reached. The
// same holds for a probe and for a push.
TEST_F(NervePushTest, ARedirectReachesNoHostTheAddressFilterRefuses) {
  const char* const kLoopbackEnv = "VIVUZUROZU_ALLOW_LOOPBACK";
  const bool had_env = std::getenv(kLoopbackEnv) != nullptr;
  FakeNerve nerve;
  FakeNerve elsewhere(0, "127.0.0.2");  // another host on this machine
  FakeNerve beside;                      // the nerve's own address, another port
  // Both targets would answer properly if asked, so a missing answer below points to the redirect
  // not being followed.
  for (FakeNerve* target : {&elsewhere, &beside}) {
    target->on("/health", {.body = "alive"});
    target->on("/push-message", {.status = 200});
  }
  const Bytes envelope = {1, 2, 3};
  struct Case {
    const char* what;
    FakeNerve* target;
    bool loopback_env;
    bool reached;
  };
  int n = 0;
  for (const Case& c : {Case{"another loopback host", &elsewhere, false, false},
                        Case{"another loopback host, loopback allowed", &elsewhere, true, true},
                        Case{"the nerve's own address", &beside, false, true}}) {
    SCOPED_TRACE(c.what);
    if (c.loopback_env) {
      ::setenv(kLoopbackEnv, "", 1);
    } else {
      ::unsetenv(kLoopbackEnv);
    }
    // on() replaces the answer of the previous round, so Location always names this round's
    // target. Status 307 asks the client to repeat the same method and body, so a push that is
    // followed arrives at the target as a POST again.
    for (const char* path : {"/health", "/push-message"}) {
      nerve.on(path, {.status = 307, .headers = "Location: " + c.target->base_url() + path + "\r\n"});
    }
    // Recorded requests add up over the rounds and elsewhere serves in two of them, so the check
    // at the end compares growth, not a total.
    const std::size_t before = c.target->requests().size();
    auto fetched = fetch(nerve.base_url() + "/health");
    EXPECT_EQ(fetched.has_value(), c.reached) << (fetched ? *fetched : fetched.error().message());
    if (fetched) {
      EXPECT_EQ(*fetched, "alive");
    }
    EXPECT_EQ(probe(nerve.base_url() + "/health", std::chrono::seconds(5)).alive, c.reached);
    // A fresh id per round, because the row of a round that reached nobody stays in the outbox.
    const std::string id = "m-redirect-" + std::to_string(++n);
    ASSERT_TRUE(store->messages().nerve_outbox_enqueue(id, "g", envelope));
    EXPECT_EQ(push_to_nerves(*store, {nerve.base_url()}, id, envelope), c.reached);
    // A followed round makes three requests to the target, one each from fetch, probe and the
    // push; a refused one adds none.
    EXPECT_EQ(c.target->requests().size(), before + (c.reached ? 3 : 0));
  }
  if (had_env) {
    ::setenv(kLoopbackEnv, "", 1);
  } else {
    ::unsetenv(kLoopbackEnv);
  }
}

TEST_F(NervePushTest, UnacknowledgedRowsStayAcrossAReopen) {
  FakeNerve refusing;
  refusing.on("/push-message", {.status = 503});
  const Bytes envelope = {1, 2, 3};
  ASSERT_TRUE(store->messages().nerve_outbox_enqueue("m", "g", envelope));
  // No nerve: nothing sent, nothing counted.
  EXPECT_FALSE(push_to_nerves(*store, {}, "m", envelope));
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending().front().attempts, 0);
  EXPECT_FALSE(push_to_nerves(*store, {refusing.base_url()}, "m", envelope));
  // A closed port counts as a refusal too.
  EXPECT_FALSE(push_to_nerves(*store, {"http://127.0.0.1:1"}, "m", envelope));
  // Opening the same folder again shows that the row, its count and its envelope were written to
  // the database and not just held in memory.
  open();
  ASSERT_EQ(pending().size(), 1u);
  // Attempts are counted per call, not per nerve: the call without nerves adds 0, the refusing
  // nerve 1 and the closed port 1, which makes 2.
  EXPECT_EQ(pending().front().attempts, 2);
  EXPECT_EQ(pending().front().envelope, envelope);
}

// A nerve's message list as the interface writes it.
std::string message_json(const std::string& id, const std::string& group, std::int64_t ts,
                         const std::string& text = "hi", const std::string& sender = "0a0b",
                         const std::string& media_cid = "") {
  nlohmann::json m = {{"id", id}, {"group_id", group}, {"sender_peer_id", sender}, {"sender_name", "x"},
                      {"timestamp", ts}, {"text", text}, {"media_cid", media_cid}};
  return m.dump();
}
std::string messages_body(const std::vector<std::string>& items) {
  std::string out = "{\"messages\":[";
  // The comma goes before each item except the first, so an empty list gives a valid empty array.
  // The items are already JSON objects and are joined unquoted.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

class CatchUpTest : public StoreTest {
 protected:
  // Both groups are joined: a list for a group not joined stores nothing.
  void SetUp() override {
    for (const std::string& id : {group, other}) {
      wire::Group g;
      g.id = id;
      g.name = "joined";
      ASSERT_TRUE(store->groups().save_group(g));
    }
  }
  // Both ids are 64 lower-case hex characters, here 63 + 1, the form an id needs before a nerve is
  // asked about it.
  std::string group = std::string(63, 'a') + "1";
  std::string other = std::string(64, 'b');
  // Read once per test, so that message dates and expected starting points derived from it match
  // exactly what the catch-up is given.
  std::int64_t now = runtime::unix_seconds();
  // Cuts the value out of a target such as "...&after=2000&limit=1000". "&after=" is 7 characters
  // long, and the search for the next "&" begins at at + 1 so that it does not find the one
  // opening this parameter. The target must contain the parameter.
  std::string after_of(const std::string& target) {
    auto at = target.find("&after=");
    return target.substr(at + 7, target.find('&', at + 1) - at - 7);
  }
};

TEST_F(CatchUpTest, TwoNervesChainTheirStartingPoint) {
  FakeNerve first;
  FakeNerve second;
  first.on("/messages", {.body = messages_body({message_json("m1", group, 1000), message_json("m2", group, 2000)})});
  second.on("/messages", {.body = messages_body({message_json("m2", group, 2000), message_json("m3", group, 3000)})});
  // The two nerves are written differently, one with extra slashes and one as a bare host and
  // port; both must still be asked at "/messages".
  auto report = catch_up_from_nerves(*store, dir.path(), {first.base_url() + "//", second.host_port()}, {group},
                                     CatchUpUse::kCommand, now);
  EXPECT_EQ(report.synced, 3u);  // m2 came twice and was stored once
  EXPECT_TRUE(report.errors.empty());
  ASSERT_EQ(first.targets("/messages").size(), 1u);
  EXPECT_EQ(first.targets("/messages")[0],
            "/messages?group_id=" + group + "&after=0&limit=" + std::to_string(kCommandCatchUpLimit));
  ASSERT_EQ(second.targets("/messages").size(), 1u);
  // The newest message from the first nerve is dated 2000, so the second nerve is asked from there
  // and not from 0 again.
  EXPECT_EQ(after_of(second.targets("/messages")[0]), "2000");
  EXPECT_EQ(store->messages().count_messages(), 3);
  // The Nostr task's page is 1000.
  (void)catch_up_from_nerves(*store, dir.path(), {first.base_url()}, {group}, CatchUpUse::kNostrTask, now);
  // The newest stored message is now m3, dated 3000, and a new run starts from it.
  EXPECT_TRUE(first.targets("/messages").back().ends_with("&after=3000&limit=1000"));
}

TEST_F(CatchUpTest, FailedRequestsAreReportedAndTheRestStillAsked) {
  FakeNerve nerve;
  // The handler runs on one of the nerve's own threads and reads the fixture's group. The fixture
  // outlives this local nerve, and nothing writes group in the meantime.
  nerve.handle("/messages", [&](const testing::FakeRequest& r) {
    if (r.target.find(group) != std::string::npos) return FakeAnswer{.status = 404};
    return FakeAnswer{.body = "{\"other\":[]}"};
  });
  FakeNerve good;
  good.on("/messages", {.body = messages_body({message_json("g1", other, 5)})});
  const std::string line = nerve.host_port();
  auto report = catch_up_from_nerves(*store, dir.path(), {line, good.base_url()}, {group, other, "../../etc"},
                                     CatchUpUse::kCommand, now);
  ASSERT_EQ(report.errors.size(), 2u);
  // The error names the nerve by the line it was given, host and port without a scheme, and not by
  // the address built from it.
  EXPECT_EQ(report.errors[0], line + ": HTTP 404 Not Found");
  EXPECT_EQ(report.errors[1], line + ": No messages array found");
  // good gives the same list to both of its requests, but g1 belongs to other, so it counts only
  // for that group's request.
  EXPECT_EQ(report.synced, 1u);
  // The id that is no group id was asked of no nerve.
  for (const auto& r : nerve.requests()) EXPECT_EQ(r.target.find("etc"), std::string::npos) << r.target;
  // Two valid ids make two requests to each nerve; the 404 for the first group does not keep this
  // nerve from being asked about the second.
  EXPECT_EQ(nerve.count("/messages"), 2u);
  EXPECT_EQ(good.count("/messages"), 2u);
}

// What a nerve that lies can and cannot do to the store and to later catch-ups.
TEST_F(CatchUpTest, AHostileNerveCannotOverwriteForgeOrFreeze) {
  wire::ChatMessage mine;
  mine.id = "kept";
  mine.group_id = group;
  mine.sender_peer_id = {0x01, 0x02};
  mine.timestamp = now - 100;
  mine.text = "original";
  ASSERT_TRUE(store->messages().insert_message(mine));

  FakeNerve hostile;
  // Scripted answers are served in order before the standing one: first the list of five messages,
  // then 20 MiB of spaces. After that the empty list set with on() answers.
  hostile.script("/messages", {FakeAnswer{.body = messages_body({
                                              message_json("foreign", other, now - 50),
                                              message_json("kept", group, now - 100, "changed", "ffff"),
                                              message_json("future", group, now + 365 * 86400),
                                              message_json("media", group, now - 10, "m", "0a0b", "../x"),
                                              message_json("", group, now - 5),
                                          })},
                               FakeAnswer{.body = std::string(20u << 20, ' ')}});
  hostile.on("/messages", {.body = messages_body({})});
  auto report = catch_up_from_nerves(*store, dir.path(), {hostile.base_url()}, {group}, CatchUpUse::kNostrTask, now);
  EXPECT_EQ(report.synced, 1u);  // "media"
  EXPECT_EQ(report.refused, 4u);  // "foreign", the restated "kept", "future" and the one without id
  EXPECT_EQ(report.missing_media, 0u);  // the cid was dropped before any lookup

  auto stored = store->messages().list_recent_messages(group, -1);
  ASSERT_TRUE(stored);
  std::map<std::string, wire::ChatMessage> by_id;
  for (auto& m : *stored) by_id[m.id] = m;
  EXPECT_EQ(by_id.count("foreign"), 0u);
  // "foreign" came in reply to a request for group. Although other is joined as well, the message
  // is not stored there either.
  EXPECT_EQ(store->messages().list_recent_messages(other, -1)->size(), 0u);
  EXPECT_EQ(by_id.at("kept").text, "original");
  EXPECT_EQ(by_id.at("kept").sender_peer_id, (Bytes{0x01, 0x02}));
  EXPECT_EQ(by_id.at("media").media_cid, "");
  // Dated past the tolerance: it would move every later catch-up's start past it.
  EXPECT_EQ(by_id.count("future"), 0u);

  // The next answer is 20 MiB: an error, nothing stored.
  report = catch_up_from_nerves(*store, dir.path(), {hostile.base_url()}, {group}, CatchUpUse::kCommand, now);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_NE(report.errors[0].find("Failed to read response"), std::string::npos) << report.errors[0];
  // The message a year ahead did not move the starting point: both later requests
  // asked from the newest message not later than now.
  const auto targets = hostile.targets("/messages");
  ASSERT_EQ(targets.size(), 2u);
  // The newest accepted message is "media" at now - 10. Had the message without an id been stored,
  // the start would be now - 5.
  EXPECT_EQ(after_of(targets[1]), std::to_string(now - 10));
  (void)catch_up_from_nerves(*store, dir.path(), {hostile.base_url()}, {group}, CatchUpUse::kCommand, now);
  // The oversized answer stored nothing, so the third request begins at the same point as the
  // second.
  EXPECT_EQ(after_of(hostile.targets("/messages").back()), std::to_string(now - 10));
}

}  // namespace
}  // namespace quorbelle::desktop::nerve
