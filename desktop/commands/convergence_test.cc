// One conversation on every member: three to five application nodes on
// 127.0.0.1 (each a real network loop with its store, event handling and
// commands), the catch-up's timers and the network handle on one manual clock.
// Each row makes a gap of one kind, and once the members are connected again
// every member's whole `get_messages` list holds the same ids in the same order,
// deleted ones absent, within 10 s of the manual clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/uuid.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/temp_dir.h"
#include "core/wire/group.h"
#include "desktop/commands/testing/command_node.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::commands::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kGroup(64, 'c');
constexpr std::chrono::seconds kWithin{10};

// The members of one row. A member may be stopped (the application closed) and
// started again on its own data folder and identity.
class Members {
 public:
  Members(runtime::Runtime& runtime, std::size_t n) : runtime_(runtime) {
    for (std::size_t i = 0; i < n; ++i) {
      dirs_.push_back(std::make_unique<quorbelle::testing::TempDir>());
      keys_.push_back(crypto::Ed25519KeyPair::generate());
      nodes_.emplace_back();
      start(i);
    }
  }
  ~Members() {
    for (auto& n : nodes_) n.reset();
  }

  CommandNode& operator[](std::size_t i) { return *nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  bool running(std::size_t i) const { return nodes_[i] != nullptr; }
  runtime::ManualClock& clock() { return clock_; }

  void start(std::size_t i) {
    events::testing::EventNodeOptions options;
    options.clock = &clock_;
    options.handle_on_loop_clock = true;
    options.keypair = keys_[i];
    options.data_dir = dirs_[i]->path();
    nodes_[i] = std::make_unique<CommandNode>(runtime_, "Miembro " + std::to_string(i), std::move(options));
  }
  // Stops the member and waits until every running one has seen its connections
  // close (until then gossip still counts it as a peer that heard a publish).
  void stop(std::size_t i) {
    const crypto::PeerId gone = nodes_[i]->node().peer();
    nodes_[i].reset();
    for (std::size_t j = 0; j < size(); ++j) {
      if (!running(j)) continue;
      auto& node = nodes_[j]->node().loop_node();
      ASSERT_TRUE(network::testing::wait_until([&] {
        return network::testing::on_strand(node.strand(), [&] { return !node.node().swarm->is_connected(gone); });
      }));
    }
  }

  // Every running member holds the group (as a joined group is held).
  void hold_group(const std::vector<std::size_t>& who) {
    for (std::size_t i : who) {
      wire::Group g;
      g.id = kGroup;
      g.name = "Conversación";
      g.created_at = 1'700'000'000;
      ASSERT_TRUE(nodes_[i]->store().groups().save_group(g));
      runtime_.block_on(nodes_[i]->node().network().subscribe_topic(wire::group_topic(kGroup)));
    }
  }

  // Connects the running members to each other and waits for the group's mesh.
  void connect(const std::vector<std::size_t>& who) {
    for (std::size_t x = 0; x < who.size(); ++x) {
      for (std::size_t y = x + 1; y < who.size(); ++y) {
        ASSERT_TRUE(link(who[x], who[y]));
      }
    }
    std::vector<events::testing::EventNode*> joined;
    for (std::size_t i : who) joined.push_back(&nodes_[i]->node());
    ASSERT_TRUE(events::testing::join_topic(runtime_, joined, wire::group_topic(kGroup), true));
  }

  // Closes every connection between a member of `side` and one not in it, on
  // both ends, as a lost link or a partition does; nothing dials them again
  // until connect().
  void cut(const std::vector<std::size_t>& side) {
    auto inside = [&](std::size_t i) { return std::find(side.begin(), side.end(), i) != side.end(); };
    for (std::size_t x = 0; x < size(); ++x) {
      for (std::size_t y = 0; y < size(); ++y) {
        if (x == y || inside(x) == inside(y) || !running(x) || !running(y)) continue;
        auto& node = nodes_[x]->node().loop_node();
        const crypto::PeerId other = nodes_[y]->node().peer();
        network::testing::on_strand(node.strand(), [&] { (void)node.node().swarm->disconnect_peer_id(other); });
      }
    }
    for (std::size_t x = 0; x < size(); ++x) {
      for (std::size_t y = 0; y < size(); ++y) {
        if (x == y || inside(x) == inside(y)) continue;
        auto& node = nodes_[x]->node().loop_node();
        const crypto::PeerId other = nodes_[y]->node().peer();
        ASSERT_TRUE(network::testing::wait_until([&] {
          return network::testing::on_strand(node.strand(), [&] { return !node.node().swarm->is_connected(other); });
        }));
      }
    }
  }

  // Dials one member from another while the manual clock moves: a dial backoff
  // left by the nodes' own redials of a member that was away runs on it.
  bool link(std::size_t a, std::size_t b) {
    auto linked = std::async(std::launch::async, [&] {
      return events::testing::connect(runtime_, nodes_[a]->node(), nodes_[b]->node());
    });
    while (linked.wait_for(20ms) != std::future_status::ready) clock_.advance(100ms);
    return linked.get();
  }

  // A command run while the manual clock moves (a command may wait on it).
  CommandReply invoke(std::size_t i, std::string_view name, const json& args) {
    auto answer = std::async(std::launch::async, [&] { return nodes_[i]->invoke(name, args); });
    while (answer.wait_for(20ms) != std::future_status::ready) clock_.advance(100ms);
    return answer.get();
  }
  void send(std::size_t i, const std::string& text) {
    const CommandReply r = invoke(i, "send_message", {{"groupId", kGroup}, {"text", text}});
    ASSERT_TRUE(r.ok) << r.text;
  }

  // The member's whole list: its ids in order.
  std::vector<std::string> ids(std::size_t i) {
    const CommandReply r = nodes_[i]->invoke("get_messages", {{"groupId", kGroup}, {"limit", 100000}});
    std::vector<std::string> out;
    if (!r.ok) return out;
    for (const json& m : json::parse(r.text)) out.push_back(m.at("id").get<std::string>());
    return out;
  }

  // Moves the manual clock on, 100 ms at a time with a moment of real time for
  // the network, until every running member lists the same ids (and, when
  // given, `expect` holds of that list); the manual time it took.
  // The store is watched meanwhile (cheaper than the command at every step);
  // the lists are then compared as the command gives them.
  std::optional<runtime::Duration> converge(
      std::function<bool(const std::vector<std::string>&)> expect = {}) {
    const runtime::TimePoint began = clock_.now();
    auto alike = [&](auto read) {
      std::vector<std::vector<std::string>> lists;
      for (std::size_t i = 0; i < size(); ++i) {
        if (running(i)) lists.push_back(read(i));
      }
      const bool same = std::all_of(lists.begin(), lists.end(), [&](const auto& l) { return l == lists[0]; });
      return same && (!expect || expect(lists[0]));
    };
    while (clock_.now() - began <= kWithin) {
      if (alike([&](std::size_t i) { return stored_ids(i); }) &&
          alike([&](std::size_t i) { return ids(i); })) {
        const runtime::Duration took = clock_.now() - began;
        std::printf(
            "  converged after %lld ms of the manual clock\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        return took;
      }
      clock_.advance(100ms);
      std::this_thread::sleep_for(40ms);
    }
    return std::nullopt;
  }
  std::vector<std::string> stored_ids(std::size_t i) {
    std::vector<std::string> out;
    auto listed = nodes_[i]->store().messages().list_recent_messages(kGroup, -1);
    if (!listed) return out;
    for (const wire::ChatMessage& msg : *listed) out.push_back(msg.id);
    return out;
  }

  // What each running member lists, for a failure's message.
  std::string describe() {
    std::string out;
    for (std::size_t i = 0; i < size(); ++i) {
      if (!running(i)) continue;
      const auto l = ids(i);
      out += "member " + std::to_string(i) + ": " + std::to_string(l.size()) + " messages";
      if (!l.empty()) out += " (first " + l.front().substr(0, 13) + ", last " + l.back().substr(0, 13) + ")";
      out += "\n";
    }
    return out;
  }

 private:
  runtime::Runtime& runtime_;
  runtime::ManualClock clock_;
  std::vector<std::unique_ptr<quorbelle::testing::TempDir>> dirs_;
  std::vector<crypto::Ed25519KeyPair> keys_;
  std::vector<std::unique_ptr<CommandNode>> nodes_;
};

class Convergence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  static runtime::Runtime& rt() { return *runtime_; }
  static runtime::Runtime* runtime_;
};
runtime::Runtime* Convergence::runtime_ = nullptr;

std::vector<std::size_t> all_of(const Members& m) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < m.size(); ++i) out.push_back(i);
  return out;
}

// A message as another member's node stored it, for rows that fill a store
// directly (a 2,500-photo batch, an older version's ids).
wire::ChatMessage stored_message(CommandNode& sender, std::string id, std::int64_t timestamp,
                                 std::string text) {
  wire::ChatMessage m;
  m.id = std::move(id);
  m.group_id = kGroup;
  m.sender_peer_id = sender.node().peer().to_bytes();
  m.sender_name = "Remitente";
  m.text = std::move(text);
  m.timestamp = timestamp;
  return m;
}

// The ids of the group's messages the member sent itself.
std::vector<std::string> own_ids(CommandNode& member) {
  std::vector<std::string> out;
  auto listed = member.store().messages().list_recent_messages(kGroup, -1);
  if (!listed) return out;
  for (const wire::ChatMessage& msg : *listed) {
    if (msg.sender_peer_id == member.node().peer().to_bytes()) out.push_back(msg.id);
  }
  return out;
}

TEST_F(Convergence, SameSecondBurstsFromSeveralSendersListAlikeEverywhere) {
  Members m(rt(), 4);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < m.size(); ++i) {
    senders.emplace_back([&m, i] {
      for (int k = 0; k < 25; ++k) m.send(i, "ráfaga " + std::to_string(i) + "-" + std::to_string(k));
    });
  }
  for (auto& t : senders) t.join();
  auto took = m.converge([](const auto& l) { return l.size() == 100; });
  ASSERT_TRUE(took) << m.describe();
  // Each sender's own messages in the order it sent them.
  for (std::size_t i = 0; i < m.size(); ++i) {
    const CommandReply r = m[0].invoke("get_messages", {{"groupId", kGroup}, {"limit", 1000}});
    int last = -1;
    for (const json& msg : json::parse(r.text)) {
      const std::string text = msg.at("text");
      const std::string prefix = "ráfaga " + std::to_string(i) + "-";
      if (!text.starts_with(prefix)) continue;
      const int k = std::stoi(text.substr(prefix.size()));
      EXPECT_GT(k, last) << text;
      last = k;
    }
  }
}

// An original of an older version (a version 4 id, which sorts after every
// time-ordered id of its second) answered within the same second: the reply
// follows it on every member.
TEST_F(Convergence, AReplyInTheSecondOfAnOlderVersionsOriginalFollowsIt) {
  Members m(rt(), 3);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  const std::int64_t now = runtime::unix_seconds();
  const wire::ChatMessage original =
      stored_message(m[0], "ffffffff-0000-4000-8000-000000000000", now, "original");
  for (std::size_t i = 0; i < m.size(); ++i) ASSERT_TRUE(m[i].store().messages().insert_message(original));
  const CommandReply r =
      m.invoke(1, "send_message", {{"groupId", kGroup}, {"text", "respuesta"}, {"replyToId", original.id}});
  ASSERT_TRUE(r.ok) << r.text;
  auto took = m.converge([&](const auto& l) { return l.size() == 2 && l.front() == original.id; });
  ASSERT_TRUE(took) << m.describe();
}

// 2,500 photos posted as one batch share one timestamp: more than a page holds.
// Two members that were not there get all of them, in the same order.
TEST_F(Convergence, ABatchOf2500MediaMessagesSharingOneTimestampReachesMembersThatWereAway) {
  Members m(rt(), 3);
  m.hold_group(all_of(m));
  m.stop(1);
  m.stop(2);
  const std::int64_t batch_ts = runtime::unix_seconds() - 30;
  std::vector<wire::ChatMessage> batch;
  for (int i = 0; i < 2500; ++i) {
    wire::ChatMessage photo = stored_message(m[0], crypto::time_ordered_uuid(), batch_ts, "");
    photo.media_cid = std::string(63, 'a') + static_cast<char>('0' + i % 10);
    photo.media_type = "image/jpeg";
    photo.media_size = 1000;
    batch.push_back(std::move(photo));
  }
  ASSERT_TRUE(m[0].store().messages().insert_messages(batch));
  m.start(1);
  m.start(2);
  m.connect(all_of(m));
  auto took = m.converge([](const auto& l) { return l.size() == 2500; });
  ASSERT_TRUE(took) << m.describe();
}

// A member closed (the application stopped) while the others talk, then
// started again: it gets what was said meanwhile, and a live message that
// reaches it before its catch-up starts moves nothing.
TEST_F(Convergence, AMemberStoppedAndStartedAgainGetsWhatWasSaidMeanwhile) {
  Members m(rt(), 4);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  m.send(3, "antes");
  ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 1; })) << m.describe();
  m.stop(3);
  for (int k = 0; k < 40; ++k) m.send(k % 3, "mientras " + std::to_string(k));
  m.start(3);
  // The live message goes out as soon as the member is back, before any page.
  ASSERT_TRUE(m.link(0, 3));
  m.send(0, "en directo");
  m.connect(all_of(m));
  auto took = m.converge([](const auto& l) { return l.size() == 42; });
  ASSERT_TRUE(took) << m.describe();
}

// A member whose link goes down, and a group split in two halves that both go
// on talking: once connected again, everyone holds everything, in one order.
// (The nodes' own redials may heal the cut before the test does.)
TEST_F(Convergence, ALostLinkAndAPartitionHealIntoOneConversation) {
  struct Row {
    const char* what;
    std::vector<std::size_t> side;
  };
  for (const Row& row : {Row{"a member's link down", {3}}, Row{"a partition into two halves", {2, 3}}}) {
    SCOPED_TRACE(row.what);
    Members m(rt(), 4);
    m.hold_group(all_of(m));
    m.connect(all_of(m));
    m.send(0, "antes");
    ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 1; })) << m.describe();
    m.cut(row.side);
    for (int k = 0; k < 24; ++k) m.send(static_cast<std::size_t>(k % 4), "separados " + std::to_string(k));
    m.connect(all_of(m));
    auto took = m.converge([](const auto& l) { return l.size() == 25; });
    ASSERT_TRUE(took) << m.describe();
  }
}

// A message in flight on a connection that the duplicate-connection cap closes
// is lost to gossip (here: one member holds a message that never left it); the
// connections' change has it asked for at once, not at some later connection.
TEST_F(Convergence, AMessageLostWithAClosedDuplicateConnectionStillArrives) {
  Members m(rt(), 2);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  m.send(0, "antes");
  ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 1; })) << m.describe();
  ASSERT_TRUE(m[1].store().messages().insert_message(
      stored_message(m[1], crypto::time_ordered_uuid(), runtime::unix_seconds(), "perdido")));
  auto& dialer = m[0].node().loop_node();
  const p2p::Multiaddr address = m[1].node().loop_node().tcp_address();
  network::testing::on_strand(dialer.strand(),
                              [&] { (void)dialer.node().swarm->dial(p2p::DialOpts::address(address)); });
  auto took = m.converge([](const auto& l) { return l.size() == 2; });
  ASSERT_TRUE(took) << m.describe();
}

// A member that leaves and joins again gets what was said while it was out.
TEST_F(Convergence, LeavingAndJoiningAgainCatchesUp) {
  Members m(rt(), 3);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  m.send(0, "uno");
  ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 1; })) << m.describe();
  ASSERT_TRUE(m.invoke(2, "leave_group", {{"groupId", kGroup}}).ok);
  for (int k = 0; k < 30; ++k) m.send(k % 2, "fuera " + std::to_string(k));
  const CommandReply joined = m.invoke(2, "join_group", {{"groupId", kGroup}});
  ASSERT_TRUE(joined.ok) << joined.text;
  auto took = m.converge([](const auto& l) { return l.size() == 31; });
  ASSERT_TRUE(took) << m.describe();
}

// A person joins a group of 500 messages: the members it is connected to give
// it all of them.
TEST_F(Convergence, AFirstJoinAfter500MessagesGetsThemAll) {
  Members m(rt(), 4);
  m.hold_group({0, 1, 2});
  m.connect({0, 1, 2});
  std::vector<wire::ChatMessage> said;
  const std::int64_t start = runtime::unix_seconds() - 3600;
  for (int i = 0; i < 500; ++i) {
    said.push_back(
        stored_message(m[i % 3], crypto::time_ordered_uuid(), start + i * 5, "hola " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(m[i].store().messages().insert_messages(said));
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(m.link(i, 3));
  // The directory record the join finds the group by.
  wire::Group g = *m[0].store().groups().get_group(kGroup).value();
  ASSERT_TRUE(m[3].store().groups().save_directory_entry(g));
  const CommandReply joined = m.invoke(3, "join_group", {{"groupId", kGroup}});
  ASSERT_TRUE(joined.ok) << joined.text;
  auto took = m.converge([](const auto& l) { return l.size() == 500; });
  ASSERT_TRUE(took) << m.describe();
}

// A deletion by its author while some members are away (they are told when
// back, and the page of an away member that still held the message does not
// bring it back), and one while every other member is away (the command says
// it is pending; it reaches them all once they are back).
TEST_F(Convergence, ADeletionMadeWhileMembersWereAwayIsGoneEverywhereOnceTheyAreBack) {
  struct Row {
    const char* what;
    std::size_t members;
    std::vector<std::size_t> away;
    bool pending;
  };
  for (const Row& row : {Row{"two of four members away", 4, {2, 3}, false},
                         Row{"every other member away: the author offline", 3, {1, 2}, true}}) {
    SCOPED_TRACE(row.what);
    Members m(rt(), row.members);
    m.hold_group(all_of(m));
    m.connect(all_of(m));
    m.send(0, "se borrará");
    m.send(row.members - 1, "se queda");
    ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 2; })) << m.describe();
    const std::string doomed = own_ids(m[0]).at(0);
    for (std::size_t i : row.away) m.stop(i);
    const CommandReply deleted = m.invoke(0, "delete_media", {{"messageId", doomed}, {"groupId", kGroup}});
    ASSERT_TRUE(deleted.ok) << deleted.text;
    if (row.pending) {
      const json answer = json::parse(deleted.text);
      EXPECT_TRUE(answer.value("pending", false));
      EXPECT_FALSE(answer.value("notice", std::string()).empty());
    } else {
      EXPECT_EQ(deleted.text, "null");  // a member heard it
    }
    for (std::size_t i : row.away) m.start(i);
    // The members back meet each other first: both still hold the message.
    ASSERT_TRUE(m.link(row.away[0], row.away[1]));
    m.connect(all_of(m));
    auto took = m.converge(
        [&](const auto& l) { return l.size() == 1 && std::find(l.begin(), l.end(), doomed) == l.end(); });
    ASSERT_TRUE(took) << m.describe();
    auto pending = m[0].store().history().groups_with_pending_deletions();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
  }
}

// A member that said 2,500 things while the others were closed: once they are
// back every one of them has them all, and its own messages do not hide from
// it what the others said.
TEST_F(Convergence, ARunOf2500OwnMessagesReachesTheOthersAndHidesNothingFromItsAuthor) {
  Members m(rt(), 3);
  m.hold_group(all_of(m));
  m.connect(all_of(m));
  m.send(1, "de antes");
  ASSERT_TRUE(m.converge([](const auto& l) { return l.size() == 1; })) << m.describe();
  m.stop(0);
  m.stop(2);
  // What member 1 said while the others were closed (stored as its sends store
  // them: no member heard them).
  const std::int64_t now = runtime::unix_seconds();
  std::vector<wire::ChatMessage> run;
  for (int i = 0; i < 2500; ++i) {
    run.push_back(
        stored_message(m[1], crypto::time_ordered_uuid(), now + i / 50, "mío " + std::to_string(i)));
  }
  ASSERT_TRUE(m[1].store().messages().insert_messages(run));
  m.start(0);
  m.start(2);
  m.connect(all_of(m));
  auto took = m.converge([](const auto& l) { return l.size() == 2501; });
  ASSERT_TRUE(took) << m.describe();
}

}  // namespace
}  // namespace quorbelle::desktop::commands::testing
