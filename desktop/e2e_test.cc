// Two real quorbelle processes, each in a network namespace of its own, joined
// by a veth pair: B finds A through its "bootstrap_nodes.txt", and everything
// the test does goes through each node's page bridge as the page would do it.
// One test, in steps: each step needs the state the earlier ones left.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;

bool has_group(const Node& node, const std::string& id) {
  const Answer list = node.invoke("list_groups");
  if (!list.ok) return false;
  for (const auto& g : list.json()) {
    if (g.at("id") == id) return true;
  }
  return false;
}

std::vector<std::string> message_texts(const Node& node, const std::string& group) {
  std::vector<std::string> out;
  const Answer page = node.invoke("get_messages", {{"groupId", group}, {"limit", 500}});
  if (!page.ok) return out;
  for (const auto& m : page.json()) out.push_back(m.at("text"));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The entries under `dir` (not `dir` itself, a folder the user may have made)
// that anyone but their owner may read, write or enter, with their modes.
std::vector<std::string> open_to_others(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) {
      out.push_back(fmt::format("{} {:o}", std::filesystem::relative(it->path(), dir).string(), st.st_mode & 0777));
    }
  }
  return out;
}

std::size_t regular_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends `text` from `from` until `to` shows it as a "new-message" of the group:
// the first messages after a subscription can go out before the gossip mesh
// of the topic has formed. The message record that arrived, or nothing.
std::optional<json> deliver(const Node& from, EventStream& to, const std::string& group,
                            const std::string& text, Clock::duration limit = 40s) {
  const auto give_up = Clock::now() + limit;
  for (int attempt = 0; Clock::now() < give_up; ++attempt) {
    const std::string sent = attempt == 0 ? text : fmt::format("{} (again {})", text, attempt);
    const Answer answer = from.invoke("send_message", {{"groupId", group}, {"text", sent}});
    if (!answer.ok) return std::nullopt;
    auto got = to.take(
        "new-message", [&](const json& p) { return p.is_object() && p.value("text", "") == sent; }, 3s);
    if (got) return got;
  }
  return std::nullopt;
}

TEST(TwoNodesTest, GroupMessagesModerationRestartAndDeletionBetweenNamespaces) {
  if (!NamespacePair::available()) {
    GTEST_SKIP()
        << "this machine does not let the test make network namespaces (needs root and the ip tool); "
           "two whole nodes are never run outside them";
  }
  NamespacePair net;
  ASSERT_TRUE(net.ok()) << "the namespaces and their veth pair could not be made";
  quorbelle::testing::TempDir dir;
  // A failure shows what both nodes logged.
  struct ShowLogs {
    const quorbelle::testing::TempDir& dir;
    ~ShowLogs() {
      if (!::testing::Test::HasFailure()) return;
      if (const char* keep = std::getenv("QB_E2E_KEEP_LOGS")) {
        for (const char* side : {"a", "b"}) {
          std::error_code ec;
          std::filesystem::copy_file(dir / side / "quorbelle.log",
                                     std::filesystem::path(keep) / (std::string(side) + ".log"),
                                     std::filesystem::copy_options::overwrite_existing, ec);
        }
      }
    }
  } show_logs{dir};

  // --- B finds A through its bootstrap list.
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  const std::string failed = start_connected_pair(net, a, b);
  ASSERT_EQ(failed, "");
  const std::string a_peer = *a.peer_id();

  // --- A creates a group; B hears of it and joins it by id, with its name.
  const Answer created =
      a.invoke("create_new_group",
               {{"name", "Montaña y río"}, {"description", "salidas"}, {"tags", json::array({"viajes"})}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  ASSERT_TRUE(wait_until(
      [&] {
        const Answer dir_b = b.invoke("discover_groups");
        for (const auto& card : dir_b.json()) {
          if (card.at("id") == group) return true;
        }
        return false;
      },
      30s))
      << "A's announcement did not reach B's directory";
  const Answer joined = b.invoke("join_group", {{"groupId", group}});
  ASSERT_TRUE(joined.ok) << joined.text;
  EXPECT_EQ(joined.json().at("name"), "Montaña y río");
  EXPECT_EQ(joined.json().at("is_creator"), false);
  EXPECT_TRUE(has_group(b, group));

  // --- Messages both ways, as events and in the pages.
  auto b_events = b.events({"new-message", "group-deleted", "groups-changed"});
  auto a_events = a.events({"new-message", "moderation-updated"});
  ASSERT_TRUE(b_events->ok() && a_events->ok());
  auto to_b = deliver(a, *b_events, group, "hola desde A");
  ASSERT_TRUE(to_b) << "A's message never reached B";
  EXPECT_EQ(to_b->at("group_id"), group);
  EXPECT_EQ(to_b->at("sender_peer_id"), a_peer);
  EXPECT_EQ(to_b->at("is_own"), false);
  const std::string a_message = to_b->at("id");
  auto to_a = deliver(b, *a_events, group, "hola desde B");
  ASSERT_TRUE(to_a) << "B's message never reached A";
  EXPECT_EQ(to_a->at("is_own"), false);
  EXPECT_TRUE(contains(message_texts(b, group), "hola desde A"));
  EXPECT_TRUE(contains(message_texts(a, group), to_a->at("text").get<std::string>()));
  auto second = deliver(a, *b_events, group, "segundo de A");
  ASSERT_TRUE(second);
  const std::string a_second = second->at("id");

  // --- B likes one of A's messages and reports another; A sees both.
  const Answer liked = b.invoke("like_message", {{"messageId", a_message}, {"groupId", group}});
  ASSERT_TRUE(liked.ok) << liked.text;
  const Answer reported =
      b.invoke("report_message", {{"messageId", a_second}, {"groupId", group}, {"reason", "spam"}});
  ASSERT_TRUE(reported.ok) << reported.text;
  ASSERT_TRUE(wait_until(
      [&] {
        const Answer state =
            a.invoke("get_messages_moderation",
                     {{"messageIds", json::array({a_message, a_second})}, {"groupId", group}});
        if (!state.ok) return false;
        const json s = state.json();
        return s.at(a_message).at("like_count") == 1 && s.at(a_second).at("report_count") == 1;
      },
      30s))
      << "A never saw B's like and report";
  const json on_a = a.invoke("get_messages_moderation",
                             {{"messageIds", json::array({a_message, a_second})}, {"groupId", group}})
                        .json();
  EXPECT_EQ(on_a.at(a_message).at("user_liked"), false);
  EXPECT_EQ(on_a.at(a_second).at("report_count"), 1);
  const json on_b =
      b.invoke("get_messages_moderation", {{"messageIds", json::array({a_message})}, {"groupId", group}})
          .json();
  EXPECT_EQ(on_b.at(a_message).at("user_liked"), true);

  // --- What the nodes keep is the user's alone (the database and its journal,
  // the log, the media and their side files, the settings), and no log holds a
  // message's text.
  const std::filesystem::path note = dir / "nota.txt";
  std::ofstream(note) << "una nota para el grupo";
  const Answer posted =
      a.invoke("send_media_file", {{"groupId", group}, {"filePath", note.string()}, {"mimeType", "text/plain"}});
  ASSERT_TRUE(posted.ok) << posted.text;
  EXPECT_TRUE(b_events->take(
      "new-message", [&](const json& p) { return p.is_object() && !p.value("media_cid", "").empty(); }, 30s))
      << "A's file never reached B";
  EXPECT_GT(regular_files(a.data_dir() / "media"), 0u) << "A keeps no media file";
  for (const Node* node : {&a, &b}) {
    SCOPED_TRACE(node->data_dir().string());
    EXPECT_EQ(open_to_others(node->data_dir()), std::vector<std::string>{});
    const std::string log = file_text(node->data_dir() / "quorbelle.log");
    EXPECT_NE(log.find("[SETUP] run_network_loop started"), std::string::npos);
    for (const char* text : {"hola desde A", "hola desde B", "segundo de A"}) {
      EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
  }

  // --- B restarts and still receives the group's new messages. (What it missed
  // while it was down it asks of the nerves, over HTTP and over the history
  // sync; two desktop nodes without a nerve do not ask each other, so that is
  // not checked here.)
  b_events.reset();
  b.stop();
  ASSERT_TRUE(a.invoke("send_message", {{"groupId", group}, {"text", "mientras B dormia"}}).ok);
  ASSERT_TRUE(b.start()) << "B did not come back";
  ASSERT_TRUE(wait_until([&] { return connected_peers(b) >= 1; }, 60s)) << "B did not reconnect to A";
  EXPECT_TRUE(has_group(b, group));
  b_events = b.events({"new-message", "group-deleted", "groups-changed"});
  ASSERT_TRUE(b_events->ok());
  ASSERT_TRUE(deliver(a, *b_events, group, "de vuelta, B"))
      << "B receives nothing of the group after its restart";
  EXPECT_TRUE(contains(message_texts(b, group), "hola desde A"));

  // --- A, the creator, deletes the group; B's copy goes.
  const Answer deleted = a.invoke("delete_group", {{"groupId", group}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_TRUE(b_events->take(
      "group-deleted", [&](const json& p) { return p.is_object() && p.value("group_id", "") == group; }, 30s))
      << "B was not told of the deletion";
  EXPECT_TRUE(wait_until([&] { return !has_group(b, group) && message_texts(b, group).empty(); }, 30s))
      << "B still holds the deleted group";
  EXPECT_FALSE(has_group(a, group));
}

}  // namespace
}  // namespace quorbelle::desktop::testing
