// Deletions that no history source undoes, the word of history pages (hearsay)
// against the senders' own, and the persisted start of a group's gap.
#include "core/store/history.h"

#include <gtest/gtest.h>

#include "core/store/store.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;
using wire::ChatMessage;

const Bytes kAna{0x00, 0x24, 0x08, 0x01};
const Bytes kBea{0x00, 0x24, 0x08, 0x02};
const Bytes kCarl{0x00, 0x24, 0x08, 0x03};
const Bytes kDani{0x00, 0x24, 0x08, 0x04};
const Bytes kEva{0x00, 0x24, 0x08, 0x05};

ChatMessage message(std::string id, const Bytes& sender, std::string text = "hola", std::int64_t ts = 100) {
  ChatMessage m;
  m.id = std::move(id);
  m.group_id = "g";
  m.sender_peer_id = sender;
  m.sender_name = "x";
  m.timestamp = ts;
  m.text = std::move(text);
  return m;
}

class HistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    wire::Group g;
    g.id = "g";
    g.name = "G";
    ASSERT_TRUE(store().groups().save_group(g));
  }
  Received page_of(const Bytes& source, const ChatMessage& m) {
    auto got = store().messages().store_history_page("g", std::vector<ChatMessage>{m}, source);
    EXPECT_TRUE(got) << got.error().message();
    return got ? (*got)[0] : Received::kFailed;
  }
  std::optional<ChatMessage> row(const std::string& id) {
    auto m = store().messages().get_message("g", id);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
};

// A deletion removes the message and stands against every later copy: by
// gossip, by a page (vouched or hearsay), by a full pass; a deletion signed by
// someone else than the stored sender is neither applied nor kept.
TEST_F(HistoryTest, ADeletedMessageNeverComesBackFromAnySource) {
  ASSERT_TRUE(store().messages().insert_message(message("m", kAna)));
  EXPECT_FALSE(*store().history().record_deletion("g", "m", kBea, DeletionOwner::kPeer, 500));
  EXPECT_TRUE(row("m").has_value());
  ASSERT_TRUE(*store().history().record_deletion("g", "m", kAna, DeletionOwner::kPeer, 500));
  EXPECT_FALSE(row("m").has_value());
  EXPECT_EQ(store().groups().get_group_stats("g")->message_count, 0);

  EXPECT_EQ(*store().messages().store_received(message("m", kAna), 100), Received::kDeleted);
  EXPECT_EQ(page_of(kAna, message("m", kAna)), Received::kDeleted);
  EXPECT_EQ(page_of(kCarl, message("m", kAna)), Received::kDeleted);
  // Nor under another sender's name: the id was the deleter's.
  EXPECT_EQ(page_of(kCarl, message("m", kCarl)), Received::kDeleted);
  EXPECT_FALSE(row("m").has_value());

  // The record survives a restart.
  reopen();
  auto kept = store().history().get_deletion("g", "m");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->sender, kAna);
  EXPECT_EQ((*kept)->deleted_at, 500);
  EXPECT_EQ(page_of(kBea, message("m", kAna)), Received::kDeleted);
}

// A deletion that arrives before its message stands only against the deleter's
// own copy, and one signer keeps only so many of them.
TEST_F(HistoryTest, ADeletionOfAMessageNotYetHeldStandsAgainstTheDeletersCopyOnly) {
  ASSERT_TRUE(*store().history().record_deletion("g", "early", kAna, DeletionOwner::kPeer, 1));
  EXPECT_EQ(page_of(kBea, message("early", kAna)), Received::kDeleted);
  EXPECT_EQ(page_of(kBea, message("early", kBea)), Received::kStored);
  EXPECT_EQ(row("early")->sender_peer_id, kBea);

  for (std::int64_t i = 0; i < History::kUnheldPerSender; ++i) {
    ASSERT_TRUE(*store().history().record_deletion("g", "made-up-" + std::to_string(i), kCarl,
                                                   DeletionOwner::kPeer, 1));
  }
  EXPECT_FALSE(*store().history().record_deletion("g", "one-too-many", kCarl, DeletionOwner::kPeer, 1));
  EXPECT_TRUE(*store().history().record_deletion("g", "another-signer", kDani, DeletionOwner::kPeer, 1));
}

// This node's own deletions: pending until published, then sent again to
// members coming back for a while, oldest first.
TEST_F(HistoryTest, OwnDeletionsArePendingUntilSentAndAreResentForAWhile) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store().messages().insert_message(message(id, kAna)));
  ASSERT_TRUE(*store().history().record_deletion("g", "b", kAna, DeletionOwner::kOwnPending, 200, "cid-b"));
  ASSERT_TRUE(*store().history().record_deletion("g", "a", kAna, DeletionOwner::kOwnPending, 100));
  ASSERT_TRUE(*store().history().record_deletion("g", "c", kAna, DeletionOwner::kPeer, 300));
  auto ids = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const auto& d : *store().history().own_deletions("g", now, 10)) out.push_back(d.message_id);
    return out;
  };
  EXPECT_EQ(ids(400), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*store().history().groups_with_pending_deletions(), std::vector<std::string>{"g"});
  EXPECT_EQ((*store().history().own_deletions("g", 400, 10))[1].media_cid, "cid-b");

  ASSERT_TRUE(store().history().mark_deletion_sent("g", "a", 1000));
  ASSERT_TRUE(store().history().mark_deletion_sent("g", "c", 1000));  // not ours: stays a peer's
  EXPECT_EQ(ids(1000 + History::kResendForSeconds), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(1001 + History::kResendForSeconds), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(store().history().mark_deletion_sent("g", "b", 1000));
  EXPECT_TRUE(store().history().groups_with_pending_deletions()->empty());
  EXPECT_EQ((*store().history().get_deletion("g", "c"))->owner, DeletionOwner::kPeer);
}

// A page's row about its own sender stands like the gossip copy; a row about
// someone else is hearsay, which never replaces a row, gives way to the
// sender's own copy, and to a copy more sources agree on.
TEST_F(HistoryTest, HearsayGivesWayToTheSendersCopyAndToWhatMoreSourcesAgreeOn) {
  struct Step {
    const char* what;
    Bytes source;  // empty: gossip from the message's sender
    ChatMessage copy;
    Received expected;
    const char* text_after;
    Bytes sender_after;
  };
  const std::vector<Step> steps = {
      {"a page of Carl brings Ana's message, altered", kCarl, message("m", kAna, "falso"), Received::kStored,
       "falso", kAna},
      {"Dani's page with the real text: one word against one", kDani, message("m", kAna, "verdad"),
       Received::kOtherSender, "falso", kAna},
      {"Eva agrees with Dani: two against one", kEva, message("m", kAna, "verdad"), Received::kReplaced,
       "verdad", kAna},
      {"Carl again: a source counts once", kCarl, message("m", kAna, "falso"), Received::kOtherSender,
       "verdad", kAna},
      {"a third party's copy under Bea's name", kCarl, message("m", kBea, "verdad"), Received::kOtherSender,
       "verdad", kAna},
      {"Ana's own page: her word stands", kAna, message("m", kAna, "de Ana"), Received::kReplaced, "de Ana",
       kAna},
      {"now vouched: hearsay no longer replaces it", kCarl, message("m", kAna, "falso"), Received::kKnown,
       "de Ana", kAna},
      {"nor a vouched row of another sender", kBea, message("m", kBea, "de Bea"), Received::kOtherSender,
       "de Ana", kAna},
      {"the same copy again is known", kDani, message("m", kAna, "de Ana"), Received::kKnown, "de Ana", kAna},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(page_of(s.source, s.copy), s.expected);
    auto m = row("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text, s.text_after);
    EXPECT_EQ(m->sender_peer_id, s.sender_after);
  }
  EXPECT_EQ(*store().messages().count_group_messages("g"), 1);
  EXPECT_EQ(store().groups().get_group_stats("g")->message_count, 1);
}

// A page for a group this node has not joined stores nothing.
TEST_F(HistoryTest, APageOfAGroupNotJoinedStoresNothing) {
  ChatMessage m = message("m", kAna);
  m.group_id = "not-joined";
  auto got = store().messages().store_history_page("not-joined", std::vector<ChatMessage>{m}, kAna);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], Received::kNotJoined);
  EXPECT_EQ(*store().messages().count_group_messages("not-joined"), 0);
}

// Where a gap starts is fixed when it opens and only moves forward as it fills;
// a restart keeps it.
TEST_F(HistoryTest, AGapKeepsItsEarliestStartMovesOnlyForwardAndSurvivesARestart) {
  History& h = store().history();
  EXPECT_FALSE(*h.gap("g"));
  ASSERT_TRUE(h.open_gap("g", 500));
  ASSERT_TRUE(h.open_gap("g", 900));  // a later gap: the earlier start stays
  EXPECT_EQ((*h.gap("g"))->gap_from, 500);
  ASSERT_TRUE(h.open_gap("g", 300));
  EXPECT_EQ((*h.gap("g"))->gap_from, 300);
  ASSERT_TRUE(h.advance_gap("g", 250));  // backwards: ignored
  EXPECT_EQ((*h.gap("g"))->gap_from, 300);
  ASSERT_TRUE(h.advance_gap("g", 700));
  ASSERT_TRUE(h.open_gap("h", -5));  // before the epoch: from the start
  reopen();
  EXPECT_EQ((*store().history().gap("g"))->gap_from, 700);
  EXPECT_EQ((*store().history().gap("h"))->gap_from, 0);

  ASSERT_TRUE(store().history().mark_whole({"g", "i"}, 800));  // g has a gap: unchanged
  EXPECT_EQ(**store().history().gap("g"), (GapState{"g", 700, 0}));
  EXPECT_EQ(**store().history().gap("i"), (GapState{"i", std::nullopt, 800}));
  // A transfer that started later than the gap does not close it.
  ASSERT_TRUE(store().history().close_gap("g", 701, 900));
  EXPECT_EQ(**store().history().gap("g"), (GapState{"g", 700, 0}));
  ASSERT_TRUE(store().history().close_gap("g", 700, 900));
  EXPECT_EQ(**store().history().gap("g"), (GapState{"g", std::nullopt, 900}));
  ASSERT_TRUE(store().history().advance_gap("g", 950));  // no gap: nothing to advance
  EXPECT_FALSE((*store().history().gap("g"))->gap_from);
  EXPECT_EQ(store().history().list_gaps()->size(), 3u);
  ASSERT_TRUE(store().history().forget_gap("g"));
  EXPECT_FALSE(*store().history().gap("g"));
}

}  // namespace
}  // namespace quorbelle::store
