// Two real quorbelle processes in network namespaces of their own: B restarts,
// once stopped with SIGTERM and once killed, and each time messages go both ways
// within seconds of its return, on whatever connection it came back on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/testing/temp_dir.h"
#include "desktop/testing/two_nodes.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How many lines of the node's log hold `text`.
int log_lines(const Node& node, const std::string& text) {
  std::ifstream in(node.data_dir() / "quorbelle.log");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

bool holds(const Node& node, const std::string& group, const std::string& text) {
  const Answer page = node.invoke("get_messages", {{"groupId", group}, {"limit", 500}});
  if (!page.ok) return false;
  for (const auto& m : page.json()) {
    if (m.value("text", "") == text) return true;
  }
  return false;
}

// Sends `text` from `from` once; whether `to` holds it within `limit`.
bool delivered(const Node& from, const Node& to, const std::string& group, const std::string& text,
               Clock::duration limit) {
  if (!from.invoke("send_message", {{"groupId", group}, {"text", text}}).ok) return false;
  return wait_until([&] { return holds(to, group, text); }, limit);
}

// Sends until one message arrives: the mesh of a new topic takes a moment.
bool first_delivery(const Node& from, const Node& to, const std::string& group, const std::string& text) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (delivered(from, to, group, fmt::format("{} {}", text, attempt), 3s)) return true;
  }
  return false;
}

TEST(TwoNodesRestartTest, MessagesFlowBothWaysWithinSecondsOfARestart) {
  if (!NamespacePair::available()) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  NamespacePair net;
  ASSERT_TRUE(net.ok()) << "the namespaces and their veth pair could not be made";
  quorbelle::testing::TempDir dir;
  // A failure keeps both nodes' logs where QB_E2E_KEEP_LOGS says.
  struct KeepLogs {
    const quorbelle::testing::TempDir& dir;
    ~KeepLogs() {
      const char* keep = std::getenv("QB_E2E_KEEP_LOGS");
      if (!keep || !::testing::Test::HasFailure()) return;
      for (const char* side : {"a", "b"}) {
        std::error_code ec;
        std::filesystem::copy_file(dir / side / "quorbelle.log", std::filesystem::path(keep) / (std::string(side) + ".log"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
  } keep_logs{dir};
  Node a(net.name(0), dir.path(), dir / "a");
  Node b(net.name(1), dir.path(), dir / "b");
  ASSERT_EQ(start_connected_pair(net, a, b), "");

  const Answer created = a.invoke("create_new_group", {{"name", "Reinicios"}, {"description", ""}, {"tags", json::array()}});
  ASSERT_TRUE(created.ok) << created.text;
  const std::string group = created.json().at("id");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& card : b.invoke("discover_groups").json()) {
          if (card.at("id") == group) return true;
        }
        return false;
      },
      30s))
      << "A's announcement did not reach B's directory";
  ASSERT_TRUE(b.invoke("join_group", {{"groupId", group}}).ok);
  ASSERT_TRUE(first_delivery(a, b, group, "hola B"));
  ASSERT_TRUE(first_delivery(b, a, group, "hola A"));

  // Each end learns that the other is in the group from its subscription; a
  // message published before that has no one to go to (it waits for a catch-up).
  const std::string a_heard = "[GOSSIPSUB] Peer " + *b.peer_id() + " subscribed to topic: qrbl3/group/";
  const std::string b_heard = "[GOSSIPSUB] Peer " + *a.peer_id() + " subscribed to topic: qrbl3/group/";
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    const int a_before = log_lines(a, a_heard);
    const int b_before = log_lines(b, b_heard);
    if (signal == SIGKILL) ::kill(b.pid(), SIGKILL);
    b.stop();  // reaps the killed process, or stops it with SIGTERM
    ASSERT_TRUE(b.start()) << "B did not come back";
    ASSERT_TRUE(wait_until([&] { return connected_peers(b) >= 1; }, 30s)) << "B did not reconnect to A";
    // Within 5 s of B being back, each knows the other is in the group, and a
    // message goes each way within 5 s; then a second one each way, none lost.
    ASSERT_TRUE(wait_until([&] { return log_lines(a, a_heard) > a_before && log_lines(b, b_heard) > b_before; }, 5s))
        << "the two did not learn each other's subscriptions";
    for (int round = 0; round < 2; ++round) {
      const bool to_b = delivered(a, b, group, fmt::format("a->b {} {}", signal, round), 5s);
      EXPECT_TRUE(to_b) << "A's message did not reach B, round " << round;
      const bool to_a = delivered(b, a, group, fmt::format("b->a {} {}", signal, round), 5s);
      EXPECT_TRUE(to_a) << "B's message did not reach A, round " << round;
    }
  }
}

}  // namespace
}  // namespace quorbelle::desktop::testing
