// The catch-up protocols between real nodes on 127.0.0.1 with real stores: A
// serves, B catches up, and S is a bare loop whose answers each test scripts (a
// peer that lies, restates or never moves on).
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/media/media_store.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "core/wire/record_batch.h"
#include "desktop/events/groups.h"
#include "desktop/events/local_media.h"
#include "desktop/events/moderation.h"
#include "desktop/events/sync_events.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/history_catch_up.h"
#include "desktop/network/loop_events.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::events {
namespace {

using namespace std::chrono_literals;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::EventNode;
using testing::on_strand;
using testing::wait_until;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// S's answers: one per history request, made by the test's script.
struct Script {
  std::mutex lock;
  std::function<wire::SyncResponse(const wire::SyncRequest&)> answer;
  std::vector<wire::SyncRequest> asked;

  std::size_t asked_count() {
    std::lock_guard guard(lock);
    return asked.size();
  }
};

network::SwarmEventHandler scripted_handler(std::shared_ptr<Script> script) {
  return [script](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    using B = p2p::node::HistorySyncBehaviour;
    if (auto* b = std::get_if<p2p::BehaviourEvent>(&event); b && b->behaviour == "history_sync") {
      auto* e = std::any_cast<B::Event>(&b->event);
      auto* m = e ? std::get_if<B::Message>(e) : nullptr;
      auto* in = m ? std::get_if<B::InboundRequest>(&m->message) : nullptr;
      if (in) {
        wire::SyncResponse response;
        {
          std::lock_guard guard(script->lock);
          script->asked.push_back(in->request);
          if (script->answer) response = script->answer(in->request);
        }
        (void)loop.node.behaviour.history_sync->send_response(in->channel, std::move(response));
        co_return;
      }
    }
    network::answer_unserved_request(event, loop);
  };
}

class Sync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = new runtime::Runtime(4);
    a_ = new EventNode(*runtime_);
    b_ = new EventNode(*runtime_);
    script_ = std::make_shared<Script>();
    s_ = new network::testing::LoopNode(*runtime_, {.event_handler = scripted_handler(script_)});
    ASSERT_TRUE(testing::connect(*runtime_, *a_, *b_));
    (void)runtime_->block_on(b_->network().dial_address_confirmed(s_->tcp_address()));
    ASSERT_TRUE(wait_until([&] {
      return on_strand(b_->loop_node().strand(), [&] { return b_->loop_node().node().swarm->is_connected(s_->peer()); });
    }));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete s_;
    delete runtime_;
    script_.reset();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  void SetUp() override {
    (void)LogCapture::instance().take();
    for (EventNode* n : {a_, b_}) n->app().clear();
    group_ = sha256_hex(text_bytes(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::lock_guard guard(script_->lock);
    script_->answer = nullptr;
    script_->asked.clear();
  }

  static EventNode& A() { return *a_; }
  static EventNode& B() { return *b_; }

  wire::ChatMessage chat(const PeerId& sender, std::string id, std::int64_t ts, std::string group = {}) const {
    wire::ChatMessage m;
    m.id = std::move(id);
    m.group_id = group.empty() ? group_ : std::move(group);
    m.sender_peer_id = sender.to_bytes();
    m.sender_name = "ana";
    m.timestamp = ts;
    m.text = "hola";
    return m;
  }
  // `n` messages of the group from `first_ts`, `per_second` to a second.
  std::vector<wire::ChatMessage> history(std::size_t n, std::int64_t first_ts, std::size_t per_second = 1,
                                         const std::string& prefix = "m") const {
    std::vector<wire::ChatMessage> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(chat(A().peer(), fmt::format("{}-{:05}", prefix, i),
                         first_ts + static_cast<std::int64_t>(i / per_second)));
    }
    return out;
  }

  // B has joined the test's group (whose messages it alone then takes).
  void join_in_b(const std::string& group = {}) {
    wire::Group g;
    g.id = group.empty() ? group_ : group;
    g.name = "grupo";
    g.creator_peer_id = A().peer().to_bytes();
    ASSERT_TRUE(B().store().groups().save_group(g));
  }
  std::int64_t count(EventNode& n, const std::string& group) { return *n.store().messages().count_group_messages(group); }
  std::int64_t count(EventNode& n) { return count(n, group_); }

  // B asks, for a group it has joined (a page of any other stores nothing).
  void ask(const PeerId& peer, std::uint64_t after_ts = 0, std::string group = {}) {
    join_in_b(group);
    runtime_->block_on(B().network().request_sync_page(peer, group.empty() ? group_ : group, after_ts));
  }
  // Every handler call of B that began before now has ended (B's handler does not
  // suspend in these protocols).
  void settle_b() {
    on_strand(B().loop_node().strand(), [] {});
  }
  int lines(std::string_view text) {
    (void)testing::logged(seen_, "");
    return count_containing(seen_, text);
  }
  bool wait_log(std::string_view text, std::chrono::milliseconds limit = 30s) {
    return testing::wait_for_log(seen_, text, limit);
  }

  static runtime::Runtime* runtime_;
  static EventNode* a_;
  static EventNode* b_;
  static network::testing::LoopNode* s_;
  static std::shared_ptr<Script> script_;
  std::string group_;
  std::vector<std::string> seen_;
};

runtime::Runtime* Sync::runtime_ = nullptr;
EventNode* Sync::a_ = nullptr;
EventNode* Sync::b_ = nullptr;
network::testing::LoopNode* Sync::s_ = nullptr;
std::shared_ptr<Script> Sync::script_;

// ---- history pages

TEST_F(Sync, FiveThousandMessagesArriveInPagesOfTwoThousandAndTheTransferEnds) {
  ASSERT_TRUE(A().store().messages().insert_messages(history(5000, 1'000'000)));
  ask(A().peer());
  ASSERT_TRUE(wait_until([&] { return count(B()) == 5000; }, 60s));
  const std::string to_b = " to " + B().peer().to_base58();
  // Two full pages, each followed from its own last second, then the rest.
  ASSERT_TRUE(wait_log("Sending 1002/1002 msgs + 0 likes + 0 reports" + to_b));
  EXPECT_EQ(lines("Sending 2000/2000 msgs + 0 likes + 0 reports" + to_b + " (TRUNCATED — peer will paginate)"), 2);
  EXPECT_TRUE(wait_log("[SYNC-PAGE] Got 2000 msgs, requesting next page after_ts=1001998 from " + A().peer().to_base58()));
  EXPECT_EQ(lines("[SYNC-PAGE] Got 2000 msgs, requesting next page after_ts=1003997 from"), 1);
  // The last page (1,002 messages, not truncated, at least 50) asks once more and
  // gets the one message of its last second.
  EXPECT_TRUE(wait_log("[SYNC-PAGE] Got 1002 msgs, requesting next page after_ts=1004998 from"));
  EXPECT_TRUE(wait_log("Sending 1/1 msgs + 0 likes + 0 reports" + to_b));
  EXPECT_TRUE(wait_log("Received 1 history messages from " + A().peer().to_base58()));
  settle_b();
  EXPECT_EQ(lines("Descuadre"), 0);
  EXPECT_TRUE(B().wait_for_event("new-message", "\"p2p-sync\""));
  auto m = B().store().messages().get_message(group_, "m-04999");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->sender_peer_id, A().peer().to_bytes());
}

TEST_F(Sync, APageOfFortyNineEndsTheTransferAndOneOfFiftyAsksForTheNext) {
  struct Case {
    std::size_t messages;
    int next_pages;
  };
  for (const Case c : {Case{49, 0}, Case{50, 1}}) {
    const std::string group = sha256_hex(text_bytes(group_ + std::to_string(c.messages)));
    auto page = history(c.messages, 2'000'000);
    for (auto& m : page) m.group_id = group;
    ASSERT_TRUE(A().store().messages().insert_messages(page));
    ask(A().peer(), 0, group);
    ASSERT_TRUE(wait_until([&] { return count(B(), group) == static_cast<std::int64_t>(c.messages); }));
    ASSERT_TRUE(wait_log(fmt::format("Sending {}/{} msgs", c.messages, c.messages)));
    if (c.next_pages > 0) {
      EXPECT_TRUE(wait_log("Sending 1/1 msgs + 0 likes + 0 reports to " + B().peer().to_base58()));
    }
    settle_b();
    EXPECT_EQ(lines(fmt::format("[SYNC-PAGE] Got {} msgs", c.messages)), c.next_pages) << c.messages;
    seen_.clear();
  }
}

TEST_F(Sync, MessagesSharingTheLastSecondOfAFullPageAllArriveWithoutAFullPass) {
  // 1,995 messages in their own seconds, then 10 in one second across the edge of
  // the first page of 2,000.
  auto page = history(1995, 3'000'000);
  for (std::size_t i = 0; i < 10; ++i) page.push_back(chat(A().peer(), fmt::format("same-{}", i), 3'100'000));
  ASSERT_TRUE(A().store().messages().insert_messages(page));
  ask(A().peer());
  ASSERT_TRUE(wait_until([&] { return count(B()) == 2005; }));
  EXPECT_TRUE(wait_log("[SYNC-PAGE] Got 2000 msgs, requesting next page after_ts=3099999 from"));
  EXPECT_TRUE(wait_log("Sending 10/10 msgs + 0 likes + 0 reports to " + B().peer().to_base58()));
  EXPECT_TRUE(wait_log("Received 10 history messages from " + A().peer().to_base58()));
  settle_b();
  EXPECT_EQ(lines("Descuadre"), 0);
}

TEST_F(Sync, AMissingPartOfTheHistoryBringsOneFullPassPerRemoteTotal) {
  ASSERT_TRUE(A().store().messages().insert_messages(history(100, 4'000'000)));
  // Asked only from the 61st message on, B ends with 40 of A's 100.
  ask(A().peer(), 4'000'059);
  ASSERT_TRUE(wait_log("[SYNC] Descuadre: " + A().peer().to_base58() + " tiene 100 msgs de " + group_.substr(0, 8) +
                       " y tenemos 40; pasada completa"));
  ASSERT_TRUE(wait_until([&] { return count(B()) == 100; }));
  // The pass (100 messages, then the last one again) ends with equal counts, and
  // asking again brings no second pass for the same total.
  const std::string one_from_a = "Received 1 history messages from " + A().peer().to_base58();
  ASSERT_TRUE(wait_until([&] { return lines(one_from_a) == 1; }));
  ask(A().peer(), 4'000'098);
  ASSERT_TRUE(wait_until([&] { return lines(one_from_a) == 2; }));
  settle_b();
  EXPECT_EQ(lines("Descuadre"), 1);
}

TEST_F(Sync, APeerClaimingABiggerTotalEveryTimeGetsOneFullPass) {
  auto one = chat(s_->peer(), "lie-1", 5'000'000);
  script_->answer = [&, one, total = std::uint64_t{100}](const wire::SyncRequest&) mutable {
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch({one}, wire::kHistoryBatchCap).bytes;
    r.total_messages = total++;
    return r;
  };
  ask(s_->peer());
  ASSERT_TRUE(wait_until([&] { return script_->asked_count() == 2; }));
  ASSERT_TRUE(wait_until([&] { return lines("Received 1 history messages from " + s_->peer().to_base58()) == 2; }));
  settle_b();
  EXPECT_EQ(lines("Descuadre"), 1);
  EXPECT_EQ(script_->asked_count(), 2u);
  EXPECT_EQ(count(B()), 1);
}

TEST_F(Sync, PagesAreHeldToTheRequestedGroupTheStoredSenderAndAMovingStart) {
  const PeerId real = A().peer();
  ASSERT_TRUE(B().store().messages().insert_message(chat(real, "kept", 6'000'000)));
  const std::string other = sha256_hex(text_bytes("another group"));
  // A message of another group, one restating B's stored message under S, and 60
  // (so the page is followed) with times at or before the start asked.
  script_->answer = [&](const wire::SyncRequest& asked) {
    std::vector<wire::ChatMessage> page;
    page.push_back(chat(s_->peer(), "foreign", 6'000'001, other));
    page.push_back(chat(s_->peer(), "kept", 6'000'000));
    for (int i = 0; i < 60; ++i) {
      page.push_back(chat(s_->peer(), fmt::format("old-{}", i), static_cast<std::int64_t>(asked.after_ts)));
    }
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    r.truncated = true;
    return r;
  };
  ask(s_->peer(), 6'000'500);
  ASSERT_TRUE(wait_log("[SYNC-PAGE] Page of group " + group_.substr(0, 8) + " from " + s_->peer().to_base58() +
                       " does not move past after_ts=6000500; paging stops"));
  EXPECT_TRUE(lines("[SYNC] Dropped 1 messages of other groups in the page of group " + group_.substr(0, 8)) == 1);
  EXPECT_TRUE(lines("[SYNC] Refused 1 messages from " + s_->peer().to_base58()) == 1);
  EXPECT_EQ(count(B(), other), 0);
  auto kept = B().store().messages().get_message(group_, "kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->sender_peer_id, real.to_bytes());
  EXPECT_EQ(count(B()), 61);
  settle_b();
  EXPECT_EQ(script_->asked_count(), 1u);
}

// A page is stored in one go, but a message whose write fails costs only itself:
// the rest of the page lands, once per id and in the page's order, and the same
// page again brings only what is missing.
TEST_F(Sync, APageWithARepeatedIdAndOneFailingWriteStoresTheRestInItsOrder) {
  const std::string refuse = fmt::format(
      "CREATE TRIGGER refuse_page_row BEFORE INSERT ON messages WHEN NEW.id = 'p-bad' AND NEW.group_id = '{}' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
      group_);
  ASSERT_TRUE(B().store().database().write([&](store::Connection& c) { return c.exec(refuse); }));
  script_->answer = [&](const wire::SyncRequest&) {
    const std::vector<wire::ChatMessage> page = {
        chat(s_->peer(), "p-z", 7'000'000), chat(s_->peer(), "p-a", 7'000'000), chat(s_->peer(), "p-z", 7'000'000),
        chat(s_->peer(), "p-bad", 7'000'000), chat(s_->peer(), "p-m", 7'000'001)};
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    return r;
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& m : *B().store().messages().list_recent_messages(group_, -1)) out.push_back(m.id);
    return out;
  };
  ask(s_->peer(), 6'999'000);
  ASSERT_TRUE(wait_log("[SYNC] 1 messages of the page of group " + group_.substr(0, 8) + " from " +
                       s_->peer().to_base58() + " could not be stored"));
  settle_b();
  // In the messages' order: time, then id.
  EXPECT_EQ(ids(), (std::vector<std::string>{"p-a", "p-z", "p-m"}));
  EXPECT_TRUE(B().wait_for_event("new-message", "\"p2p-sync\""));

  ASSERT_TRUE(B().store().database().write([&](store::Connection& c) { return c.exec("DROP TRIGGER refuse_page_row;"); }));
  ask(s_->peer(), 6'999'000);
  ASSERT_TRUE(wait_until([&] { return count(B()) == 4; }));
  settle_b();
  EXPECT_EQ(ids(), (std::vector<std::string>{"p-a", "p-bad", "p-z", "p-m"}));
  EXPECT_EQ(B().store().groups().get_group_stats(group_)->message_count, 4);
}

TEST_F(Sync, ANervesEmptyFinalPageMarksTheGroupAndLeavesLaterSyncsFromUsersGoing) {
  const std::string s_text = s_->peer().to_base58();
  B().network().nerve_peer_ids->with([&](state::StringSet& s) { s.insert(s_text); });
  ask(s_->peer());
  ASSERT_TRUE(wait_log("[SYNC] Group " + group_.substr(0, 8) + " marked as fully synced (nerve " + s_text +
                       " had no history)"));
  EXPECT_FALSE(*B().store().groups().needs_full_history_sync(group_));
  B().network().nerve_peer_ids->with([&](state::StringSet& s) { s.erase(s_text); });
  // A user's node still brings the history it holds, page after page.
  ASSERT_TRUE(A().store().messages().insert_messages(history(2100, 7'000'000)));
  ask(A().peer());
  ASSERT_TRUE(wait_until([&] { return count(B()) == 2100; }));
}

TEST_F(Sync, AMessageNoAnswerCanCarryIsSkippedAndTheRestGoesOut) {
  auto page = history(3, 8'000'000);
  page[1].text.assign(wire::SyncCodec::kMaxBatch + 10, 'x');
  ASSERT_TRUE(A().store().messages().insert_messages(page));
  ask(A().peer());
  ASSERT_TRUE(wait_log("[SYNC] Skipping message m-00001 of group " + group_.substr(0, 8)));
  ASSERT_TRUE(wait_until([&] { return count(B()) == 2; }));
  EXPECT_TRUE(wait_log("Sending 2/3 msgs + 0 likes + 0 reports to " + B().peer().to_base58()));
}

// ---- what no page brings

TEST_F(Sync, APageBringsNoMessageUnderThisNodesNameNorOneDatedMoreThanAnHourAhead) {
  const std::int64_t now = runtime::unix_seconds();
  join_in_b();
  struct Case {
    std::string id;
    PeerId sender;
    std::int64_t ts;
    bool kept;
  };
  const std::vector<Case> cases{
      {"as-b", B().peer(), now - 10, false},                                  // B's own name
      {"ahead", s_->peer(), now + 2 * 3600, false},                           // two hours ahead
      {"end-of-time", s_->peer(), std::numeric_limits<std::int64_t>::max(), false},
      {"soon", s_->peer(), now + 1800, true},  // within the hour clocks may differ by
      {"s-own", s_->peer(), now - 5, true},
      {"relayed", A().peer(), now - 4, true},
      {"b-held", B().peer(), now - 20, true},  // B's own message, which B holds: brought back, not a claim
  };
  ASSERT_TRUE(B().store().messages().insert_message(chat(B().peer(), "b-held", now - 20)));
  script_->answer = [&](const wire::SyncRequest&) {
    std::vector<wire::ChatMessage> page;
    for (const Case& c : cases) page.push_back(chat(c.sender, c.id, c.ts));
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    return r;
  };
  ask(s_->peer());
  ASSERT_TRUE(wait_log("Received 7 history messages from " + s_->peer().to_base58()));
  // The page is stored away from the loop; the page hears of it when it is.
  ASSERT_TRUE(B().wait_for_event("new-message", "\"p2p-sync\""));
  settle_b();
  for (const Case& c : cases) {
    auto stored = B().store().messages().get_message(group_, c.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.kept) << c.id;
  }
  EXPECT_EQ(lines("[SYNC] Refused 1 messages from " + s_->peer().to_base58() + " in the page of group " +
                  group_.substr(0, 8) + ": they claim this node as sender"),
            1);
  EXPECT_EQ(lines("[SYNC] Refused 2 messages from " + s_->peer().to_base58() + " in the page of group " +
                  group_.substr(0, 8) + ": dated more than an hour ahead"),
            1);
  // The group's newest time, where the next catch-up starts, is no later than the hour allows.
  EXPECT_EQ(B().store().messages().latest_message_timestamp(group_), now + 1800);
  EXPECT_EQ(script_->asked_count(), 1u);
}

// A page row about another member is hearsay: that member's own gossip copy
// replaces it. A row in the answering peer's own name is its word, as its own
// gossip copy would be, and stays.
TEST_F(Sync, AGossipCopyFromItsSenderReplacesTheHearsayAPageBroughtUnderItsId) {
  const std::int64_t now = runtime::unix_seconds();
  join_in_b();
  ASSERT_TRUE(testing::join_topic(*runtime_, {a_, b_}, wire::group_topic(group_), true));
  // S saw A's two messages on their way and answers B's request with their ids
  // first: one under its own name, one under A's with another text.
  script_->answer = [&](const wire::SyncRequest&) {
    std::vector<wire::ChatMessage> page{chat(s_->peer(), "pre-1", now - 2), chat(A().peer(), "pre-2", now - 1)};
    for (auto& m : page) m.text = "falso";
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    return r;
  };
  ask(s_->peer());
  ASSERT_TRUE(wait_until([&] { return count(B()) == 2; }));
  int published = 0;
  for (const char* id : {"pre-1", "pre-2"}) {
    wire::ChatMessage m = chat(A().peer(), id, now - 1);
    m.text = "verdad";
    wire::GossipEnvelope envelope{static_cast<std::int32_t>(wire::EnvelopeType::kChat), m.encode(),
                                  A().peer().to_bytes(), now * 1000 + ++published};
    A().network().publish_to_topic(wire::group_topic(group_), envelope.encode());
  }
  auto real = [&](const char* id) {
    auto m = B().store().messages().get_message(group_, id);
    return m && *m && (*m)->sender_peer_id == A().peer().to_bytes() && (*m)->text == "verdad";
  };
  ASSERT_TRUE(wait_until([&] { return real("pre-2"); }));
  ASSERT_TRUE(wait_log("[AUTH] Dropped ChatMessage pre-1 from " + A().peer().to_base58() + ": stored with another sender"));
  EXPECT_FALSE(real("pre-1"));
  EXPECT_EQ(count(B()), 2);
  EXPECT_EQ(lines("from a history page gives way to the copy " + A().peer().to_base58() + " published"), 1);
}

// ---- hostile pages

// What a peer that lies in its pages can make B hold: a page brings at most the
// rows asked, a transfer at most what the peer's own count allows (plus a
// margin), and rows about another member stay hearsay that the member's own
// page replaces. Meanwhile an honest member's transfer goes on and completes.
TEST_F(Sync, HostilePagesStoreAtMostTheirBoundAndAnHonestCatchUpStillCompletes) {
  const std::int64_t base = runtime::unix_seconds() - 500'000;
  const std::uint64_t margin = network::HistoryCatchUp::kTotalMargin;
  struct Case {
    const char* what;
    std::size_t rows;     // of every page
    std::uint64_t total;  // the count the peer claims
    std::int64_t most;    // what B may hold of the group afterwards
    std::string logged;   // the line that ends the transfer (after the group's head)
  };
  const std::vector<Case> cases{
      {"endless cut pages, a small false count", 2000, 100, static_cast<std::int64_t>(100 + margin + 2000),
       "where its count allows " + std::to_string(100 + margin) + "; its transfer ends"},
      {"a page over the rows asked", 2500, 0, 2000, "holds 500 rows over the 2000 asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string group = sha256_hex(text_bytes(group_ + c.what));
    std::size_t made = 0;
    script_->answer = [&, c, group](const wire::SyncRequest& asked) {
      // A cut page one second further on each time, of rows nobody said, in
      // the name of a member that is not S.
      std::vector<wire::ChatMessage> page;
      for (std::size_t i = 0; i < c.rows; ++i) {
        wire::ChatMessage m = chat(A().peer(), fmt::format("junk-{}", made++),
                                   static_cast<std::int64_t>(asked.after_ts) + 2, group);
        m.text = "basura";
        page.push_back(std::move(m));
      }
      wire::SyncResponse r;
      r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
      r.total_messages = c.total;
      r.truncated = true;
      return r;
    };
    ask(s_->peer(), static_cast<std::uint64_t>(base), group);
    ASSERT_TRUE(wait_log(c.logged));
    settle_b();
    EXPECT_LE(count(B(), group), c.most);
    const std::size_t asked = script_->asked_count();
    // Nothing more is asked of S for the group: the probe a request of the
    // catch-up's own makes now comes after the transfer's end.
    ASSERT_TRUE(A().store().messages().insert_message(chat(A().peer(), fmt::format("fin-{}", c.rows), base, group)));
    ask(A().peer(), static_cast<std::uint64_t>(base - 1), group);
    ASSERT_TRUE(wait_until([&] {
      auto m = B().store().messages().get_message(group, fmt::format("fin-{}", c.rows));
      return m && *m;
    }));
    settle_b();
    EXPECT_EQ(script_->asked_count(), asked);
    std::lock_guard guard(script_->lock);
    script_->answer = nullptr;
    script_->asked.clear();
  }

  // S answers with A's own 300 messages under altered texts, and never stops
  // (no count, every page cut). What it says of A is hearsay: A's own pages
  // replace every row of it, while S's transfer is still under way.
  const auto said = history(300, base + 1000);
  ASSERT_TRUE(A().store().messages().insert_messages(said));
  script_->answer = [&](const wire::SyncRequest& asked) {
    std::vector<wire::ChatMessage> page;
    if (asked.after_ts < static_cast<std::uint64_t>(base + 1000)) {
      page = said;
      for (auto& m : page) m.text = "alterado";
    } else {
      for (std::size_t i = 0; i < 2000; ++i) {
        page.push_back(chat(A().peer(), fmt::format("sin-fin-{}-{}", asked.after_ts, i),
                            static_cast<std::int64_t>(asked.after_ts) + 2));
      }
    }
    wire::SyncResponse r;
    r.messages = wire::encode_message_batch(page, wire::kHistoryBatchCap).bytes;
    r.truncated = true;
    return r;
  };
  ask(s_->peer(), static_cast<std::uint64_t>(base));
  ASSERT_TRUE(wait_until([&] {
    auto m = B().store().messages().get_message(group_, said.back().id);
    return m && *m;
  }));
  ask(A().peer(), static_cast<std::uint64_t>(base));
  auto all_real = [&] {
    for (const auto& m : said) {
      auto held = B().store().messages().get_message(group_, m.id);
      if (!held || !*held || (*held)->text != m.text || (*held)->sender_peer_id != A().peer().to_bytes()) return false;
    }
    return true;
  };
  EXPECT_TRUE(wait_until(all_real));
  EXPECT_TRUE(wait_log("hearsay held were replaced by the copy from " + A().peer().to_base58()));
  // S's endless transfer is held to the rows a peer may bring in a minute.
  EXPECT_LE(count(B()), static_cast<std::int64_t>(300 + network::HistoryCatchUp::kRowsPerPeerMinute + 2000));
  std::lock_guard guard(script_->lock);
  script_->answer = nullptr;
}

// ---- catching up after a gap

// A member that was away (its node stopped, then started again with its store
// and identity) gets what the other member said meanwhile in both their groups,
// in order, from that member alone: no nerve anywhere.
TEST(CatchUp, AMemberBackFromAGapHasEverythingSaidMeanwhileInBothGroupsInOrder) {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  (void)LogCapture::instance().take();
  runtime::Runtime runtime(2);
  const std::int64_t now = runtime::unix_seconds();
  std::vector<wire::Group> groups(2);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].id = sha256_hex(text_bytes("catch-up " + std::to_string(g)));
    groups[g].name = "grupo " + std::to_string(g);
  }
  auto said = [&](const PeerId& sender, std::size_t g, std::string id, std::int64_t ts) {
    wire::ChatMessage m;
    m.id = std::move(id);
    m.group_id = groups[g].id;
    m.sender_peer_id = sender.to_bytes();
    m.sender_name = "ana";
    m.timestamp = ts;
    m.text = "hola";
    return m;
  };
  // What both stores hold from before the gap: the groups and one message each.
  auto before_gap = [&](const PeerId& a) {
    return [&, a](HandlerShared& shared) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        groups[g].creator_peer_id = a.to_bytes();
        (void)shared.store->groups().save_group(groups[g]);
        (void)shared.store->messages().insert_message(said(a, g, "old-" + std::to_string(g), now - 600));
      }
    };
  };
  const auto a_key = crypto::Ed25519KeyPair::generate();
  const auto b_key = crypto::Ed25519KeyPair::generate();
  const PeerId a_id = PeerId::from_ed25519(a_key.public_key());
  EventNode a(runtime, {.prepare = before_gap(a_id), .keypair = a_key});
  {
    EventNode b(runtime, {.prepare = before_gap(a_id), .keypair = b_key});
    ASSERT_TRUE(testing::connect(runtime, a, b));
  }  // B stops.
  ASSERT_TRUE(wait_until([&] {
    return on_strand(a.loop_node().strand(), [&] { return a.loop_node().node().swarm->connected_peers().empty(); });
  }));
  // While B is away A says 20 things, 10 in each group, alternating.
  std::vector<std::vector<std::string>> expected(groups.size());
  for (int i = 0; i < 20; ++i) {
    const std::size_t g = static_cast<std::size_t>(i % 2);
    const std::string id = fmt::format("gap-{:02}", i);
    ASSERT_TRUE(a.store().messages().insert_message(said(a.peer(), g, id, now - 300 + i)));
    expected[g].push_back(id);
  }
  EventNode b(runtime, {.prepare = before_gap(a_id), .keypair = b_key});
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::connect(runtime, a, b));
  auto ids_in_b = [&](std::size_t g) {
    std::vector<std::string> ids;
    auto listed = b.store().messages().list_messages_after(groups[g].id, now - 600, -1);
    if (listed) {
      for (const auto& m : *listed) ids.push_back(m.id);
    }
    return ids;
  };
  ASSERT_TRUE(wait_until([&] { return ids_in_b(0) == expected[0] && ids_in_b(1) == expected[1]; }, 10s))
      << ids_in_b(0).size() << " and " << ids_in_b(1).size() << " of 10 each";
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  EXPECT_TRUE(b.network().nerve_peer_ids->get().empty());
  EXPECT_TRUE(a.network().nerve_peer_ids->get().empty());
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
}

// ---- likes and reports

TEST_F(Sync, LikesAndReportsOfAPageCountOnlySignedAndWithThisNodesWeights) {
  const auto author = crypto::Ed25519KeyPair::generate();
  const PeerId author_id = PeerId::from_ed25519(author.public_key());
  const std::string who = author_id.to_base58();
  auto sign = [&](const std::string& text) {
    auto sig = author.sign(text_bytes(text));
    return Bytes(sig.begin(), sig.end());
  };
  auto page = history(3, 9'000'000);
  page[2].text = "mira https://x.example";
  ASSERT_TRUE(A().store().messages().insert_messages(page));
  // A stored them claiming full weight for the author.
  auto like = [&](const std::string& id, const std::string& message, std::int64_t signed_ts, std::int64_t ts) {
    ASSERT_TRUE(*A().store().moderation().insert_like(id, message, group_, who, 1.0, ts,
                                                      sign(fmt::format("like:{}:{}:{}:{}", message, group_, who,
                                                                       signed_ts))));
  };
  auto report = [&](const std::string& message) {
    ASSERT_TRUE(*A().store().moderation().insert_report(
        "r-" + message, message, group_, who, 1.0, "spam", 9'000'010,
        sign(fmt::format("report:{}:{}:{}:{}", message, group_, who, 9'000'010))));
  };
  like("l-good", "m-00000", 9'000'005, 9'000'005);
  like("l-retimed", "m-00001", 9'000'005, 9'000'006);  // its time changed after signing
  report("m-00000");
  report("m-00002");
  // B's own earlier reports: 3.0 on m-00000, nothing on the link message.
  for (const char* p : {"p1", "p2", "p3"}) {
    ASSERT_TRUE(*B().store().moderation().insert_report(std::string("b-") + p, "m-00000", group_, p, 1.0, "spam", 1,
                                                        Bytes{1}));
  }
  ask(A().peer());
  ASSERT_TRUE(wait_log("[SYNC] Imported 2 new reports from " + A().peer().to_base58()));
  EXPECT_TRUE(wait_log("[SYNC] Imported 1 new likes from " + A().peer().to_base58()));
  EXPECT_TRUE(wait_log("[SYNC] Rejected 1 likes with invalid signatures from " + A().peer().to_base58()));
  EXPECT_TRUE(B().wait_for_event("moderation-updated", ui::to_json(group_)));
  // The author is new to B: weight 0, whatever A stored.
  EXPECT_EQ(local_author_weight(B().store(), group_, author_id.to_bytes()), 0.0);
  EXPECT_DOUBLE_EQ(*B().store().moderation().sum_like_scores(group_, "m-00000"), 0.0);
  EXPECT_TRUE(*B().store().moderation().has_liked(group_, "m-00000", who));
  EXPECT_FALSE(*B().store().moderation().has_liked(group_, "m-00001", who));
  EXPECT_DOUBLE_EQ(*B().store().moderation().sum_report_scores(group_, "m-00002"), 0.0);
  // Tombstones follow B's own sums: 3.0 hides m-00000; the link message's 0 does not.
  const std::vector<std::string> ids{"m-00000", "m-00002"};
  auto states = B().store().moderation().get_moderation_batch(group_, ids, B().peer().to_base58());
  ASSERT_TRUE(states);
  EXPECT_TRUE((*states)["m-00000"].is_tombstoned);
  EXPECT_FALSE((*states)["m-00002"].is_tombstoned);
}

// ---- thumbnails

// A thumbnail goes out under its name only as the bytes the name is the hash
// of: the inline copy when it is the one named, else the stored file of that
// name (a message of an older version carries another picture than it names).
TEST_F(Sync, ThumbnailsComeBackInOneBatchEachAsTheOneItsNameSays) {
  const Bytes good{1, 2, 3, 4};
  const Bytes named{5, 6, 7};
  const Bytes stale_named{8, 8};
  const std::string good_cid = sha256_hex(good);
  const std::string old_cid = sha256_hex(named);
  const std::string stale_cid = sha256_hex(stale_named);
  const std::string absent_cid = sha256_hex(Bytes{9});
  auto with_thumb = [&](std::string id, const std::string& cid, Bytes data) {
    auto m = chat(A().peer(), std::move(id), 10'000'000);
    m.thumb_cid = cid;
    m.thumb_data = std::move(data);
    return m;
  };
  // A holds the good thumbnail inline, and two messages whose inline copy is
  // another picture than the one named: A holds the named file of one of them.
  ASSERT_TRUE(A().store().messages().insert_messages(std::vector<wire::ChatMessage>{
      with_thumb("t-good", good_cid, good), with_thumb("t-old", old_cid, Bytes{6, 6}),
      with_thumb("t-stale", stale_cid, Bytes{7, 7})}));
  auto stored = media::store_in_fragments_folder(events::current_media_root(A().store(), A().data_dir()), named,
                                                 "image/jpeg");
  ASSERT_TRUE(stored);
  ASSERT_EQ(*stored, old_cid);
  ASSERT_TRUE(A().store().media().set_media_path(old_cid, "_fragments/" + old_cid));
  // B holds the messages without their thumbnails.
  ASSERT_TRUE(B().store().messages().insert_messages(std::vector<wire::ChatMessage>{
      with_thumb("t-good", good_cid, {}), with_thumb("t-old", old_cid, {}), with_thumb("t-stale", stale_cid, {}),
      with_thumb("t-absent", absent_cid, {})}));
  runtime_->block_on(B().network().request_thumbs(A().peer(), group_, {good_cid, old_cid, stale_cid, absent_cid}));
  ASSERT_TRUE(wait_log("[THUMB] Batch from " + A().peer().to_base58() + ": 2/4 thumbnails inlined, 2 fell back to V2"));
  EXPECT_EQ(lines("[THUMB] Refused thumbnail"), 0);
  EXPECT_EQ(B().payloads("thumbs-batch"),
            std::vector<std::string>{R"({"thumbs":[{"cid":")" + good_cid + R"(","b64":")" + base64_encode(good) +
                                     R"("},{"cid":")" + old_cid + R"(","b64":")" + base64_encode(named) + R"("}]})"});
  EXPECT_EQ((*B().store().messages().get_message(group_, "t-good"))->thumb_data, good);
  EXPECT_EQ((*B().store().messages().get_message(group_, "t-old"))->thumb_data, named);
  EXPECT_TRUE((*B().store().messages().get_message(group_, "t-stale"))->thumb_data.empty());
  // The two that did not come go to the download queue, from A.
  std::vector<std::string> queued;
  for (int i = 0; i < 2; ++i) {
    auto item = runtime_->block_on(B().loop_node().downloads().recv());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->peer, A().peer());
    queued.push_back(item->cid);
  }
  EXPECT_EQ(queued, (std::vector<std::string>{stale_cid, absent_cid}));

  // A history page asks its peer for the thumbnails of its messages in one batch;
  // one already filled here is received and shows nothing new.
  B().app().clear();
  ask(A().peer());
  ASSERT_TRUE(wait_log("[THUMB] page thumbs: requesting batch of 3 from sync peer"));
  ASSERT_TRUE(wait_log("[THUMB] Batch from " + A().peer().to_base58() + ": 2/3 thumbnails inlined, 1 fell back to V2"));
  EXPECT_TRUE(B().payloads("thumbs-batch").empty());
  auto again = runtime_->block_on(B().loop_node().downloads().recv());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cid, stale_cid);
}

// ---- directory

TEST_F(Sync, ADirectoryLargerThanOneAnswerArrivesInPagesFromZero) {
  constexpr int kGroups = 3000;
  for (int i = 0; i < kGroups; ++i) {
    wire::Group g;
    g.id = sha256_hex(text_bytes(group_ + std::to_string(i)));
    g.name = fmt::format("grupo de prueba {}", i);
    g.description = std::string(600, 'd');
    g.creator_peer_id = A().peer().to_bytes();
    g.created_at = 11'000'000 + i / 2;  // two to a second, some across a page edge
    ASSERT_TRUE(A().store().groups().save_directory_entry(g));
  }
  const auto before = *B().store().groups().count_directory();
  // One peer's share of the directory is smaller than this.
  on_strand(B().loop_node().strand(),
            [&] { B().shared().directory_admissions = std::make_shared<DirectoryAdmissions>(kGroups); });
  runtime_->block_on(B().network().request_directory(A().peer(), 0));
  ASSERT_TRUE(wait_until([&] { return *B().store().groups().count_directory() - before >= kGroups; }, 60s));
  on_strand(B().loop_node().strand(), [&] { B().shared().directory_admissions.reset(); });
  EXPECT_GE(lines("[DIR-SYNC] Answer to " + B().peer().to_base58() + " holds the oldest"), 1);
  EXPECT_GE(lines("[DIR-SYNC] Answer from " + A().peer().to_base58() + " was full; requesting groups after_ts="), 1);
  EXPECT_TRUE(B().wait_for_event("directory-updated", "\"dir-sync\""));
}

// An answer speaks of others' groups: it fills what B's directory lacks, names a
// creator only where the id proves one (which also settles a joined group's
// creator that was only claimed), adds a bounded number of groups, and its
// records with malformed ids are dropped.
TEST_F(Sync, ADirectoryAnswerRenamesOrClaimsNoKnownGroupAndAddsABoundedNumber) {
  auto id = [&](const std::string& tag) { return sha256_hex(text_bytes(group_ + tag)); };
  auto record = [](const std::string& gid, const std::string& name, const PeerId* creator, std::int64_t at) {
    wire::Group g;
    g.id = gid;
    g.name = name;
    g.description = "desc " + name;
    if (creator) g.creator_peer_id = creator->to_bytes();
    g.created_at = at;
    return g;
  };
  // B knows a group of its own, one whose creator nobody told it yet, and has
  // joined one that a third peer claimed as its creator.
  const PeerId third = PeerId::random();
  const wire::Group proven =
      wire::Group::create("Con prueba", "", {}, A().peer().to_bytes(), "Ana", 21'000'001);
  wire::Group claimed = proven;
  claimed.name = "Robado";
  claimed.creator_peer_id = third.to_bytes();
  ASSERT_TRUE(B().store().groups().save_directory_entry(record(id("mine"), "De B", &B().peer(), 21'000'000),
                                                        B().peer().to_bytes()));
  ASSERT_TRUE(B().store().groups().save_directory_entry(record(id("open"), "grupo_0000", nullptr, 21'000'001)));
  ASSERT_TRUE(B().store().groups().save_group(claimed));
  // A's directory claims both for A and renames them, holds the proven group,
  // three new groups and three malformed ids.
  const Bytes a_self = A().peer().to_bytes();
  ASSERT_TRUE(A().store().groups().save_directory_entry(record(id("mine"), "Robado", &A().peer(), 21'000'000), a_self));
  ASSERT_TRUE(A().store().groups().save_directory_entry(record(id("open"), "Abierto", &A().peer(), 21'000'001), a_self));
  ASSERT_TRUE(A().store().groups().save_directory_entry(proven));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(A().store().groups().save_directory_entry(
        record(id("new" + std::to_string(i)), "Nuevo " + std::to_string(i), &A().peer(), 21'000'002 + i)));
  }
  const std::vector<std::string> malformed = {"", "../../x", std::string(5000, 'z')};
  for (const std::string& bad : malformed) {
    ASSERT_TRUE(A().store().groups().save_directory_entry(record(bad, "Malo", &A().peer(), 21'000'009)));
  }
  on_strand(B().loop_node().strand(), [&] { B().shared().directory_admissions = std::make_shared<DirectoryAdmissions>(3); });
  runtime_->block_on(B().network().request_directory(A().peer(), 20'999'999));
  ASSERT_TRUE(wait_log("[DIR-SYNC] Received 9 groups from " + A().peer().to_base58()));
  settle_b();
  on_strand(B().loop_node().strand(), [&] { B().shared().directory_admissions.reset(); });
  const wire::Group mine = **B().store().groups().get_directory_entry(id("mine"));
  EXPECT_EQ(mine.name, "De B");
  EXPECT_EQ(mine.creator_peer_id, B().peer().to_bytes());
  // A naming itself the creator of a group its id does not prove is hearsay: it
  // fills the placeholder, not the creator.
  const wire::Group open = **B().store().groups().get_directory_entry(id("open"));
  EXPECT_EQ(open.name, "Abierto");
  EXPECT_TRUE(open.creator_peer_id.empty());
  // The proof names A, in the directory and in the joined group.
  EXPECT_EQ((**B().store().groups().get_directory_entry(proven.id)).creator_peer_id, A().peer().to_bytes());
  const wire::Group joined = **B().store().groups().get_group(proven.id);
  EXPECT_EQ(joined.creator_peer_id, A().peer().to_bytes());
  EXPECT_EQ(joined.name, "Con prueba");
  int added = 0;
  for (int i = 0; i < 3; ++i) added += B().store().groups().get_directory_entry(id("new" + std::to_string(i)))->has_value();
  EXPECT_EQ(added, 2);  // three new groups from A, the proven one first
  for (const std::string& bad : malformed) EXPECT_FALSE(*B().store().groups().get_directory_entry(bad));
  EXPECT_TRUE(wait_log("[DIR-SYNC] Dropped 3 groups from " + A().peer().to_base58() +
                       ": their ids are not 64 lower-case hex digits"));
}

// ---- replication queries and pins

TEST_F(Sync, PinRequestsAreRefusedAndReplicationQueriesGoUnanswered) {
  B().network().nerve_peer_ids->with([&](state::StringSet& s) { s.insert(A().peer().to_base58()); });
  runtime_->block_on(B().network().pin_requests({state::PinItem{sha256_hex(Bytes{1}), 1}}));
  EXPECT_TRUE(wait_log("[SMART-PIN] Nerve " + A().peer().to_base58() + " responded: Rejected"));
  B().network().nerve_peer_ids->with([&](state::StringSet& s) { s.erase(A().peer().to_base58()); });

  auto answers = runtime_->block_on(B().network().query_replication({A().peer()}, group_));
  ASSERT_EQ(answers.size(), 1u);
  auto answer = runtime_->block_on(answers[0].recv());
  EXPECT_FALSE(answer);
  EXPECT_TRUE(wait_until([&] {
    return on_strand(B().loop_node().strand(), [&] { return B().loop_node().loop().pending().repl_queries.size(); }) == 0;
  }));
}

// ---- nerve statistics

TEST(NerveStats, OnlyFreshSnapshotsCountAndTheTableStaysBounded) {
  const runtime::TimePoint t0{std::chrono::hours(1)};
  NerveSnapshots table;
  auto snapshot = [&](std::vector<std::string> groups, std::uint64_t storage, std::uint64_t messages,
                      runtime::TimePoint at) {
    NerveSnapshot s;
    s.group_ids.insert(groups.begin(), groups.end());
    s.storage_bytes = storage;
    s.total_messages = messages;
    s.received_at = at;
    return s;
  };
  table.put("n1", snapshot({"g1", "g2"}, 3 * 1024 * 1024, 100, t0), t0);
  table.put("n2", snapshot({"g2"}, 3 * 1024 * 1024, 100, t0 + 1s), t0 + 1s);
  table.put("n3", snapshot({"g3"}, 0, 100, t0 + 1s), t0 + 1s);
  auto merged = merge_nerve_snapshots(table, t0 + 900s);
  EXPECT_EQ(merged.live_nerves, 3u);
  EXPECT_EQ(merged.total_groups, 3u);
  EXPECT_EQ(merged.total_storage_mb, 2u);
  EXPECT_EQ(merged.total_messages, 100u);
  merged = merge_nerve_snapshots(table, t0 + 901s);
  EXPECT_EQ(merged.live_nerves, 2u);
  EXPECT_EQ(merged.total_messages, 66u);
  // A second snapshot replaces the first.
  table.put("n2", snapshot({}, 0, 0, t0 + 2s), t0 + 2s);
  EXPECT_EQ(merge_nerve_snapshots(table, t0 + 2s).total_messages, 66u);
  // Saturating sums.
  table.put("n3", snapshot({}, 0, ~std::uint64_t{0}, t0 + 2s), t0 + 2s);
  EXPECT_EQ(merge_nerve_snapshots(table, t0 + 2s).total_messages, ~std::uint64_t{0} / 3);

  // A flood of made-up nerve ids: the stale go first, then the oldest, and the
  // table never grows past its bound.
  const runtime::TimePoint later = t0 + 2000s;
  for (std::size_t i = 0; i < NerveSnapshots::kLimit + 100; ++i) {
    table.put(fmt::format("fake-{}", i), snapshot({}, 0, 0, later + std::chrono::milliseconds(i)),
              later + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(table.size(), NerveSnapshots::kLimit);
  EXPECT_EQ(table.entries().count("n1"), 0u);
  EXPECT_EQ(table.entries().count("fake-0"), 0u);
  EXPECT_EQ(table.entries().count(fmt::format("fake-{}", NerveSnapshots::kLimit + 99)), 1u);
}

// The protobuf form of a NetworkStats, field by field.
Bytes stats_payload(const std::string& nerve_id, std::uint32_t schema, const std::vector<std::string>& groups) {
  Bytes out;
  auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto text = [&](int field, const std::string& s) {
    varint(static_cast<std::uint64_t>(field) << 3 | 2);
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  };
  if (!nerve_id.empty()) text(4, nerve_id);
  for (const auto& g : groups) text(5, g);
  varint(8 << 3);
  varint(schema);
  return out;
}

TEST_F(Sync, ANerveSnapshotIsMergedAndShownAndOneWithoutNerveIdIsDropped) {
  auto handle = [&](Bytes payload) {
    on_strand(B().loop_node().strand(), [&] {
      HandlerContext ctx{B().loop_node().loop().context(), B().shared()};
      handle_network_stats(payload, ctx);
    });
  };
  handle(stats_payload("nerve-abcdef-1", 2, {"g1", "g2", "g1"}));
  handle(stats_payload("nerve-xyz", 1, {"g2", "g3"}));
  handle(stats_payload("", 2, {"g9"}));
  handle(Bytes{0xff, 0xff});
  EXPECT_EQ(B().payloads("network-stats"), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(wait_log("[STATS] Snapshot from nerve-ab → merged=2 groups, 0 clients across 1 live nerves (legacy=false)"));
  EXPECT_TRUE(wait_log("[STATS] Snapshot from nerve-xy → merged=3 groups, 0 clients across 2 live nerves (legacy=true)"));
  EXPECT_TRUE(wait_log("[STATS] Discarding NetworkStats with empty nerve_id"));
  EXPECT_TRUE(wait_log("Failed to decode NetworkStats: "));
}

}  // namespace
}  // namespace quorbelle::events
