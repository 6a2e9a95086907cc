// The catch-up protocols this node serves to peers (history pages, directory
// pages, thumbnail batches), between real nodes on 127.0.0.1 with a real store:
// A serves, its loop on a manual clock so that a test decides when a peer's rate
// refills; F floods and G asks once, both bare loops that send raw requests and
// count what comes back.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/base/sha256.h"
#include "core/runtime/runtime.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;
using HistoryMember = p2p::node::HistorySyncBehaviour;
using DirectoryMember = p2p::node::DirSyncBehaviour;
using ThumbsMember = p2p::node::ThumbsSyncBehaviour;

// Per protocol, the answers one asking peer got: with something in them, empty,
// and exchanges that ended without one.
struct Tally {
  std::size_t full = 0;
  std::size_t empty = 0;
  std::size_t cut = 0;  // of the empty ones, those that say the answer was cut
  std::size_t failed = 0;
  std::size_t all() const { return full + empty + failed; }
};

struct AnswerTally {
  std::mutex lock;
  std::map<std::string, Tally, std::less<>> by_member;

  Tally of(std::string_view member) {
    std::lock_guard guard(lock);
    auto it = by_member.find(member);
    return it == by_member.end() ? Tally{} : it->second;
  }
  void clear() {
    std::lock_guard guard(lock);
    by_member.clear();
  }
};

// Counts an answer of member `name` by `full` and `cut`; true when the event was
// that member's.
template <class Member, class Full, class Cut>
bool count_answer(const p2p::BehaviourEvent& b, std::string_view name, AnswerTally& tally, Full full, Cut cut) {
  if (b.behaviour != name) return false;
  const auto* e = std::any_cast<typename Member::Event>(&b.event);
  if (!e) return true;
  std::lock_guard guard(tally.lock);
  Tally& t = tally.by_member[std::string(name)];
  if (const auto* m = std::get_if<typename Member::Message>(e)) {
    if (const auto* out = std::get_if<typename Member::OutboundResponse>(&m->message)) {
      const bool has = full(out->response);
      ++(has ? t.full : t.empty);
      if (!has && cut(out->response)) ++t.cut;
    }
  } else if (std::get_if<typename Member::OutboundFailureEvent>(e)) {
    ++t.failed;
  }
  return true;
}

network::SwarmEventHandler tallying_handler(std::shared_ptr<AnswerTally> tally) {
  return [tally](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    if (const auto* b = std::get_if<p2p::BehaviourEvent>(&event)) {
      const bool counted =
          count_answer<HistoryMember>(
              *b, "history_sync", *tally, [](const wire::SyncResponse& r) { return !r.messages.empty(); },
              [](const wire::SyncResponse& r) { return r.truncated; }) ||
          count_answer<DirectoryMember>(
              *b, "dir_sync", *tally, [](const wire::DirSyncResponse& r) { return !r.groups.empty(); },
              [](const wire::DirSyncResponse&) { return false; }) ||
          count_answer<ThumbsMember>(
              *b, "thumbs_sync", *tally, [](const wire::ThumbsResponse& r) { return !r.items.empty(); },
              [](const wire::ThumbsResponse&) { return false; });
      if (counted) co_return;
    }
    network::answer_unserved_request(event, loop);
  };
}

// One asking peer: a bare loop connected to the server, and what it was answered.
struct Asker {
  std::shared_ptr<AnswerTally> tally = std::make_shared<AnswerTally>();
  std::unique_ptr<network::testing::LoopNode> node;
};

class ServeRate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    clock_ = new runtime::ManualClock();
    a_ = new EventNode(*runtime_, {.clock = clock_});
    for (Asker** asker : {&f_, &g_}) {
      *asker = new Asker;
      (*asker)->node = std::make_unique<network::testing::LoopNode>(
          *runtime_, network::testing::LoopNodeOptions{.event_handler = tallying_handler((*asker)->tally)});
      network::testing::LoopNode& n = *(*asker)->node;
      (void)runtime_->block_on(n.network().dial_address_confirmed(a_->loop_node().tcp_address()));
      ASSERT_TRUE(wait_until([&] { return on_strand(n.strand(), [&] { return n.node().swarm->is_connected(a_->peer()); }); }));
    }
    // What A serves: a joined group, its messages each with an inline thumbnail.
    wire::Group group;
    group.id = sha256_hex(Bytes{'r', 'a', 't', 'e'});
    group.name = "rates";
    group.created_at = 1'700'000'000;
    group.creator_peer_id = a_->peer().to_bytes();
    ASSERT_TRUE(a_->store().groups().save_group(group));
    group_id_ = new std::string(group.id);
    for (int i = 0; i < 5; ++i) {
      wire::ChatMessage m;
      m.id = "rate-" + std::to_string(i);
      m.group_id = group.id;
      m.sender_peer_id = a_->peer().to_bytes();
      m.sender_name = "ana";
      m.timestamp = 1'700'000'100 + i;
      m.text = "hola";
      m.thumb_data = Bytes(200, static_cast<std::uint8_t>(i));
      m.thumb_cid = sha256_hex(m.thumb_data);
      if (i == 0) thumb_cid_ = new std::string(m.thumb_cid);
      ASSERT_TRUE(a_->store().messages().insert_message(m));
    }
  }
  static void TearDownTestSuite() {
    delete f_;
    delete g_;
    delete a_;
    delete clock_;
    delete runtime_;
    delete group_id_;
    delete thumb_cid_;
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override {
    // Every test starts with every peer's buckets full again.
    clock_->advance(60s);
    f_->tally->clear();
    g_->tally->clear();
  }

  // `count` requests of `member` from `asker`, ten at a time, each wave's answers
  // awaited before the next goes (so that every request reaches A's handler).
  static void ask(Asker& asker, std::string_view member, std::size_t count) {
    network::testing::LoopNode& n = *asker.node;
    for (std::size_t sent = 0; sent < count;) {
      const std::size_t wave = std::min<std::size_t>(10, count - sent);
      const std::size_t before = asker.tally->of(member).all();
      on_strand(n.strand(), [&] {
        p2p::node::NodeBehaviour& b = n.node().behaviour;
        for (std::size_t i = 0; i < wave; ++i) {
          if (member == "history_sync") {
            (void)b.history_sync->send_request(a_->peer(), wire::SyncRequest{*group_id_, 0});
          } else if (member == "dir_sync") {
            (void)b.dir_sync->send_request(a_->peer(), wire::DirSyncRequest{0});
          } else {
            (void)b.thumbs_sync->send_request(a_->peer(), wire::ThumbsRequest{*group_id_, {*thumb_cid_}});
          }
        }
      });
      ASSERT_TRUE(wait_until([&] { return asker.tally->of(member).all() >= before + wave; }, 30s)) << member;
      sent += wave;
    }
  }

  static runtime::Runtime* runtime_;
  static runtime::ManualClock* clock_;
  static EventNode* a_;
  static Asker* f_;
  static Asker* g_;
  static std::string* group_id_;
  static std::string* thumb_cid_;
};

runtime::Runtime* ServeRate::runtime_ = nullptr;
runtime::ManualClock* ServeRate::clock_ = nullptr;
EventNode* ServeRate::a_ = nullptr;
Asker* ServeRate::f_ = nullptr;
Asker* ServeRate::g_ = nullptr;
std::string* ServeRate::group_id_ = nullptr;
std::string* ServeRate::thumb_cid_ = nullptr;

// A peer that asks past its burst gets the protocol's empty answer for the rest,
// at once, while another peer asking meanwhile is served; as the peer's rate
// refills, it is served again, as much as the time gave it and no more. A refused
// history page says it is cut, so the requester ends its transfer there without
// taking the group for fully synced. Before, every request was served, however
// many one peer sent.
TEST_F(ServeRate, AFloodingPeerGetsItsBurstThenEmptyAnswersWhileAnotherIsServed) {
  struct Case {
    std::string_view member;
    network::TokenBuckets::Rate rate;
  };
  const Case cases[] = {
      {"history_sync", network::ServeRates::kHistory},
      {"dir_sync", network::ServeRates::kDirectory},
      {"thumbs_sync", network::ServeRates::kThumbs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member));
    clock_->advance(60s);
    const auto burst = static_cast<std::size_t>(c.rate.burst);
    ask(*f_, c.member, burst + 10);
    Tally flood = f_->tally->of(c.member);
    EXPECT_EQ(flood.full, burst);
    EXPECT_EQ(flood.empty, 10u);
    EXPECT_EQ(flood.cut, c.member == "history_sync" ? 10u : 0u);
    EXPECT_EQ(flood.failed, 0u);

    ask(*g_, c.member, 1);
    EXPECT_EQ(g_->tally->of(c.member).full, 1u);

    // Three tokens' worth of time: three of four more are served.
    clock_->advance(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(3.0 / c.rate.per_second)));
    ask(*f_, c.member, 4);
    flood = f_->tally->of(c.member);
    EXPECT_EQ(flood.full, burst + 3);
    EXPECT_EQ(flood.empty, 11u);
  }
}

}  // namespace
}  // namespace quorbelle::events
