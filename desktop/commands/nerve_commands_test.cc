/*
 * Runs the nerve and node commands by name and checks their reply text together with what they
 * leave in the store, in the list files and in the shared state. A handler given to `serve` plays
 * the network side, answering connection lists and dials, while `FakeNerve` answers HTTP requests.
 * Several tests change a captured variable or a file between two calls, so their steps depend on
 * order. The list files are often written by hand, which lets lines in that no command would have
 * stored.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/clock.h"
#include "core/store/config_keys.h"
#include "core/testing/log_capture.h"
#include "core/wire/group.h"
#include "desktop/commands/testing/commands_fixture.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/testing/fake_nerve.h"
#include "quorbelle/version.h"

namespace quorbelle::desktop::commands {
namespace {

using nerve::testing::FakeAnswer;
using state::NetworkCommand;
using nerve::testing::FakeNerve;
using Strings = std::vector<std::string>;

// Returns the file exactly as it is, so a missing final newline shows. A file that cannot be
// opened gives an empty string, not an error.
std::string read_raw(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NerveCommandsTest : public testing::CommandsTest {
 protected:
  // The file names are spelled out instead of taken from the constants the commands use, so a
  // renamed file makes these tests fail.
  std::filesystem::path nerve_file() { return dir / "nerve_nodes.txt"; }
  std::filesystem::path bootstrap_file() { return dir / "bootstrap_nodes.txt"; }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the text is on disk before the next command reads it.
  void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  // The id is one character repeated 64 times, so different characters give different groups.
  wire::Group group(char c, const std::string& name) {
    wire::Group g;
    g.id = std::string(64, c);
    g.name = name;
    return g;
  }
  nlohmann::json value(const CommandReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.text;
    // Parsing without exceptions: bad JSON gives a discarded value instead of a throw, so a test
    // can still check `is_object` and print what came.
    return nlohmann::json::parse(reply.text, nullptr, false);
  }
};

TEST_F(NerveCommandsTest, ToggleNerveSubscribesDirectoryGroupsAndBack) {
  // The command awaits each subscription in turn, so the network side needs a handler that
  // confirms them.
  serve(confirm_subscriptions);
  const auto a = group('a', "A");
  const auto b = group('b', "B");
  ASSERT_TRUE(store->groups().save_directory_entry(a));
  ASSERT_TRUE(store->groups().save_directory_entry(b));
  ASSERT_TRUE(store->groups().save_group(b));  // already joined
  EXPECT_EQ(call("toggle_nerve", R"({"enabled":true})").text, "null");
  // Only A is newly followed, as B was joined before. A has also been saved as a group, which
  // makes the count below 2.
  EXPECT_EQ(subscribed, Strings{wire::group_topic(a.id)});
  EXPECT_EQ(store->groups().list_groups()->size(), 2u);
  EXPECT_TRUE(app->nerve_enabled->get());
  EXPECT_EQ(*store->settings().get_config(store::config_keys::kNerveEnabled), std::optional<std::string>("true"));
  // Cleared so that the lists below show the second toggle alone.
  received.clear();
  subscribed.clear();
  EXPECT_EQ(call("toggle_nerve", R"({"enabled":false})").text, "null");
  // Every directory group is left, then every joined group is followed again.
  EXPECT_EQ(received, (Strings{"Unsubscribe", "Unsubscribe", "Subscribe", "Subscribe"}));
  EXPECT_EQ(unsubscribed.size(), 2u);
  // Both are followed again, because the first toggle saved A and it now counts as joined like B.
  EXPECT_EQ(subscribed.size(), 2u);
  EXPECT_FALSE(app->nerve_enabled->get());
  EXPECT_EQ(app->nerve_scope->get(), "all");
}

TEST_F(NerveCommandsTest, MaxStorageParsesOnlyPlainDecimals) {
  EXPECT_EQ(call("get_nerve_max_storage").text, "1024");
  struct Case {
    std::string stored;
    std::string answer;
  };
  // The last two numbers sit at the edge of 64 bits: 18446744073709551615 is the largest value and
  // is kept, while one more overflows and falls back to 1024.
  for (const Case& c : std::vector<Case>{{"abc", "1024"}, {" 5", "1024"}, {"-5", "1024"},
                                         {"18446744073709551616", "1024"}, {"", "1024"}, {"+", "1024"},
                                         {"+5", "5"}, {"18446744073709551615", "18446744073709551615"}}) {
    ASSERT_TRUE(store->settings().set_config(store::config_keys::kNerveMaxStorageMb, c.stored));
    EXPECT_EQ(call("get_nerve_max_storage").text, c.answer) << c.stored;
  }
  EXPECT_EQ(call("set_nerve_max_storage", R"({"maxMb":0})").text, "null");
  EXPECT_EQ(call("get_nerve_max_storage").text, "0");
  // The stored 0 must survive both refusals. It differs from the default 1024, so a lost or
  // damaged setting would show.
  for (const std::string bad : {R"({"maxMb":-1})", R"({"maxMb":2.5})"}) {
    auto reply = call("set_nerve_max_storage", bad);
    EXPECT_FALSE(reply.ok) << bad;
    EXPECT_EQ(call("get_nerve_max_storage").text, "0");
  }
}

TEST_F(NerveCommandsTest, NerveNetworkJoinsTheSourcesAndKeepsTheLiveOnes) {
  const auto listed = crypto::PeerId::random();
  const auto identified = crypto::PeerId::random();
  const auto stale = crypto::PeerId::random();
  serve([&](NetworkCommand& c) {
    if (auto* g = std::get_if<NetworkCommand::GetConnectedPeers>(&c.kind)) {
      (void)g->reply.send({listed, identified});
    }
  });
  {
    // The guard must be gone before the command runs, since the command takes the same lock. The
    // enclosing block sees to that.
    auto guard = net.loop.run(app->nerves->lock());
    ASSERT_TRUE(guard);
    (*guard)->push_back({.peer_id = listed.to_base58(), .multiaddr = "", .http_url = "http://n1:3000"});
    (*guard)->push_back({.peer_id = stale.to_base58(), .multiaddr = "", .http_url = "http://n3:3000"});
  }
  // The first line equals a listed nerve once its slashes are cut, and the last is nothing but
  // slashes. Only the repeated one in the middle adds candidates.
  write(nerve_file(), "http://n1:3000//\nhttp://only-file:1\nhttp://only-file:1\n///");
  app->network.nerve_peer_ids->with([&](state::StringSet& s) {
    s.insert(identified.to_base58());
    s.insert(crypto::PeerId::random().to_base58());  // not connected
  });
  const auto now = runtime::system_clock().now();
  app->nerve_stats->with([&](state::NerveSnapshots& t) {
    state::NerveSnapshot fresh;
    fresh.storage_bytes = 3ull << 30;
    fresh.total_messages = 10;
    fresh.media_count = 7;
    fresh.group_ids = {"g1", "g2"};
    // 899 seconds is still live and 902 is not, so the limit lies between. The young one keeps a
    // little room for the time that passes before the command reads its own clock.
    fresh.received_at = now - std::chrono::seconds(899);
    t.put(listed.to_base58(), fresh, now);
    state::NerveSnapshot old = fresh;
    old.received_at = now - std::chrono::seconds(902);
    t.put(stale.to_base58(), old, now);
  });
  auto answer = value(call("get_nerve_network"));
  ASSERT_TRUE(answer.is_object()) << answer;
  // Candidates: two listed, two file lines (the same line twice), one identified.
  EXPECT_EQ(answer["discovered_nerves"], 5);
  // The stale nerve has neither a connection nor a live snapshot, and the file lines have an
  // address only, so three of the five candidates drop out.
  ASSERT_EQ(answer["nerves"].size(), 2u) << answer;
  EXPECT_EQ(answer["nerves"][0]["peer_id"], listed.to_base58());
  EXPECT_EQ(answer["nerves"][0]["storage_used_mb"], 3072);
  EXPECT_EQ(answer["nerves"][0]["groups_count"], 2);
  EXPECT_EQ(answer["nerves"][1]["peer_id"], identified.to_base58());
  EXPECT_EQ(answer["nerves"][1]["connected"], true);
  EXPECT_EQ(answer["total_nerves"], 2);
  // The totals are the merged figures and not sums of the rows: 3072 MB becomes 1024 here, and 10
  // messages become 3.
  EXPECT_EQ(answer["total_storage_mb"], 1024);
  EXPECT_EQ(answer["total_messages"], 3);
  EXPECT_EQ(answer["total_groups"], 2);
}

TEST_F(NerveCommandsTest, ConnectToNodeDialsAndSavesWhatWasTyped) {
  // Captured by reference: empty means the dial succeeds, and a text set later makes every
  // following dial fail with it.
  std::optional<std::string> refuse;
  serve([&](NetworkCommand& c) {
    if (auto* d = std::get_if<NetworkCommand::Dial>(&c.kind); d && d->reply) {
      (void)d->reply->send(refuse ? Status(Error(ErrorCode::kIo, *refuse)) : Status{});
    }
  });
  // Blanks, scheme and final slash are cut, and the cleaned address is what comes back as a JSON
  // string. The second call reduces to the same text, so the file keeps a single line.
  EXPECT_EQ(call("connect_to_node", R"({"address":" https://1.2.3.4:5000/ "})").text, "\"1.2.3.4:5000\"");
  EXPECT_EQ(call("connect_to_node", R"({"address":"1.2.3.4:5000"})").text, "\"1.2.3.4:5000\"");
  EXPECT_EQ(discovery::read_list_file(bootstrap_file()), Strings{"1.2.3.4:5000"});
  refuse = "boom";
  auto refused = call("connect_to_node", R"({"address":"5.6.7.8"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Error al conectar: boom");
  auto bad = call("connect_to_node", R"({"address":"/not/a/multiaddr"})");
  EXPECT_TRUE(bad.text.starts_with("Multiaddr invalido: ")) << bad.text;
  // Neither the failed dial nor the malformed address was saved, so the file still holds only the
  // node that was reached.
  EXPECT_EQ(discovery::read_list_file(bootstrap_file()), Strings{"1.2.3.4:5000"});
  // With the loop stopped nobody answers the dial any more. The command must then report a dropped
  // task instead of waiting forever.
  net.stop_loop();
  auto dropped = call("connect_to_node", R"({"address":"5.6.7.8"})");
  EXPECT_EQ(dropped.text, "Error al conectar: Network task dropped");
}

TEST_F(NerveCommandsTest, AddNerveNodeRefusesWhatCannotBeALine) {
  // In the first case JSON turns \n into a real line break, which would make two entries in a file
  // that holds one per line. The others carry a scheme that the command does not accept.
  for (const std::string bad : {R"({"address":"a:1\nb:2"})", R"({"address":"file:///etc/passwd"})",
                                 R"({"address":"javascript:alert(1)//x"})", R"({"address":"gopher://h:70"})"}) {
    auto reply = call("add_nerve_node", bad);
    EXPECT_FALSE(reply.ok) << bad;
  }
  // The refusals must not even create an empty file.
  EXPECT_FALSE(std::filesystem::exists(nerve_file()));
  EXPECT_EQ(call("add_nerve_node", R"({"address":"   "})").text, "Direccion vacia");
  auto& lines = quorbelle::testing::LogCapture::instance();
  // Empties what was captured so far, so the count below covers the next command only.
  lines.take();
  // The surrounding blanks are cut but the final slash is kept, both in the answer and in the
  // file. The health address in the log still has a single slash before its path.
  EXPECT_EQ(call("add_nerve_node", R"({"address":" http://1.2.3.4:3000/ "})").text, "\"http://1.2.3.4:3000/\"");
  EXPECT_EQ(quorbelle::testing::count_containing(lines.take(), "Testing nerve connection: http://1.2.3.4:3000/health"),
            1);
  EXPECT_EQ(call("add_nerve_node", R"({"address":"http://1.2.3.4:3000/"})").text, "\"http://1.2.3.4:3000/\"");
  EXPECT_EQ(call("add_nerve_node", R"({"address":"5.6.7.8:1"})").text, "\"5.6.7.8:1\"");
  EXPECT_EQ(call("get_nerve_nodes").text, R"(["http://1.2.3.4:3000/","5.6.7.8:1"])");
  // Removal compares the text as given, unlike adding, which trims it. Finding no match is still
  // answered with null.
  EXPECT_EQ(call("remove_nerve_node", R"({"address":" 5.6.7.8:1"})").text, "null");  // blanks: no match
  EXPECT_EQ(call("remove_nerve_node", R"({"address":"5.6.7.8:1"})").text, "null");
  EXPECT_EQ(read_raw(nerve_file()), "http://1.2.3.4:3000/");
  // A write that cannot happen says why (the temporary file's place is taken).
  std::filesystem::create_directory(dir / "nerve_nodes.txt.tmp");
  // A directory now has the name of the temporary file, so that file cannot be opened. The check
  // of the old content below shows that a failed write leaves the list intact.
  auto failed = call("add_nerve_node", R"({"address":"9.9.9.9:1"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.text.empty());
  EXPECT_EQ(read_raw(nerve_file()), "http://1.2.3.4:3000/");
}

TEST_F(NerveCommandsTest, SyncFromNerveReportsWhatItStored) {
  EXPECT_EQ(call("sync_from_nerve").text, "Sin nerve nodes configurados");
  FakeNerve nerve;
  const auto g = group('c', "C");
  ASSERT_TRUE(store->groups().save_group(g));
  nerve.on("/messages", {.body = fmt::format(R"({{"messages":[{{"id":"m1","group_id":"{}","timestamp":7}}]}})", g.id)});
  // One line answers and one refuses the connection. The dead one must give an error entry without
  // costing the message from the other.
  write(nerve_file(), nerve.base_url() + "\n" + "127.0.0.1:1");
  auto answer = value(call("sync_from_nerve"));
  EXPECT_EQ(answer["synced"], 1);
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_TRUE(answer["errors"][0].get<std::string>().starts_with("127.0.0.1:1: HTTP request failed")) << answer;
  // Nothing is stored for this group yet, so the request starts at 0. The single entry also shows
  // that the nerve was asked once.
  EXPECT_EQ(nerve.targets("/messages"),
            Strings{"/messages?group_id=" + g.id + "&after=0&limit=500"});
}

TEST_F(NerveCommandsTest, VersionCheckHealthyAndFallbackPaths) {
  const std::string current(kCommitId);
  FakeNerve nerve;
  // The announced version is this build's own with "-dirty" added twice. It must still count as
  // the same version, so no update is offered below.
  nerve.on("/version", {.body = nlohmann::json({{"latest", current + "-dirty-dirty"},
                                                {"telegram", "javascript:alert(1)"}})
                                    .dump()});
  // No nerve at all: not checked.
  auto none = value(call("check_latest_version"));
  // Without a nerve the command still succeeds. It answers this build's own version and says that
  // nothing was checked.
  EXPECT_EQ(none["checked"], false);
  EXPECT_EQ(none["latest"], current);
  // The fallback path: a dead line, then one that answers; it becomes healthy.
  write(nerve_file(), "127.0.0.1:1\n" + nerve.host_port());
  auto fallback = value(call("check_latest_version"));
  EXPECT_EQ(fallback["checked"], true);
  EXPECT_EQ(fallback["update_available"], false);
  EXPECT_EQ(fallback["telegram_url"], "");  // not an https link
  EXPECT_EQ(app->nerve_urls->get(), state::StringSet{"http://" + nerve.host_port()});
  // The healthy path asks that nerve alone.
  nerve.on("/version", {.body = R"({"latest":"0123456789","telegram":"https://t.me/quorbelle"})"});
  auto healthy = value(call("check_latest_version"));
  // Compared with the build's own id instead of a plain true, so the test also holds if that id
  // should happen to be this one.
  EXPECT_EQ(healthy["update_available"], current != "0123456789");
  EXPECT_EQ(healthy["telegram_url"], "https://t.me/quorbelle");
  // Valid JSON but an array, so there is no 'latest' to find. That is reported as an error, unlike
  // having no nerve at all.
  nerve.on("/version", {.body = R"(["latest"])"});
  EXPECT_EQ(call("check_latest_version").text, "nerve /version missing 'latest'");
  nerve.on("/version", {.status = 404});
  EXPECT_EQ(call("check_latest_version").text, "nerve returned 404 Not Found");
}

}  // namespace
}  // namespace quorbelle::desktop::commands
