// Two real quorbelle processes in network namespaces of their own, restarted the
// ways people's machines restart: the app stopped (SIGTERM), killed (kill -9),
// or the machine gone from the network with no close reaching the other end, for
// A, for B and for both, over TCP and QUIC and over QUIC alone. After each,
// messages go both ways within seconds of the return, and none is lost after.
// And a member who was away receives, on its return, what was said meanwhile,
// from the other member alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/restart_pair.h"

namespace quorbelle::desktop::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A failure keeps both nodes' logs where QB_E2E_KEEP_LOGS says.
struct KeepRestartLogs {
  RestartPair& pair;
  std::string prefix;
  ~KeepRestartLogs() {
    const char* keep = std::getenv("QB_E2E_KEEP_LOGS");
    if (!keep || !::testing::Test::HasFailure()) return;
    for (Node* node : {&pair.a(), &pair.b()}) {
      std::error_code ec;
      std::filesystem::copy_file(node->data_dir() / "quorbelle.log",
                                 std::filesystem::path(keep) /
                                     (prefix + node->data_dir().filename().string() + ".log"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
};

bool netns_tools(bool quic_only) {
  return NamespacePair::available() && (!quic_only || std::system("nft --version >/dev/null 2>&1") == 0);
}

// How long a vanished machine stays away. The survivor's connection to it stays
// as it was (no close came); whether it is away for 10 s or 30 s changes nothing
// the survivor sees before the machine is back, while its pings (every 15 s, a
// failure reported after two) would only start to fail later, so the shorter
// time makes the point in less of the test's time.
constexpr auto kAway = 10s;

void run_restart_table(bool quic_only) {
  RestartPair pair(quic_only);
  KeepRestartLogs keep{pair, quic_only ? "quic-" : "both-"};
  ASSERT_EQ(pair.start(), "");
  const std::string& group = pair.group();
  struct Row {
    RestartKind kind;
    Restarting who;
  };
  std::vector<Row> rows;
  for (RestartKind kind : {RestartKind::kStop, RestartKind::kKill, RestartKind::kLinkDown}) {
    for (Restarting who : {Restarting::kB, Restarting::kA, Restarting::kBoth}) rows.push_back({kind, who});
  }
  for (const Row& row : rows) {
    const std::string name = restart_name(row.kind, row.who);
    SCOPED_TRACE(name);
    ASSERT_EQ(pair.restart(row.kind, row.who, kAway), "");
    // Both ways at once, each from the moment the restarted node answers again.
    const auto until = pair.back_at() + 5s;
    std::vector<std::string> to_b, to_a;
    std::optional<Clock::duration> a_to_b, b_to_a;
    std::thread a_side([&] { a_to_b = first_delivery(pair.a(), pair.b(), group, "a->b " + name, pair.back_at(), until, to_b); });
    b_to_a = first_delivery(pair.b(), pair.a(), group, "b->a " + name, pair.back_at(), until, to_a);
    a_side.join();
    EXPECT_TRUE(a_to_b) << "no message of A's reached B within 5 s";
    EXPECT_TRUE(b_to_a) << "no message of B's reached A within 5 s";
    // None is lost after the return: those sent while the two found each other
    // again, and three more each way.
    for (int i = 0; i < 3; ++i) {
      for (auto [from, list] : {std::pair{&pair.a(), &to_b}, std::pair{&pair.b(), &to_a}}) {
        const std::string text = fmt::format("{} {} after", from == &pair.a() ? "a->b" : "b->a", name) + std::to_string(i);
        ASSERT_TRUE(from->invoke("send_message", {{"groupId", group}, {"text", text}}).ok);
        list->push_back(text);
      }
    }
    std::string missing;
    EXPECT_TRUE(holds_all(pair.b(), group, to_b, 5s, &missing)) << "B misses " << missing;
    EXPECT_TRUE(holds_all(pair.a(), group, to_a, 5s, &missing)) << "A misses " << missing;
    // And both list one conversation: every id, in the same order.
    std::optional<std::vector<std::string>> a_ids, b_ids;
    EXPECT_TRUE(wait_until(
        [&] {
          a_ids = group_ids(pair.a(), group);
          b_ids = group_ids(pair.b(), group);
          return a_ids && b_ids && *a_ids == *b_ids;
        },
        10s))
        << "A lists " << (a_ids ? a_ids->size() : 0) << " messages, B " << (b_ids ? b_ids->size() : 0)
        << ", not alike";
    EXPECT_EQ(pair.settle(), "");
  }
}

TEST(TwoNodesRestartTest, OverTcpAndQuicMessagesFlowBothWaysWithinSecondsOfEachKindOfRestart) {
  if (!netns_tools(false)) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  run_restart_table(false);
}

TEST(TwoNodesRestartTest, OverQuicAloneMessagesFlowBothWaysWithinSecondsOfEachKindOfRestart) {
  if (!netns_tools(true)) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces and filter them (needs root, ip, nft)";
  }
  run_restart_table(true);
}

// B is away while A says 20 things in two groups; no nerve holds them. Within
// 10 s of B's return it has all 20, in the order A said them. A text larger
// than gossip carries is refused with a clear error and is not kept as sent.
TEST(TwoNodesRestartTest, AMemberWhoWasAwayGetsWhatWasSaidMeanwhileFromTheOtherMember) {
  if (!netns_tools(false)) {
    GTEST_SKIP() << "this machine does not let the test make network namespaces (needs root and the ip tool)";
  }
  RestartPair pair(false);
  KeepRestartLogs keep{pair, "away-"};
  ASSERT_EQ(pair.start(), "");
  const std::string second = pair.add_group("Ausencias");
  ASSERT_FALSE(second.empty());
  const std::string groups[] = {pair.group(), second};

  pair.stop_b();
  // Each group's messages a second apart, the two groups' interleaved: within one
  // second the order of stored messages is their ids', so only seconds order them.
  std::vector<std::string> said[2];
  for (int i = 0; i < 20; ++i) {
    const int g = i % 2;
    const std::string text = fmt::format("mientras B no estaba {}", i);
    const Answer sent = pair.a().invoke("send_message", {{"groupId", groups[g]}, {"text", text}});
    ASSERT_TRUE(sent.ok) << sent.text;
    said[g].push_back(text);
    std::this_thread::sleep_for(510ms);
  }
  const Answer huge =
      pair.a().invoke("send_message", {{"groupId", groups[0]}, {"text", std::string(2u << 20, 'x')}});
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(huge.text, "El mensaje es demasiado grande para enviarlo");

  const auto back = Clock::now();
  ASSERT_EQ(pair.start_b(), "");
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(g);
    std::vector<std::string> got;
    const bool all = wait_until(
        [&] {
          const auto texts = group_texts(pair.b(), groups[g]);
          if (!texts) return false;
          got.clear();
          std::copy_if(texts->begin(), texts->end(), std::back_inserter(got),
                       [](const std::string& t) { return t.starts_with("mientras B no estaba"); });
          return got.size() >= said[g].size();
        },
        back + 10s - Clock::now());
    EXPECT_TRUE(all) << "B holds " << got.size() << " of the " << said[g].size() << " messages";
    EXPECT_EQ(got, said[g]);
  }
  // Neither end keeps the refused text.
  for (Node* node : {&pair.a(), &pair.b()}) {
    const auto texts = group_texts(*node, groups[0]);
    ASSERT_TRUE(texts);
    EXPECT_TRUE(std::none_of(texts->begin(), texts->end(), [](const std::string& t) { return t.size() > 1000; }));
  }
}

}  // namespace
}  // namespace quorbelle::desktop::testing
