/*
 * Turns SQL rows into wire messages and groups, and turns their list fields into text columns and
 * back. The select lists fix the positions the row readers index by, and the insert list fixes the
 * order in which write_group_row passes its values, so a column change has to be made on both
 * sides at once. Topics and tags are kept as JSON, segment ids as comma-joined text. Segment ids
 * also get a row each in hls_segments, written and removed by functions that open no transaction
 * of their own.
 */
#include "core/store/rows.h"

#include <nlohmann/json.hpp>

namespace quorbelle::store {

// Ends without a FROM clause or a trailing space, so text appended to it must begin with a space.
const std::string_view kMessageColumns =
    "SELECT id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
    "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, hls_init_cid, "
    "hls_segment_cids, reshare_of_msg_id";

const std::string_view kGroupColumns =
    "SELECT id, name, description, avatar_cid, creator_peer_id, created_at, topic_ids, tags, member_count, "
    "creator_name";

// The leading space lets this follow a table name directly.
const std::string_view kGroupInsertColumns =
    " (id, name, description, avatar_cid, creator_peer_id, created_at, topic_ids, tags, member_count, creator_name)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

namespace {

// Assigns a required value or returns its error from the enclosing function.
#define QB_ROW_TRY(target, expr)   \
  do {                             \
    auto qb_value = (expr);        \
    if (!qb_value) {               \
      return qb_value.error();     \
    }                              \
    target = std::move(*qb_value); \
  } while (false)

// Wraps rather than clamps: 4294967296 becomes 0 and -1 becomes 4294967295.
std::uint32_t low_32(std::int64_t value) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)); }

}  // namespace

// The first required column that fails ends the read with its error, and the partly filled message
// is discarded.
Result<wire::ChatMessage> message_from_row(const Statement& row) {
  wire::ChatMessage m;
  QB_ROW_TRY(m.id, row.text(0));
  QB_ROW_TRY(m.group_id, row.text(1));
  QB_ROW_TRY(m.sender_peer_id, row.blob(2));
  QB_ROW_TRY(m.sender_name, row.text(3));
  QB_ROW_TRY(m.timestamp, row.integer(4));
  QB_ROW_TRY(m.text, row.text(5));
  QB_ROW_TRY(m.reply_to_id, row.text(6));
  QB_ROW_TRY(m.media_cid, row.text(7));
  QB_ROW_TRY(m.media_type, row.text(8));
  QB_ROW_TRY(m.media_filename, row.text(9));
  std::int64_t size = 0;
  QB_ROW_TRY(size, row.integer(10));
  m.media_size = static_cast<std::uint64_t>(size);
  m.media_width = low_32(row.integer_or(11, 0));
  m.media_height = low_32(row.integer_or(12, 0));
  m.thumb_cid = row.text_or_empty(13);
  m.thumb_data = row.blob_or_empty(14);
  m.hls_manifest = row.text_or_empty(15);
  m.hls_init_cid = row.text_or_empty(16);
  m.hls_segment_cids = split_segment_cids(row.text_or_empty(17));
  m.reshare_of_msg_id = row.text_or_empty(18);
  return m;
}

Result<wire::Group> group_from_row(const Statement& row) {
  wire::Group g;
  QB_ROW_TRY(g.id, row.text(0));
  QB_ROW_TRY(g.name, row.text(1));
  QB_ROW_TRY(g.description, row.text(2));
  QB_ROW_TRY(g.avatar_cid, row.text(3));
  QB_ROW_TRY(g.creator_peer_id, row.blob(4));
  QB_ROW_TRY(g.created_at, row.integer(5));
  std::string topics;
  QB_ROW_TRY(topics, row.text(6));
  // Text that doesn't parse as a string list leaves topic_ids empty and the group still loads;
  // only the column read itself can fail the row.
  g.topic_ids = parse_json_string_array(topics);
  std::string tags;
  QB_ROW_TRY(tags, row.text(7));
  g.tags = parse_json_string_array(tags);
  std::int64_t members = 0;
  QB_ROW_TRY(members, row.integer(8));
  g.member_count = low_32(members);
  QB_ROW_TRY(g.creator_name, row.text(9));
  return g;
}

#undef QB_ROW_TRY

std::string json_string_array(const std::vector<std::string>& items) {
  // Starting from an explicit array makes an empty list dump as "[]"; a default json value would
  // dump as "null".
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& item : items) {
    array.push_back(item);
  }
  // Replace rather than throw on text that is not UTF-8: a list must always store.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> parse_json_string_array(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // takes the same empty return as an object or a number.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!value.is_array()) {
    return out;
  }
  for (const auto& item : value) {
    if (!item.is_string()) {
      // One non-string entry voids the whole list: ["a", 1] gives no entries, not "a".
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Entries are not escaped, so one containing a comma would come back from split_segment_cids as
// two.
std::string join_segment_cids(const std::vector<std::string>& cids) {
  std::string out;
  for (std::size_t i = 0; i < cids.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += cids[i];
  }
  return out;
}

std::vector<std::string> split_segment_cids(std::string_view text) {
  std::vector<std::string> out;
  // Without this check the loop below would turn empty text into one empty entry.
  if (text.empty()) {
    return out;
  }
  for (;;) {
    std::size_t comma = text.find(',');
    // At the last piece comma is npos, and substr then takes all that remains. "a,,b" gives "a",
    // "" and "b"; "a," gives "a" and "".
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(comma + 1);
  }
}

// Stops at the first failed insert; rows already added stay unless the caller's transaction rolls
// them back.
Status add_hls_segments(Connection& conn, std::string_view group_id, std::string_view message_id,
                        const std::vector<std::string>& segment_cids) {
  for (const std::string& segment : segment_cids) {
    if (segment.empty()) continue;
    // The table's key is all three columns, so a segment listed twice in a message, or filed
    // again, is skipped instead of failing.
    auto added = run(conn, "INSERT OR IGNORE INTO hls_segments (segment_cid, group_id, message_id) VALUES (?1, ?2, ?3)",
                     segment, group_id, message_id);
    if (!added) return added;
  }
  return {};
}

// Matches on both ids because messages are keyed by group and id together, so the same message id
// may occur in another group.
Status drop_hls_segments(Connection& conn, std::string_view group_id, std::string_view message_id) {
  return run(conn, "DELETE FROM hls_segments WHERE group_id = ?1 AND message_id = ?2", group_id, message_id);
}

// The values must stay in the order of ?1 to ?10; topic_ids and tags are both passed as JSON text,
// so swapping them would raise no error.
Status write_group_row(Connection& conn, std::string_view sql, const wire::Group& g) {
  return run(conn, sql, g.id, g.name, g.description, g.avatar_cid, g.creator_peer_id, g.created_at,
             json_string_array(g.topic_ids), json_string_array(g.tags), g.member_count, g.creator_name);
}

}  // namespace quorbelle::store
