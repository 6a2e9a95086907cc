// The media library's page over all groups, against the statement it replaced
// and against a model of its order worked out here from the rows themselves:
// ties of time, deleted messages, several groups, media without a local copy,
// shared files, and every page boundary. And the indexes it walks, which an
// older store gains when it opens.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/store/media.h"
#include "core/store/store_testing.h"

namespace quorbelle::store {

// A page row as a failure shows it.
void PrintTo(const SharedMediaRow& row, std::ostream* out) {
  *out << fmt::format("{{{} {} {} {} t={} g={} s={}}}", row.cid, row.filename, row.mime_type, row.size, row.timestamp,
                      row.group_id, row.sender_peer_id);
}

namespace {

// The page statement as the store ran it before it had the page's indexes: it
// sorted every held media row. It picks the row of a content id that several
// messages carry as its plan happens to meet them, so it is an oracle only for
// content ids of one message each.
constexpr std::string_view kSortingPage =
    "SELECT cid, filename, mime_type, size, added_at, album_id, x'' as sender_peer_id FROM shared_files\n"
    "WHERE (mime_type LIKE 'image/%' OR mime_type LIKE 'video/%' OR mime_type LIKE 'audio/%')\n"
    "UNION ALL\n"
    "SELECT m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, m.sender_peer_id\n"
    "FROM messages m\n"
    "INNER JOIN media_index mi ON mi.cid = m.media_cid\n"
    "WHERE +m.media_cid != ''\n"
    "AND m.media_cid NOT IN (SELECT cid FROM shared_files)\n"
    "AND (m.media_type LIKE 'image/%' OR m.media_type LIKE 'video/%' OR m.media_type LIKE 'audio/%')\n"
    "GROUP BY m.media_cid\n"
    "ORDER BY 5 DESC\n"
    "LIMIT ?1 OFFSET ?2";

bool playable(std::string type) {
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.starts_with("image/") || type.starts_with("video/") || type.starts_with("audio/");
}

class SharedMediaPageTest : public testing::StoreTest {
 protected:
  void clear() {
    exec("DELETE FROM messages; DELETE FROM media_index; DELETE FROM shared_files; DELETE FROM group_stats;");
  }
  void share(const std::string& cid, const std::string& type, std::int64_t added_at, const std::string& album = "") {
    exec(fmt::format("INSERT INTO shared_files (cid, filename, mime_type, size, added_at, album_id) "
                     "VALUES ('{0}', 'f-{0}', '{1}', 7, {2}, '{3}')",
                     cid, type, added_at, album));
  }
  void hold(const std::string& cid) { ASSERT_TRUE(store().media().set_media_path(cid, "g/" + cid)); }
  void post(const std::string& id, const std::string& group, std::int64_t ts, const std::string& cid,
            const std::string& type = "image/jpeg") {
    add_message({.id = id,
                 .group_id = group,
                 .sender = Bytes{0x00, 0x24, static_cast<std::uint8_t>(id.size()), 0xab},
                 .timestamp = ts,
                 .media_cid = cid,
                 .media_type = type,
                 .media_filename = "file-" + id,
                 .media_size = 1000 + ts});
  }

  std::vector<SharedMediaRow> old_page(std::int64_t limit, std::int64_t offset) {
    Connection conn = raw();
    auto rows = query_list(
        conn, kSortingPage,
        [](const Statement& s) -> Result<SharedMediaRow> {
          auto row = s.record<SharedMediaRow, std::string, std::string, std::string, std::int64_t, std::int64_t,
                              std::string>();
          if (!row) return row.error();
          row->sender_peer_id = to_hex(s.blob_or_empty(6));
          return row;
        },
        limit, offset);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<SharedMediaRow>{};
  }

  // The whole library in page order, from the rows: the playable shared files
  // newest first (in the order they were added within a second), merged with
  // one row per held playable content id that is not a shared file, from its
  // newest message (the last in (group_id, id) order within a second), newest
  // first and by content id from the greatest down; a shared file before a
  // message of the same time.
  std::vector<SharedMediaRow> model() {
    Connection conn = raw();
    using Shared = std::tuple<std::int64_t, std::int64_t, SharedMediaRow>;  // added_at, rowid, row
    auto shared = query_list(
        conn, "SELECT rowid, cid, filename, mime_type, size, added_at, album_id FROM shared_files",
        [](const Statement& s) -> Result<Shared> {
          SharedMediaRow row{s.text_or_empty(1), s.text_or_empty(2), s.text_or_empty(3), s.integer_or(4, 0),
                             s.integer_or(5, 0), s.text_or_empty(6), ""};
          return Shared{row.timestamp, s.integer_or(0, 0), row};
        });
    auto held = query_list<std::string>(conn, "SELECT cid FROM media_index");
    using Posted = std::tuple<std::int64_t, std::string, std::string, SharedMediaRow>;  // ts, group, id, row
    auto posted = query_list(
        conn,
        "SELECT id, group_id, timestamp, media_cid, media_filename, media_type, media_size, sender_peer_id "
        "FROM messages WHERE media_cid != ''",
        [](const Statement& s) -> Result<Posted> {
          SharedMediaRow row{s.text_or_empty(3), s.text_or_empty(4), s.text_or_empty(5), s.integer_or(6, 0),
                             s.integer_or(2, 0), s.text_or_empty(1), to_hex(s.blob_or_empty(7))};
          return Posted{row.timestamp, row.group_id, s.text_or_empty(0), row};
        });
    EXPECT_TRUE(shared && held && posted);
    if (!shared || !held || !posted) return {};
    std::set<std::string> shared_cids;
    std::vector<Shared> files;
    for (const Shared& file : *shared) {
      shared_cids.insert(std::get<2>(file).cid);
      if (playable(std::get<2>(file).mime_type)) files.push_back(file);
    }
    const std::set<std::string> indexed(held->begin(), held->end());
    std::map<std::string, Posted> newest;
    for (const Posted& p : *posted) {
      const SharedMediaRow& row = std::get<3>(p);
      if (!playable(row.mime_type) || !indexed.contains(row.cid) || shared_cids.contains(row.cid)) continue;
      auto [at, fresh] = newest.emplace(row.cid, p);
      if (!fresh && std::tie(std::get<0>(p), std::get<1>(p), std::get<2>(p)) >
                        std::tie(std::get<0>(at->second), std::get<1>(at->second), std::get<2>(at->second))) {
        at->second = p;
      }
    }
    std::vector<SharedMediaRow> messages;
    for (auto& [cid, p] : newest) messages.push_back(std::get<3>(p));
    std::sort(files.begin(), files.end(), [](const Shared& a, const Shared& b) {
      return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
    });
    std::sort(messages.begin(), messages.end(), [](const SharedMediaRow& a, const SharedMediaRow& b) {
      return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.cid > b.cid;
    });
    std::vector<SharedMediaRow> out;
    std::size_t f = 0;
    std::size_t m = 0;
    while (f < files.size() || m < messages.size()) {
      if (m == messages.size() || (f < files.size() && std::get<0>(files[f]) >= messages[m].timestamp)) {
        out.push_back(std::get<2>(files[f++]));
      } else {
        out.push_back(messages[m++]);
      }
    }
    return out;
  }

  // Every page of every length, and the count, against the model (and against
  // the old statement when it is an oracle).
  void expect_pages(const std::string& name, bool old_is_oracle) {
    const std::vector<SharedMediaRow> all = model();
    auto count = store().media().count_shared_media("");
    ASSERT_TRUE(count) << name;
    EXPECT_EQ(*count, static_cast<std::int64_t>(all.size())) << name;
    auto whole = store().media().list_shared_media_page(-1, 0, "");
    ASSERT_TRUE(whole) << name << ": " << whole.error().message();
    EXPECT_EQ(*whole, all) << name;
    const auto total = static_cast<std::int64_t>(all.size());
    for (std::int64_t limit : {1, 2, 3, 7, 80}) {
      for (std::int64_t offset = 0; offset <= total + 1; ++offset) {
        auto page = store().media().list_shared_media_page(limit, offset, "");
        ASSERT_TRUE(page) << name;
        const auto from = std::min(offset, total);
        const std::vector<SharedMediaRow> expected(all.begin() + from, all.begin() + std::min(from + limit, total));
        EXPECT_EQ(*page, expected) << name << " limit " << limit << " offset " << offset;
        if (old_is_oracle) {
          EXPECT_EQ(*page, old_page(limit, offset)) << name << " limit " << limit << " offset " << offset;
        }
      }
    }
  }
};

TEST_F(SharedMediaPageTest, PagesMatchTheSortingStatementAndTheModel) {
  struct Case {
    std::string name;
    bool one_message_per_cid;  // the old statement is an oracle
    std::function<void()> fill;
  };
  const std::string g1(64, '1');
  const std::string g2(64, '2');
  const std::string g3(64, 'a');
  const std::vector<Case> cases = {
      {"empty", true, [] {}},
      {"shared files only, ties in the order they were added", true,
       [&] {
         share("s-b", "image/png", 100);
         share("s-a", "video/mp4", 100);
         share("s-c", "audio/ogg", 101);
         share("s-d", "application/pdf", 102);  // not playable
         share("s-e", "IMAGE/PNG", 99);
       }},
      {"ties of time across groups and with shared files", true,
       [&] {
         for (int i = 0; i < 24; ++i) {
           const std::string cid = fmt::format("c{:02}", (i * 7) % 24);
           post(fmt::format("m{:02}", (i * 5) % 24), i % 3 == 0 ? g1 : i % 3 == 1 ? g2 : g3, 100 + i % 3, cid,
                i % 4 == 0 ? "video/mp4" : "image/jpeg");
           if (i % 5 != 4) hold(cid);  // a few without a local copy
         }
         share("s1", "image/png", 101);
         share("s0", "image/png", 101);
         share("s2", "image/png", 103);
         share("s3", "image/png", 99);
       }},
      {"types and shared ids", true,
       [&] {
         post("m1", g1, 10, "pdf", "application/pdf");
         post("m2", g1, 11, "upper", "AUDIO/OGG");
         post("m3", g2, 12, "both", "video/mp4");  // also a playable shared file: listed as that
         post("m4", g2, 13, "octet", "video/mp4");  // a shared file that is not playable: not at all
         post("m5", g3, 14, "untyped", "");
         for (const char* cid : {"pdf", "upper", "both", "octet", "untyped"}) hold(cid);
         share("both", "image/png", 5);
         share("octet", "application/octet-stream", 6);
       }},
      {"deleted messages", true,
       [&] {
         for (int i = 0; i < 6; ++i) {
           post(fmt::format("d{}", i), i % 2 ? g1 : g2, 50 + i / 2, fmt::format("dc{}", i));
           hold(fmt::format("dc{}", i));
         }
         ASSERT_TRUE(store().messages().delete_message(g1, "d1"));
         ASSERT_TRUE(store().messages().delete_message(g2, "d4"));
       }},
      {"one content id in several messages: the newest playable one stands for it", false,
       [&] {
         post("a", g1, 100, "dup");
         post("b", g2, 300, "dup");
         post("c", g3, 200, "dup");
         post("d", g1, 250, "dup-late-pdf");
         post("e", g2, 400, "dup-late-pdf", "application/pdf");  // newer, but not playable
         post("f", g1, 300, "dup-same-second");
         post("g", g2, 300, "dup-same-second");
         post("h", g2, 300, "other");
         for (const char* cid : {"dup", "dup-late-pdf", "dup-same-second", "other"}) hold(cid);
         share("s", "image/png", 300);
       }},
      {"the newest message of a content id deleted", false,
       [&] {
         post("x1", g1, 10, "gone");
         post("x2", g2, 30, "gone");
         post("x3", g3, 20, "gone");
         post("y", g3, 25, "stays");
         hold("gone");
         hold("stays");
         ASSERT_TRUE(store().messages().delete_message(g2, "x2"));
       }},
  };
  for (const Case& c : cases) {
    clear();
    c.fill();
    expect_pages(c.name, c.one_message_per_cid);
  }
}

// A content id carried by several messages comes from its newest one, which is
// where it stands in the page.
TEST_F(SharedMediaPageTest, ARepostedItemStandsAtItsNewestMessage) {
  const std::string g1(64, '1');
  const std::string g2(64, '2');
  post("first", g1, 100, "photo");
  post("between", g1, 150, "other");
  post("repost", g2, 200, "photo");
  hold("photo");
  hold("other");
  auto page = store().media().list_shared_media_page(10, 0, "");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].cid, "photo");
  EXPECT_EQ((*page)[0].timestamp, 200);
  EXPECT_EQ((*page)[0].group_id, g2);
  EXPECT_EQ((*page)[0].filename, "file-repost");
  EXPECT_EQ((*page)[1].cid, "other");
}

// A store the previous version wrote has none of the page's indexes: its next
// open builds them over the rows it holds, and the page reads them.
TEST_F(SharedMediaPageTest, AnOlderStoreGainsThePageIndexes) {
  const std::string g1(64, '1');
  for (int i = 0; i < 30; ++i) {
    post(fmt::format("m{:02}", i), i % 2 ? g1 : std::string(64, '2'), 1000 + i / 4, fmt::format("c{:02}", i),
         i % 3 ? "image/jpeg" : "video/mp4");
    hold(fmt::format("c{:02}", i));
  }
  share("s", "image/png", 1003);
  const std::vector<SharedMediaRow> before = model();
  ASSERT_EQ(before.size(), 31u);
  store_.reset();
  exec("DROP INDEX idx_messages_media_time; DROP INDEX idx_messages_media_cid_time; DROP INDEX idx_shared_files_added;");
  const std::string_view kCount =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_messages_media_time', 'idx_messages_media_cid_time', 'idx_shared_files_added')";
  ASSERT_EQ(scalar(kCount), 0);
  reopen();
  EXPECT_EQ(scalar(kCount), 3);
  Connection conn = raw();
  auto check = query_one<std::string>(conn, "PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
  auto page = store().media().list_shared_media_page(-1, 0, "");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(*page, before);
  EXPECT_EQ(*page, old_page(-1, 0));
  auto count = store().media().count_shared_media("");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 31);
}

}  // namespace
}  // namespace quorbelle::store
