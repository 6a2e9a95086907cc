/*
 * Runs the message and outbox methods against a store on disk and checks what they leave behind. A
 * typical test builds messages with message(), hands them to a write method, then reads back the
 * rows and the group_stats figures, because a write has to keep the two in step. Raw SQL brings
 * about the states the methods do not: triggers that refuse a write, missing statistics, columns
 * of the wrong type. Two rules run through the message tests: a later copy of an id fills empty
 * fields without overwriting, and lists run by timestamp, then id.
 */
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/wall_clock.h"
#include "core/store/rows.h"
#include "core/store/store.h"
#include "core/store/store_testing.h"
#include "core/testing/temp_dir.h"
#include "core/wire/message_order.h"

namespace quorbelle::store {
namespace {

using testing::StoreTest;
using wire::ChatMessage;

// The defaults matter to the tests: group "g", text "hola", sender name "ana", one fixed peer id
// and no media, so an unchanged message adds 1 to the group's count and 0 to its size.
ChatMessage message(std::string id, std::int64_t ts, std::string group = "g") {
  ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.sender_peer_id = {0x00, 0x24, 0x08, 0x01};
  m.sender_name = "ana";
  m.timestamp = ts;
  m.text = "hola";
  return m;
}

// Reduces a page to its ids in page order, so one comparison checks both which messages came back
// and how they are ordered.
std::vector<std::string> ids(const std::vector<ChatMessage>& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.id);
  return out;
}

class MessagesTest : public StoreTest {
 protected:
  // The stored message of group "g" with this id.
  ChatMessage stored(const std::string& id) {
    auto all = store_->messages().list_recent_messages("g", -1);
    EXPECT_TRUE(all);
    for (const ChatMessage& m : *all) {
      if (m.id == id) return m;
    }
    ADD_FAILURE() << "no message " << id;
    return {};
  }
  // store_received answers kNotJoined for a group that has no such row, and the history page tests
  // set it up first as well. insert_message works without it. The ASSERT here leaves this helper,
  // not the test that called it.
  void hold_group(const std::string& id) {
    wire::Group g;
    g.id = id;
    g.name = "G";
    ASSERT_TRUE(store_->groups().save_group(g));
  }
};

TEST_F(MessagesTest, EveryFieldRoundTrips) {
  ChatMessage m = message("m1", 100);
  m.reply_to_id = "m0";
  m.media_cid = std::string(64, 'c');
  m.media_type = "video/mp4";
  m.media_filename = "v.mp4";
  // As a signed 64-bit number this is -16, so the read has to turn the sign back into the high
  // bits.
  m.media_size = 0xFFFFFFFFFFFFFFF0ull;  // stored as the same bits in a signed column
  // The largest 32-bit value, which a signed 32-bit read would return as -1.
  m.media_width = 4294967295u;
  m.media_height = 720;
  m.thumb_cid = std::string(64, 't');
  m.thumb_data = {1, 2, 3};
  m.hls_manifest = "#EXTM3U";
  m.hls_init_cid = "init";
  // The empty middle entry checks that positions survive the single text column, where the list
  // stands as "s1,,s3".
  m.hls_segment_cids = {"s1", "", "s3"};
  m.reshare_of_msg_id = "orig";
  ASSERT_TRUE(store_->messages().insert_message(m));
  auto page = store_->messages().list_recent_messages("g", 50);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  // Compares the whole struct, so a column missing from either the INSERT or the row mapping shows
  // up here.
  EXPECT_EQ((*page)[0], m);
}

TEST_F(MessagesTest, SegmentListColumnForm) {
  // The last case loses information: a list of one empty string is written as "" just like an
  // empty list, so it reads back as empty. Join and split are inverse for the other three.
  struct Case {
    std::vector<std::string> list;
    std::string column;
    std::vector<std::string> read_back;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"a", "b"}, "a,b", {"a", "b"}},
      {{"a", "", "c"}, "a,,c", {"a", "", "c"}},
      {{""}, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_segment_cids(c.list), c.column);
    EXPECT_EQ(split_segment_cids(c.column), c.read_back);
  }
  // A trailing comma means one more, empty entry, so a split may not drop the tail.
  EXPECT_EQ(split_segment_cids("a,"), (std::vector<std::string>{"a", ""}));
}

TEST_F(MessagesTest, StoringAgainCountsOnceAndAdjustsSize) {
  ChatMessage m = message("m1", 1);
  ASSERT_TRUE(store_->messages().insert_message(m));
  ASSERT_TRUE(store_->messages().insert_message(m));
  // GroupStats holds the message count, then the total media size. The second insert found the id
  // stored, so the count stays at 1.
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 0}));
  m.media_size = 100;  // a size the stored copy did not have is filled in
  ASSERT_TRUE(store_->messages().insert_message(m));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 100}));
  m.media_size = 40;  // a stored size is never replaced
  ASSERT_TRUE(store_->messages().insert_message(m));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 100}));
  EXPECT_EQ(*store_->messages().count_group_messages("g"), 1);
}

// Statistics move by differences, not by recounting. With the row gone, a copy of a stored message
// brings a count difference of 0 and a size difference of 30 - 0, and the new row holds just
// these: 0 messages and 30 bytes, though one message is stored.
TEST_F(MessagesTest, MissingStatsRowGetsTheRawDeltas) {
  ChatMessage m = message("m1", 1);
  ASSERT_TRUE(store_->messages().insert_message(m));
  exec("DELETE FROM group_stats;");
  m.media_size = 30;
  ASSERT_TRUE(store_->messages().insert_message(m));
  EXPECT_EQ(scalar("SELECT message_count FROM group_stats WHERE group_id = 'g'"), 0);
  EXPECT_EQ(scalar("SELECT total_size FROM group_stats WHERE group_id = 'g'"), 30);
  exec("UPDATE group_stats SET total_size = -70;");
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{0, 0}));  // negative reads as 0
}

// The fields of a thumbnail are filled one by one. A copy without one erases nothing, a different
// thumb_cid does not displace the stored "tc", and a row that has the cid but no bytes takes the
// bytes from a later copy.
TEST_F(MessagesTest, ThumbnailKeptWhenTheCopyHasNone) {
  ChatMessage live = message("m1", 1);
  live.thumb_cid = "tc";
  live.thumb_data = {9, 9};
  ASSERT_TRUE(store_->messages().insert_message(live));

  ChatMessage synced = live;
  synced.thumb_cid.clear();
  synced.thumb_data.clear();
  synced.text = "edited";
  ASSERT_TRUE(store_->messages().insert_message(synced));
  auto stored = (*store_->messages().list_recent_messages("g", 1))[0];
  EXPECT_EQ(stored.text, "hola");
  EXPECT_EQ(stored.thumb_cid, "tc");
  EXPECT_EQ(stored.thumb_data, (Bytes{9, 9}));

  // This copy still has no bytes. Taking over its cid would leave "new" standing beside the bytes
  // that belong to "tc".
  synced.thumb_cid = "new";
  ASSERT_TRUE(store_->messages().insert_message(synced));
  stored = (*store_->messages().list_recent_messages("g", 1))[0];
  EXPECT_EQ(stored.thumb_cid, "tc");
  EXPECT_EQ(stored.thumb_data, (Bytes{9, 9}));

  // A copy without thumbnail bytes leaves them to come later.
  ChatMessage bare = message("m2", 2);
  bare.thumb_cid = "t2";
  ASSERT_TRUE(store_->messages().insert_message(bare));
  bare.thumb_data = {4};
  ASSERT_TRUE(store_->messages().insert_message(bare));
  // this-> is needed because the local variable stored, declared above, hides the fixture's method
  // of that name.
  EXPECT_EQ(this->stored("m2").thumb_data, (Bytes{4}));
}

// Inserting a copy under another sender reports success but leaves the first author in place. The
// caller sees no error and has to ask get_message_sender if it needs to know whose message is
// stored.
TEST_F(MessagesTest, CopyFromAnotherPeerNeverReplacesTheAuthor) {
  ChatMessage original = message("m1", 1);
  ASSERT_TRUE(store_->messages().insert_message(original));
  ChatMessage forged = original;
  forged.sender_peer_id = {0xEE, 0xEE};
  forged.sender_name = "mallory";
  ASSERT_TRUE(store_->messages().insert_message(forged));
  EXPECT_EQ(*store_->messages().get_message_sender("g", "m1"), std::optional<Bytes>(original.sender_peer_id));
  EXPECT_EQ((*store_->messages().list_recent_messages("g", 1))[0].sender_name, "ana");
  // Looked up many at once: only the stored ids of that group come back.
  const std::vector<std::string> ids{"m1", "nope", "m1"};
  // Ids that are not stored are left out of the map, and the repeated "m1" gives one entry. The
  // group is part of the key, so the same ids asked of "other" find nothing.
  auto senders = store_->messages().get_message_senders("g", ids);
  ASSERT_TRUE(senders);
  EXPECT_EQ(*senders, (std::unordered_map<std::string, Bytes>{{"m1", original.sender_peer_id}}));
  EXPECT_TRUE(store_->messages().get_message_senders("other", ids)->empty());
}

// Anyone can publish a copy of a message id they have seen. The stored message
// keeps what it says; a copy may only fill what the stored one left empty (a
// history-sync copy without its thumbnail, a live copy bringing one).
TEST_F(MessagesTest, LaterCopyNeverRewritesStoredContent) {
  ChatMessage original = message("m1", 100);
  original.media_cid = std::string(64, 'a');
  original.media_type = "image/png";
  original.media_filename = "a.png";
  original.media_size = 10;
  original.reply_to_id = "m0";
  ASSERT_TRUE(store_->messages().insert_message(original));

  // Differs from the original in each field it sets besides id and group, so both outcomes are
  // covered: fields the original had must stay, fields it lacked are taken, even from another
  // sender.
  ChatMessage forged = message("m1", 999);
  forged.sender_peer_id = {0xEE};
  forged.sender_name = "mallory";
  forged.text = "rewritten";
  forged.reply_to_id = "other";
  forged.media_cid = std::string(64, 'b');
  forged.media_type = "video/mp4";
  forged.media_filename = "b.mp4";
  forged.media_size = 1'000'000;
  forged.media_width = 640;
  forged.thumb_cid = "tc";
  forged.thumb_data = {7};
  forged.hls_manifest = "#EXTM3U";
  forged.hls_init_cid = "init";
  forged.hls_segment_cids = {"s1", "s2"};
  forged.reshare_of_msg_id = "r";
  ASSERT_TRUE(store_->messages().insert_message(forged));

  ChatMessage expected = original;
  // Only the fields the original left empty were filled.
  expected.media_width = 640;
  expected.thumb_cid = "tc";
  expected.thumb_data = {7};
  expected.hls_manifest = "#EXTM3U";
  expected.hls_init_cid = "init";
  expected.hls_segment_cids = {"s1", "s2"};
  expected.reshare_of_msg_id = "r";
  EXPECT_EQ((*store_->messages().list_recent_messages("g", 1))[0], expected);
  // The forged size of 1,000,000 must not reach the statistics either: the size that counts is the
  // stored 10.
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 10}));

  // A text-only message keeps its text and time, and a copy may not change either.
  ChatMessage empty_fields = message("m2", 0);
  empty_fields.text.clear();
  empty_fields.sender_name.clear();
  ASSERT_TRUE(store_->messages().insert_message(empty_fields));
  ChatMessage filler = message("m2", 50);
  filler.media_size = 30;
  ASSERT_TRUE(store_->messages().insert_message(filler));
  ChatMessage filled = stored("m2");
  EXPECT_EQ(filled.text, "hola");
  EXPECT_EQ(filled.sender_name, "ana");
  EXPECT_EQ(filled.timestamp, 50);
  EXPECT_EQ(filled.media_size, 30u);
  // Two messages, with 10 from the first and the 30 that the copy of the second filled in.
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{2, 40}));
}

// The sender's own node adds the HLS package of its video after posting it.
TEST_F(MessagesTest, HlsFieldsOfAStoredMessageAreSetThroughTheirOwnMethod) {
  // All three HLS fields start out filled, a state in which insert_message would leave them alone.
  // set_message_hls replaces them.
  ChatMessage m = message("v", 1);
  m.media_cid = std::string(64, 'v');
  m.media_type = "video/mp4";
  m.hls_manifest = "old";
  m.hls_init_cid = "i0";
  m.hls_segment_cids = {"s0"};
  ASSERT_TRUE(store_->messages().insert_message(m));
  const std::vector<std::string> segments = {"s1", "s2"};
  EXPECT_EQ(*store_->messages().set_message_hls("g", "v", "#EXTM3U\n", "i1", segments), true);
  // An unknown message is no error: the call succeeds and returns false, so the caller can tell
  // that nothing was updated.
  EXPECT_EQ(*store_->messages().set_message_hls("g", "missing", "x", "y", segments), false);
  ChatMessage after = stored("v");
  EXPECT_EQ(after.hls_manifest, "#EXTM3U\n");
  EXPECT_EQ(after.hls_init_cid, "i1");
  EXPECT_EQ(after.hls_segment_cids, segments);
  // The lookup from a segment to its media has to follow the new list: "s2" was not among the
  // segments when the message was inserted.
  EXPECT_EQ(*store_->media().find_media_by_hls_cid("s2"), std::optional<std::string>(m.media_cid));
}

TEST_F(MessagesTest, DeleteKeepsStatsInStep) {
  ChatMessage a = message("a", 1);
  a.media_size = 10;
  ChatMessage b = message("b", 2);
  b.media_size = 5;
  ASSERT_TRUE(store_->messages().insert_message(a));
  ASSERT_TRUE(store_->messages().insert_message(b));
  // Deleting an unknown id succeeds and must not touch the figures. Then 15 falls to 5 when "a"
  // with its 10 bytes goes.
  ASSERT_TRUE(store_->messages().delete_message("g", "nope"));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{2, 15}));
  ASSERT_TRUE(store_->messages().delete_message("g", "a"));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 5}));
  ASSERT_TRUE(store_->messages().delete_message("g", "b"));
  ASSERT_TRUE(store_->messages().delete_message("g", "b"));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{0, 0}));
  // The statistics row stays at zero after the last message is deleted; it is not removed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM group_stats"), 1);
}

TEST_F(MessagesTest, BatchLandsWholeOrNotAtAll) {
  // The third message repeats the id "a" with a later time. Had it replaced the first, the order
  // would be b, a, so the list below shows that the first one stands.
  std::vector<ChatMessage> page = {message("a", 1), message("b", 2), message("a", 3)};
  page[0].media_size = 4;
  ASSERT_TRUE(store_->messages().insert_messages(page));
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{2, 4}));

  // A failing statement in the middle (a trigger stands in for a full disk) rolls back
  // the whole page, statistics included.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  std::vector<ChatMessage> broken = {message("c", 4), message("bad", 5)};
  EXPECT_FALSE(store_->messages().insert_messages(broken));
  EXPECT_EQ(*store_->messages().count_group_messages("g"), 2);
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{2, 4}));
  EXPECT_TRUE(store_->messages().insert_message(message("d", 6)));  // the connection is usable again
}

// A message from the network: its group must be held, a deleted one stays
// deleted, a stored id keeps its sender unless only a page vouched for it, and a
// copy from the same sender fills in what the stored one lacks. Each case starts
// from a fresh store.
TEST_F(MessagesTest, ReceivedMessageNeedsItsGroupAndKeepsTheStoredSender) {
  const Bytes other{0x00, 0x24, 0x08, 0x02};
  const Bytes relay{0x00, 0x24, 0x08, 0x03};
  const std::int64_t now = 1'900'000'000;
  // How "m" got into the store decides what a copy may do. kOwn is a plain insert; kPageOfOther
  // comes in a history page handed over by relay, though the message names own as its sender;
  // kDeleted is an insert followed by a recorded deletion.
  enum class First { kNone, kOwn, kPageOfOther, kDeleted };
  struct Case {
    std::string name;
    bool held;
    First first;           // what is stored of "m" beforehand
    Bytes sender;          // of the received copy
    std::int64_t ts;       // of both copies
    Received expected;
    std::int64_t rows;     // of group "g" afterwards
    Bytes stored_sender;   // of the row afterwards (empty: none)
  };
  const Bytes own = message("m", 1).sender_peer_id;
  // The last three cases start from the same kind of row. The named sender replaces it whatever
  // its age; another publisher does so when the message is 5 s old, but not when its time is 1,
  // decades before now.
  const std::vector<Case> cases = {
      {"group not held", false, First::kNone, own, 1, Received::kNotJoined, 0, {}},
      {"new", true, First::kNone, own, 1, Received::kStored, 1, own},
      {"copy from the same sender", true, First::kOwn, own, 1, Received::kStored, 1, own},
      {"copy from another sender", true, First::kOwn, other, 1, Received::kOtherSender, 1, own},
      {"deleted by its sender", true, First::kDeleted, own, 1, Received::kDeleted, 0, {}},
      {"hearsay gives way to its sender", true, First::kPageOfOther, own, 1, Received::kReplaced, 1, own},
      {"old hearsay keeps its sender against another publisher", true, First::kPageOfOther, other, 1,
       Received::kOtherSender, 1, own},
      {"hearsay of a message on its way gives way to its publisher", true, First::kPageOfOther, other, now - 5,
       Received::kReplaced, 1, other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the deletion and hearsay records as well. A deletion left from one case would turn
    // the next copy of "m" into kDeleted.
    exec("DELETE FROM messages; DELETE FROM group_stats; DELETE FROM groups; DELETE FROM hearsay; "
         "DELETE FROM deleted_messages;");
    if (c.held) {
      wire::Group g;
      g.id = "g";
      g.name = "G";
      ASSERT_TRUE(store_->groups().save_group(g));
    }
    ChatMessage first = message("m", c.ts);
    first.media_size = 7;
    if (c.first == First::kOwn) {
      ASSERT_TRUE(store_->messages().insert_message(first));
    }
    if (c.first == First::kPageOfOther) {
      // The page arrives from relay, which is not the sender named in the message. This is what
      // leaves the row open to being replaced later.
      auto paged = store_->messages().store_history_page("g", std::vector<ChatMessage>{first}, relay);
      ASSERT_TRUE(paged && (*paged)[0] == Received::kStored);
    }
    if (c.first == First::kDeleted) {
      ASSERT_TRUE(store_->messages().insert_message(first));
      auto recorded = store_->history().record_deletion("g", "m", own, store::DeletionOwner::kPeer, now);
      ASSERT_TRUE(recorded && *recorded) << (recorded ? "" : recorded.error().message());
    }
    // The same id and time as the first message but with a thumbnail, which serves as a marker:
    // whether it shows up in the row tells whether the copy was used.
    ChatMessage copy = message("m", c.ts);
    copy.sender_peer_id = c.sender;
    copy.thumb_cid = "thumb";
    copy.media_size = 7;
    auto got = store_->messages().store_received(copy, now);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(*store_->messages().count_group_messages("g"), c.rows);
    auto sender = store_->messages().get_message_sender("g", "m");
    ASSERT_TRUE(sender);
    // No stored row gives an empty optional, which value_or turns into the empty Bytes used in the
    // table for "none".
    EXPECT_EQ(sender->value_or(Bytes{}), c.stored_sender);
    if (c.rows > 0) {
      // Both copies have size 7, so the figures are {1, 7} whether the row was kept, filled or
      // replaced. Counting a replacement as a new message would give {2, 14}.
      EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 7}));
      // A stored copy the receiver took fills the thumbnail the first one lacked.
      const bool took = c.expected == Received::kStored || c.expected == Received::kReplaced;
      EXPECT_EQ(stored("m").thumb_cid, took ? "thumb" : "");
    }
    // A copy from its sender is no hearsay any more.
    if (c.expected == Received::kReplaced) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM hearsay"), 0);
    }
  }
}

// A page lands in one transaction; what it repeats, restates or brings of
// another group is sorted out, and one message whose write fails costs only
// itself.
TEST_F(MessagesTest, HistoryPageSortsEachMessageAndOneFailureCostsOnlyItself) {
  ChatMessage known = message("known", 1);
  ASSERT_TRUE(store_->messages().insert_message(known));
  ChatMessage restated = message("restated", 1);
  ASSERT_TRUE(store_->messages().insert_message(restated));
  // Changed after the insert, so the page brings "restated" under a different sender and with a
  // different text than the stored one.
  restated.sender_peer_id = {0x00, 0x24, 0x08, 0x09};
  restated.text = "otra cosa";

  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'no'); END;");
  const std::vector<ChatMessage> page = {message("a", 5), known,           restated,         message("a", 5),
                                         message("bad", 5), message("x", 5, "other"), message("b", 5),
                                         message("c", 5)};
  hold_group("g");
  // The result has one entry per message, in page order. kKnown means stored before this page,
  // kRepeated means seen earlier in the same page, and kFailed concerns "bad" alone: "b" and "c"
  // behind it are still stored.
  auto got = store_->messages().store_history_page("g", page, message("x", 0).sender_peer_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<Received>{Received::kStored, Received::kKnown, Received::kOtherSender,
                                         Received::kRepeated, Received::kFailed, Received::kNotJoined,
                                         Received::kStored, Received::kStored}));
  // Oldest first, and within the second by id.
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)),
            (std::vector<std::string>{"known", "restated", "a", "b", "c"}));
  EXPECT_EQ(stored("restated").text, "hola");
  EXPECT_EQ(*store_->messages().count_group_messages("other"), 0);
  // known, restated, a, b and c. The failed, repeated and foreign messages must not be counted.
  EXPECT_EQ(store_->groups().get_group_stats("g")->message_count, 5);

  // Without a failing write the same sort holds in the one transaction.
  exec("DROP TRIGGER refuse;");
  const std::vector<ChatMessage> again = {message("c", 5), message("d", 6), message("d", 6), message("bad", 6)};
  got = store_->messages().store_history_page("g", again, message("x", 0).sender_peer_id);
  ASSERT_TRUE(got);
  // "bad" has left no trace from its failed write: with the trigger gone it is stored like a new
  // message. With "d" that raises the count from 5 to 7.
  EXPECT_EQ(*got, (std::vector<Received>{Received::kKnown, Received::kStored, Received::kRepeated, Received::kStored}));
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)),
            (std::vector<std::string>{"known", "restated", "a", "b", "c", "bad", "d"}));
  EXPECT_EQ(store_->groups().get_group_stats("g")->message_count, 7);
}

// A page longer than one look-up of ids: the stored ids at the edges of every
// chunk are found, whatever chunk they fall in, and the group's figures rise by
// what the new messages bring (sizes held at the bound), their segments indexed.
TEST_F(MessagesTest, LongHistoryPageFindsStoredIdsInEveryChunk) {
  constexpr int kPage = 600;
  // First and last places of the stretches 0-249, 250-499 and 500-599. An off-by-one at a boundary
  // would report one of these as newly stored.
  const std::vector<int> held = {0, 249, 250, 499, 500, kPage - 1};
  const std::vector<int> restated = {250, kPage - 1};
  // Three digits, as in m007, so that sorting by id is the same as sorting by number.
  auto id_of = [](int i) { return fmt::format("m{:03}", i); };
  for (int i : held) {
    ChatMessage m = message(id_of(i), 1);
    m.media_size = 3;
    ASSERT_TRUE(store_->messages().insert_message(m));
  }
  std::vector<ChatMessage> page;
  std::vector<Received> expected;
  for (int i = 0; i < kPage; ++i) {
    ChatMessage m = message(id_of(i), 2);
    m.media_size = 5;
    const bool is_held = std::find(held.begin(), held.end(), i) != held.end();
    const bool is_restated = std::find(restated.begin(), restated.end(), i) != restated.end();
    if (is_restated) m.sender_peer_id = {0x00, 0x24, 0x08, 0x09};
    // The restated places are also in held, so they have to be tested first; otherwise 250 and 599
    // would be expected as kKnown.
    expected.push_back(is_restated ? Received::kOtherSender : is_held ? Received::kKnown : Received::kStored);
    page.push_back(std::move(m));
  }
  // Twice the bound, on a message that is new to the store, so it adds exactly
  // kMaxCountedMediaSize to the total and not its own size.
  page[1].media_size = kMaxCountedMediaSize * 2;
  page[2].hls_segment_cids = {"s1", "", "s2"};
  hold_group("g");
  auto got = store_->messages().store_history_page("g", page, message("x", 0).sender_peer_id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, expected);
  const std::uint64_t added = kPage - held.size();
  EXPECT_EQ(*store_->messages().count_group_messages("g"), kPage);
  EXPECT_EQ(*store_->groups().get_group_stats("g"),
            (GroupStats{kPage, held.size() * 3 + (added - 1) * 5 + kMaxCountedMediaSize}));
  // What was stored stays as it was: its sender and its date.
  EXPECT_EQ(stored(id_of(250)).sender_peer_id, (Bytes{0x00, 0x24, 0x08, 0x01}));
  EXPECT_EQ(stored(id_of(499)).timestamp, 1);
  EXPECT_EQ(stored(id_of(498)).timestamp, 2);
  // Three entries were given but two are indexed: the empty one gets no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM hls_segments WHERE group_id = 'g' AND message_id = 'm002'"), 2);
}

TEST_F(MessagesTest, FailedStatisticsStepLeavesNoHalfWrite) {
  ChatMessage m = message("a", 1);
  m.media_size = 9;
  ASSERT_TRUE(store_->messages().insert_message(m));
  // Message "a" has already created the statistics row, so the next insert or delete updates it
  // and runs into this trigger. The messages table itself takes the write, which then has to be
  // undone.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON group_stats BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(store_->messages().insert_message(message("b", 2)));
  EXPECT_FALSE(store_->messages().delete_message("g", "a"));
  exec("DROP TRIGGER refuse;");
  // "b" must be gone and "a" still there: both the insert and the delete were rolled back along
  // with their refused statistics.
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)), std::vector<std::string>{"a"});
  EXPECT_EQ(*store_->groups().get_group_stats("g"), (GroupStats{1, 9}));
}

// The group and the id together name a message. Deleting "m" from g1 must leave the one in g2.
TEST_F(MessagesTest, SameIdInTwoGroupsIsTwoRows) {
  ASSERT_TRUE(store_->messages().insert_message(message("m", 1, "g1")));
  ASSERT_TRUE(store_->messages().insert_message(message("m", 1, "g2")));
  EXPECT_EQ(store_->messages().count_messages(), 2);
  ASSERT_TRUE(store_->messages().delete_message("g1", "m"));
  EXPECT_EQ(*store_->messages().count_group_messages("g2"), 1);
}

// The limit counts from the newest message, yet the page is returned oldest first: with 5 messages
// a limit of 2 gives m3, m4. -1 takes everything and 0 nothing.
TEST_F(MessagesTest, RecentPageLimits) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_->messages().insert_message(message("m" + std::to_string(i), i)));
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", 2)), (std::vector<std::string>{"m3", "m4"}));
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", 1)), (std::vector<std::string>{"m4"}));
  EXPECT_TRUE(store_->messages().list_recent_messages("g", 0)->empty());
  EXPECT_TRUE(store_->messages().list_recent_messages("other", 10)->empty());
}

TEST_F(MessagesTest, BeforeCursorWalksEqualTimestampsWithoutLossOrRepeat) {
  // 23 messages, most on the same second, ids deliberately out of insert order.
  std::vector<std::string> all;
  for (int i = 0; i < 23; ++i) {
    // 7 and 23 share no factor, so i * 7 % 23 visits each letter from a to w once: a, h, o, v, f
    // and so on.
    std::string id = std::string(1, static_cast<char>('a' + (i * 7) % 23));
    // Three messages on second 5, eighteen on second 10 and two on second 20. With pages of 4,
    // several pages begin and end inside second 10, where a cursor of time alone would skip or
    // repeat messages.
    std::int64_t ts = i < 3 ? 5 : (i > 20 ? 20 : 10);
    ASSERT_TRUE(store_->messages().insert_message(message(id, ts)));
    all.push_back(id);
  }
  auto newest = store_->messages().list_recent_messages("g", 4);
  ASSERT_TRUE(newest);
  std::vector<ChatMessage> walked = *newest;
  ChatMessage cursor = newest->front();
  for (;;) {
    // The cursor is the oldest message of the page before, which is its front. After the first 4
    // messages come four full pages and one of 3 (4 + 16 + 3 = 23); the empty page after that ends
    // the loop.
    auto page = store_->messages().list_messages_before("g", cursor.timestamp, cursor.id, 4);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    walked.insert(walked.begin(), page->begin(), page->end());
    cursor = page->front();
  }
  EXPECT_EQ(ids(walked), ids(*store_->messages().list_recent_messages("g", -1)));
  EXPECT_EQ(walked.size(), 23u);
  // The seconds ascend, and within one the messages stand in id order, whatever
  // order they were stored in.
  std::vector<ChatMessage> sorted = walked;
  std::sort(sorted.begin(), sorted.end(), wire::comes_before);
  EXPECT_EQ(ids(walked), ids(sorted));
  // Guards the test itself: had the ids been stored in list order, the checks above would pass
  // without any sorting.
  EXPECT_NE(ids(walked), all);
}

// The order is the messages' own: two stores that took the same messages in
// different orders (one live, one from a page, one copy twice) list them alike.
TEST_F(MessagesTest, EqualTimestampsListInIdOrderWhateverOrderTheyWereStoredIn) {
  const std::vector<std::string> sent = {"q7", "b2", "z1", "a9", "m4", "c3"};
  for (const std::string& id : sent) ASSERT_TRUE(store_->messages().insert_message(message(id, 50)));
  ASSERT_TRUE(store_->messages().insert_message(message("older", 49)));
  // A second copy of "q7", stored after all the others. It must not move to the end of its second.
  ChatMessage copy = message("q7", 50);
  copy.text = "otra";
  ASSERT_TRUE(store_->messages().insert_messages(std::vector<ChatMessage>{copy}));
  const std::vector<std::string> want = {"older", "a9", "b2", "c3", "m4", "q7", "z1"};
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", -1)), want);
  EXPECT_EQ(ids(*store_->messages().list_recent_messages("g", 3)), (std::vector<std::string>{"m4", "q7", "z1"}));
  EXPECT_EQ(ids(*store_->messages().list_messages_before("g", 50, "m4", 10)),
            (std::vector<std::string>{"older", "a9", "b2", "c3"}));
  // With a limit the page keeps the messages nearest to the cursor, b2 and c3, and not the oldest
  // ones.
  EXPECT_EQ(ids(*store_->messages().list_messages_before("g", 50, "m4", 2)), (std::vector<std::string>{"b2", "c3"}));
  // A cursor id this store does not hold still has its place.
  EXPECT_EQ(ids(*store_->messages().list_messages_before("g", 50, "c", 10)),
            (std::vector<std::string>{"older", "a9", "b2"}));
  EXPECT_EQ(ids(*store_->messages().list_messages_after("g", 49, -1)),
            (std::vector<std::string>{"a9", "b2", "c3", "m4", "q7", "z1"}));
  // After a key: the rest of its second, then what follows.
  ASSERT_TRUE(store_->messages().insert_message(message("later", 51)));
  // "later" on second 51 follows once second 50 is used up, so one call can cross from the rest of
  // a second into the next.
  EXPECT_EQ(ids(*store_->messages().list_messages_after_key("g", 50, "c3", 10)),
            (std::vector<std::string>{"m4", "q7", "z1", "later"}));
  EXPECT_EQ(ids(*store_->messages().list_messages_after_key("g", 50, "c3", 2)), (std::vector<std::string>{"m4", "q7"}));

  // Another store takes the same messages in reverse, the copy first.
  quorbelle::testing::TempDir other_dir;
  auto opened = Store::open(other_dir.path() / "db", Store::Options{.processors = 2});
  ASSERT_TRUE(opened) << opened.error().message();
  auto& other = *opened;
  ASSERT_TRUE(other->messages().insert_message(copy));
  for (auto it = sent.rbegin(); it != sent.rend(); ++it) ASSERT_TRUE(other->messages().insert_message(message(*it, 50)));
  ASSERT_TRUE(other->messages().insert_message(message("older", 49)));
  // Compared with the list the first store gave before "later" was added. The copy came first here
  // and last there, with the others reversed, and the order is the same.
  EXPECT_EQ(ids(*other->messages().list_recent_messages("g", -1)), want);
}

TEST_F(MessagesTest, BeforeWithEmptyIdTakesOnlyOlderSeconds) {
  ASSERT_TRUE(store_->messages().insert_message(message("a", 5)));
  ASSERT_TRUE(store_->messages().insert_message(message("b", 6)));
  // No id sorts before the empty string, so nothing on second 6 qualifies and "b" is left out.
  EXPECT_EQ(ids(*store_->messages().list_messages_before("g", 6, "", 10)), std::vector<std::string>{"a"});
}

TEST_F(MessagesTest, AfterIsStrictOnTimestampAlone) {
  ASSERT_TRUE(store_->messages().insert_message(message("z", 5)));
  for (auto id : {"c", "a", "b"}) ASSERT_TRUE(store_->messages().insert_message(message(id, 7)));
  auto page = *store_->messages().list_messages_after("g", 5, 2);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "b"}));
  // Going on from a time alone passes over the rest of its second: "c" also stands on 7 and is not
  // returned. To continue inside a second, list_messages_after_key takes the id as well.
  EXPECT_TRUE(store_->messages().list_messages_after("g", page.back().timestamp, 2)->empty());
}

TEST_F(MessagesTest, RowOfWrongClassFailsListsButLateColumnsAreLenient) {
  ASSERT_TRUE(store_->messages().insert_message(message("ok", 1)));
  // SQLite lets a column hold a value of another type, so these rows can exist. The row is given
  // no time and sorts before "ok", which is why index 0 is the one examined below.
  exec("INSERT INTO messages (id, group_id, media_width, thumb_cid, hls_segment_cids) "
       "VALUES ('lenient', 'g', 'wide', x'05', x'00');");
  auto page = store_->messages().list_recent_messages("g", -1);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].media_width, 0u);
  EXPECT_EQ((*page)[0].thumb_cid, "");
  EXPECT_TRUE((*page)[0].hls_segment_cids.empty());

  // A sender id that is text and not a blob is refused, and the entire list fails with
  // kInvalidData instead of leaving the row out. The wrong types above were read as 0 or empty.
  exec("INSERT INTO messages (id, group_id, sender_peer_id) VALUES ('bad', 'g', 'text-not-blob');");
  auto failed = store_->messages().list_recent_messages("g", -1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), ErrorCode::kInvalidData);
  // Starting after -1 takes in a row whose time is 0, so this list meets the bad row too.
  EXPECT_FALSE(store_->messages().list_messages_after("g", -1, -1));
}

TEST_F(MessagesTest, Lookups) {
  ChatMessage a = message("a", 2);
  a.media_cid = "cid1";
  a.sender_name = "old";
  ChatMessage b = message("b", 1);
  b.media_cid = "cid1";
  b.sender_name = "older";
  ChatMessage c = message("c", 3);
  c.sender_name = "newest";
  for (const auto& m : {a, b, c}) ASSERT_TRUE(store_->messages().insert_message(m));

  // "b" is stored after "a" but has the earlier time, so first means oldest by timestamp, not by
  // insertion.
  EXPECT_EQ(*store_->messages().first_message_with_media("g", "cid1"), std::optional<std::string>("b"));
  // "c" has an empty media_cid, so a plain comparison with "" would find it. An empty cid has to
  // answer none.
  EXPECT_EQ(*store_->messages().first_message_with_media("g", ""), std::nullopt);
  EXPECT_EQ(*store_->messages().first_message_with_media("g", "none"), std::nullopt);
  EXPECT_EQ(ids(*store_->messages().list_group_media_messages("g")), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(store_->messages().get_message_by_media("cid1")->has_value());
  EXPECT_FALSE(store_->messages().get_message_by_media("none")->has_value());
  EXPECT_EQ(*store_->messages().get_message_text("c"), "hola");
  // A missing text is an error, kNotFound, whereas get_message_sender and get_message succeed with
  // an empty optional. Callers have to check the two kinds differently.
  auto missing = store_->messages().get_message_text("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(*store_->messages().get_message_sender("g", "nope"), std::nullopt);
  auto one = store_->messages().get_message("g", "c");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->text, "hola");
  EXPECT_EQ(*store_->messages().get_message("other", "c"), std::nullopt);
  // The three messages share a peer id. The name comes from the one with the latest time, "c" on
  // 3.
  EXPECT_EQ(*store_->messages().latest_sender_name(a.sender_peer_id), std::optional<std::string>("newest"));
  EXPECT_EQ(*store_->messages().latest_sender_name(Bytes{1}), std::nullopt);
  EXPECT_EQ(store_->messages().latest_message_timestamp("g"), 3);
  EXPECT_EQ(store_->messages().latest_message_timestamp("empty"), 0);
}

TEST_F(MessagesTest, GroupsWithMediaPreferDirectoryName) {
  for (auto g : {"g1", "g2", "g3"}) {
    ChatMessage m = message("m", 1, g);
    m.media_cid = "cid";
    ASSERT_TRUE(store_->messages().insert_message(m));
  }
  // g1 stands in both tables and its directory name is empty: the directory row wins even so, and
  // the result is "" rather than "joined". g2 has just the groups row, and g3 has neither, so its
  // own id serves as the name.
  exec("INSERT INTO directory (id, name) VALUES ('g1', '');"
       "INSERT INTO groups (id, name) VALUES ('g1', 'joined'), ('g2', 'joined2');");
  auto groups = store_->messages().list_groups_with_media("cid");
  ASSERT_TRUE(groups);
  std::sort(groups->begin(), groups->end(), [](auto& l, auto& r) { return l.group_id < r.group_id; });
  EXPECT_EQ(*groups, (std::vector<GroupWithMedia>{{"g1", ""}, {"g2", "joined2"}, {"g3", "g3"}}));
}

// What a catch-up asks before storing what a nerve sent: which ids are stored,
// and the newest time not later than now.
TEST_F(MessagesTest, StoredIdsAndNewestTimeUntil) {
  for (auto [id, ts] : {std::pair<std::string, std::int64_t>{"a", 100}, {"b", 200}, {"c", 99999}}) {
    wire::ChatMessage m;
    m.id = id;
    m.group_id = "g";
    m.timestamp = ts;
    ASSERT_TRUE(store_->messages().insert_message(m));
  }
  // The last id holds both kinds of quote, so a query that pasted ids into its text would break on
  // it.
  const std::vector<std::string> asked = {"a", "x", "c", "it's \"odd\""};
  auto stored = store_->messages().stored_message_ids("g", asked);
  ASSERT_TRUE(stored);
  std::sort(stored->begin(), stored->end());
  EXPECT_EQ(*stored, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(store_->messages().stored_message_ids("other", asked)->empty());
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 1000), 200);
  // The bound is inclusive: at 200 the message of 200 counts, at 150 the answer falls back to 100.
  // A group without a match gives 0.
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 200), 200);
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 150), 100);
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 99999), 99999);
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("none", 1000), 0);
}

// A catch-up after a gap starts from the newest message of someone else: what
// this node sent during the gap is newer than what the peer sent meanwhile.
TEST_F(MessagesTest, NewestTimeUntilPassesOverOneSendersMessages) {
  const Bytes own = {1, 2, 3};
  const Bytes peer = {4, 5, 6};
  for (auto [id, ts, sender] : {std::tuple<std::string, std::int64_t, Bytes>{"a", 100, peer}, {"b", 150, own},
                                {"c", 200, own}, {"d", 5000, peer}}) {
    wire::ChatMessage m;
    m.id = id;
    m.group_id = "g";
    m.timestamp = ts;
    m.sender_peer_id = sender;
    ASSERT_TRUE(store_->messages().insert_message(m));
  }
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 1000), 200);
  // Own messages at 150 and 200 are passed over, and "d" at 5000 lies beyond the bound, which
  // leaves the peer's message at 100.
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 1000, own), 100);
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 9000, own), 5000);
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 1000, peer), 200);
  // The earliest message stands at 100, so before that the answer is 0, as for an empty group.
  EXPECT_EQ(store_->messages().latest_message_timestamp_until("g", 99, own), 0);
}

class OutboxTest : public testing::StoreTest {};

TEST_F(OutboxTest, OutboxQueueOldestFirstAndIdempotent) {
  const Bytes envelope = {0x00, 0x08, 0x0B, 0xFF};
  ASSERT_TRUE(store_->messages().nerve_outbox_enqueue("m", "g", envelope));
  // Queuing an id again succeeds without replacing the envelope, so a caller may repeat the call;
  // the read below still finds the first bytes.
  ASSERT_TRUE(store_->messages().nerve_outbox_enqueue("m", "g", Bytes{1}));  // already queued: unchanged
  auto pending = store_->messages().nerve_outbox_pending(25);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<OutboxEntry>{{"m", "g", envelope, 0}}));

  for (int i = 0; i < 30; ++i) {
    // created_at falls as i rises: o0 gets 1000 and o29 gets 971, the reverse of insertion. The 25
    // oldest are thus o29 (971) to o5 (995), and "m" is not among them.
    exec(fmt::format("INSERT INTO nerve_outbox (msg_id, group_id, envelope, created_at) VALUES ('o{}', 'g', x'', {});",
                     i, 1000 - i));
  }
  auto oldest = *store_->messages().nerve_outbox_pending(25);
  ASSERT_EQ(oldest.size(), 25u);
  EXPECT_EQ(oldest.front().msg_id, "o29");
  EXPECT_EQ(oldest.back().msg_id, "o5");
  EXPECT_EQ(store_->messages().nerve_outbox_pending(-1)->size(), 31u);

  // The clock is read before and after the marks, and last_attempt is checked against both,
  // because a second may tick over in between.
  const std::int64_t before = runtime::unix_seconds();
  ASSERT_TRUE(store_->messages().nerve_outbox_mark_attempt("m"));
  ASSERT_TRUE(store_->messages().nerve_outbox_mark_attempt("m"));
  // An id that is not queued is no error, here or in the second nerve_outbox_remove below.
  ASSERT_TRUE(store_->messages().nerve_outbox_mark_attempt("missing"));
  EXPECT_EQ(scalar("SELECT attempts FROM nerve_outbox WHERE msg_id = 'm'"), 2);
  auto last = scalar("SELECT last_attempt FROM nerve_outbox WHERE msg_id = 'm'");
  EXPECT_GE(last, before);
  EXPECT_LE(last, runtime::unix_seconds());

  ASSERT_TRUE(store_->messages().nerve_outbox_remove("m"));
  ASSERT_TRUE(store_->messages().nerve_outbox_remove("m"));
  EXPECT_EQ(store_->messages().nerve_outbox_pending(-1)->size(), 30u);
}

// Page by page the walk reaches every row, in order and wrapping at the end, so a
// newer row is reached however many older ones stay queued.
TEST_F(OutboxTest, PagesWalkEveryRowAndWrap) {
  for (int i = 0; i < 7; ++i) {
    // Two rows share each second: the id orders them.
    exec(fmt::format("INSERT INTO nerve_outbox (msg_id, group_id, envelope, created_at) VALUES ('r{}', 'g', x'', {});",
                     i, 100 + i / 2));
  }
  // Hides the file's ids helper, which takes messages and not outbox rows.
  auto ids = [](const std::vector<OutboxEntry>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.msg_id + " ";
    return out;
  };
  // No cursor means from the oldest row. The times are r0, r1 on 100, r2, r3 on 101, r4, r5 on 102
  // and r6 on 103.
  auto first = store_->messages().nerve_outbox_page(std::nullopt, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), "r0 r1 r2 ");
  EXPECT_EQ(first->back().created_at, 101);
  const OutboxCursor after_first{first->back().created_at, first->back().msg_id};
  // The first page ended inside second 101, so the id in the cursor is what brings r3 and keeps r2
  // from coming again.
  EXPECT_EQ(ids(*store_->messages().nerve_outbox_page(after_first, 3)), "r3 r4 r5 ");
  // At the end the page goes on from the oldest row, and no row comes twice.
  EXPECT_EQ(ids(*store_->messages().nerve_outbox_page(OutboxCursor{102, "r5"}, 3)), "r6 r0 r1 ");
  // Asking for more than the 7 rows gives each of them once, and the row of the cursor itself
  // comes last.
  EXPECT_EQ(ids(*store_->messages().nerve_outbox_page(OutboxCursor{102, "r5"}, 10)), "r6 r0 r1 r2 r3 r4 r5 ");
  // A cursor whose row went meanwhile still finds its place.
  EXPECT_EQ(ids(*store_->messages().nerve_outbox_page(OutboxCursor{101, "r2x"}, 2)), "r3 r4 ");
}

// One envelope stored as text makes the call fail, and the good row "ok" is not returned either.
TEST_F(OutboxTest, OutboxRowOfWrongClassFailsTheWholeRead) {
  exec("INSERT INTO nerve_outbox (msg_id, group_id, envelope) VALUES ('ok', 'g', x'01'), ('bad', 'g', 'text');");
  EXPECT_FALSE(store_->messages().nerve_outbox_pending(-1));
}

}  // namespace
}  // namespace quorbelle::store
