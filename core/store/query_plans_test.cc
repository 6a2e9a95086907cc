// Every lookup that a hot path runs (message pages, lookups by id or content id,
// the moderation batch, one peer's reputation) must be answered through an index:
// on a million messages a full scan costs hundreds of milliseconds where a search
// costs a fraction of one. The statements are recorded as the store runs them and
// their plans read back with EXPLAIN QUERY PLAN.
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/batch_lookups.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {
namespace {

using ::testing::HasSubstr;

// Records the text of every statement a connection runs.
int record_statement(unsigned type, void* context, void* statement, void* /*expanded*/) {
  if (type == SQLITE_TRACE_STMT) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql != nullptr) static_cast<std::vector<std::string>*>(context)->emplace_back(sql);
  }
  return 0;
}

class QueryPlanTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    trace(&recorded_);
  }
  void TearDown() override { trace(nullptr); }

  void trace(std::vector<std::string>* sink) {
    auto install = [sink](Connection& conn) -> Status {
      sqlite3_trace_v2(conn.handle(), sink ? SQLITE_TRACE_STMT : 0, sink ? record_statement : nullptr, sink);
      return {};
    };
    ASSERT_TRUE(store().database().write(install));
    for (std::size_t i = 0; i < store().database().reader_count(); ++i) ASSERT_TRUE(store().database().read(install));
  }

  // The plan lines of `sql` that read a whole table or index.
  std::vector<std::string> scans(const std::string& sql) {
    std::vector<std::string> out;
    Status status = store().database().read([&](Connection& conn) -> Status {
      auto stmt = Statement::prepare(conn, "EXPLAIN QUERY PLAN " + sql);
      if (!stmt) return stmt.error();
      for (;;) {
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) return {};
        std::string detail = stmt->text_or_empty(3);
        if (detail.starts_with("SCAN")) out.push_back(detail);
      }
    });
    EXPECT_TRUE(status) << status.error().message() << " in " << sql;
    return out;
  }

  // Runs `call` and returns the statements it prepared (transaction control left out).
  std::vector<std::string> statements_of(const std::function<void()>& call) {
    recorded_.clear();
    call();
    std::vector<std::string> out;
    for (std::string& sql : recorded_) {
      if (sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK")) continue;
      out.push_back(std::move(sql));
    }
    return out;
  }

  std::vector<std::string> recorded_;
};

const std::string kCid(64, 'c');
const std::string kGroup(64, 'g');
const Bytes kSender = {0x00, 0x24, 0x08, 0x01, 0xAB};

TEST_F(QueryPlanTest, HotLookupsSearchAnIndex) {
  const std::vector<std::string> ids = {"m1", "m2", "m3"};
  const std::vector<std::string> thumbs = {kCid};
  const std::string peer_hex = "00240801ab";
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"list_recent_messages", [&] { (void)store().messages().list_recent_messages(kGroup, 50); }},
      {"list_messages_before", [&] { (void)store().messages().list_messages_before(kGroup, 100, "m", 50); }},
      {"list_messages_after", [&] { (void)store().messages().list_messages_after(kGroup, 100, 2000); }},
      {"get_message_by_media", [&] { (void)store().messages().get_message_by_media(kCid); }},
      {"first_message_with_media", [&] { (void)store().messages().first_message_with_media(kGroup, kCid); }},
      {"get_message_text", [&] { (void)store().messages().get_message_text("m1"); }},
      {"get_message_sender", [&] { (void)store().messages().get_message_sender(kGroup, "m1"); }},
      {"latest_sender_name", [&] { (void)store().messages().latest_sender_name(kSender); }},
      {"list_groups_with_media", [&] { (void)store().messages().list_groups_with_media(kCid); }},
      {"get_media_path", [&] { (void)store().media().get_media_path(kCid); }},
      {"get_media_paths", [&] { (void)get_media_paths(store().database(), thumbs); }},
      {"get_media_info", [&] { (void)store().media().get_media_info(kCid); }},
      {"get_media_origin", [&] { (void)store().media().get_media_origin(kCid); }},
      {"get_hls_manifest", [&] { (void)store().media().get_hls_manifest(kCid); }},
      {"find_media_by_hls_cid", [&] { (void)store().media().find_media_by_hls_cid(kCid); }},
      {"get_thumb_data", [&] { (void)store().media().get_thumb_data(thumbs); }},
      {"fill_thumb_data", [&] { (void)store().media().fill_thumb_data(kCid, Bytes{1}); }},
      {"set_file_album", [&] { (void)store().albums().set_file_album(kCid, "album"); }},
      {"remove_shared_file", [&] { (void)store().albums().remove_shared_file(kCid); }},
      {"get_moderation_batch", [&] { (void)store().moderation().get_moderation_batch(kGroup, ids, "me"); }},
      {"non_reciprocal_like_score", [&] { (void)store().moderation().non_reciprocal_like_score(kGroup, peer_hex, "12D3Koo"); }},
      {"sum_reports_against_sender", [&] { (void)store().moderation().sum_reports_against_sender(kGroup, peer_hex); }},
      {"last_report_against_sender", [&] { (void)store().moderation().last_report_against_sender(kGroup, peer_hex); }},
      {"get_reputation_counters", [&] { (void)store().reputation().get_reputation_counters(kGroup, "12D3Koo"); }},
      {"has_lethe_fragments", [&] { (void)has_lethe_fragments(store().database(), thumbs); }},
      {"list_shard_fragments_since", [&] { (void)store().lethe().list_shard_fragments_since("ab", 8, 0, 1000); }},
  };
  // A message that fills the rows the lookups look at keeps the statements honest.
  add_message({.id = "m1", .group_id = kGroup, .sender = kSender, .media_cid = kCid, .thumb_cid = kCid});
  for (const Case& c : cases) {
    std::vector<std::string> statements = statements_of(c.call);
    EXPECT_FALSE(statements.empty()) << c.name;
    for (const std::string& sql : statements) {
      EXPECT_THAT(scans(sql), ::testing::IsEmpty()) << c.name << ": " << sql;
    }
  }
}

// The media library's page over all groups and its count walk indexes in the
// order they need: no pass sorts every media row (at a million messages that
// took seconds), and every pass over messages reads an index only, never the
// large rows.
TEST_F(QueryPlanTest, MediaLibraryPagesWalkIndexesWithoutSorting) {
  add_message({.id = "m1", .group_id = kGroup, .sender = kSender, .media_cid = kCid, .media_type = "image/png"});
  for (auto call : std::vector<std::function<void()>>{
           [&] { (void)store().media().list_shared_media_page(80, 0, ""); },
           [&] { (void)store().media().count_shared_media(""); }}) {
    std::vector<std::string> statements = statements_of(call);
    ASSERT_FALSE(statements.empty());
    for (const std::string& sql : statements) {
      std::vector<std::string> lines;
      Status status = store().database().read([&](Connection& conn) -> Status {
        auto stmt = Statement::prepare(conn, "EXPLAIN QUERY PLAN " + sql);
        if (!stmt) return stmt.error();
        while (*stmt->step()) lines.push_back(stmt->text_or_empty(3));
        return {};
      });
      ASSERT_TRUE(status) << status.error().message();
      for (const std::string& line : lines) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("TEMP B-TREE"))) << sql;
        if (line.starts_with("SCAN m ") || line.starts_with("SEARCH n ") || line == "SCAN m") {
          EXPECT_THAT(line, HasSubstr("COVERING INDEX")) << sql;
        }
      }
    }
  }
}

// One group's media page searches that group's messages by the key, also once
// the planner has figures of a store where media is a small part of the
// messages (it then took a whole media index for the GROUP BY order instead).
TEST_F(QueryPlanTest, OneGroupsMediaPageSearchesTheGroup) {
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 20000)\n"
       "INSERT INTO messages (id, group_id, timestamp, media_cid, media_type)\n"
       "SELECT printf('m%06d', i), printf('%064x', i % 20), 1000 + i / 20,\n"
       "  CASE WHEN i % 10 = 0 THEN printf('%064x', 100000 + i) ELSE '' END,\n"
       "  CASE WHEN i % 10 = 0 THEN 'image/jpeg' ELSE '' END FROM n;\n"
       "INSERT INTO media_index (cid, relative_path) SELECT media_cid, 'x' FROM messages WHERE media_cid != '';");
  trace(nullptr);
  reopen();  // the open takes the planner's figures
  trace(&recorded_);
  const std::string group = fmt::format("{:064x}", 7);
  std::vector<std::string> statements =
      statements_of([&] { (void)store().media().list_shared_media_page(80, 0, group); });
  ASSERT_FALSE(statements.empty());
  for (const std::string& sql : statements) EXPECT_THAT(scans(sql), ::testing::IsEmpty()) << sql;
}

// The reputation of one peer looks at that peer's messages, not at every
// message, like or report of the group: the sender is matched as bound bytes on
// an index, and that search is the outer loop (the first line of the plan), so
// a pass over every peer of a group reads each message of it about once.
TEST_F(QueryPlanTest, ReputationQueriesUseTheSenderIndex) {
  const std::string peer_hex = "00240801AB";
  for (auto call : std::vector<std::function<void()>>{
           [&] { (void)store().moderation().non_reciprocal_like_score(kGroup, peer_hex, "12D3Koo"); },
           [&] { (void)store().moderation().sum_reports_against_sender(kGroup, peer_hex); },
           [&] { (void)store().moderation().last_report_against_sender(kGroup, peer_hex); }}) {
    std::vector<std::string> statements = statements_of(call);
    ASSERT_FALSE(statements.empty());
    const std::string& first = statements.front();
    std::string plan;
    Status status = store().database().read([&](Connection& conn) -> Status {
      auto stmt = Statement::prepare(conn, "EXPLAIN QUERY PLAN " + first);
      if (!stmt) return stmt.error();
      while (*stmt->step()) plan += stmt->text_or_empty(3) + "\n";
      return {};
    });
    ASSERT_TRUE(status);
    EXPECT_THAT(plan.substr(0, plan.find('\n')),
                HasSubstr("idx_messages_group_sender (group_id=? AND sender_peer_id=?)"))
        << first << "\n" << plan;
  }
}

}  // namespace
}  // namespace quorbelle::store
