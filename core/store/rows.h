#pragma once
// Row mappings shared by the store's query files. Each reads the columns of its
// select list by position and applies the storage-class rules of the table:
// required columns fail the row on a NULL or another class, the later-added
// message columns are read leniently.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/store/sqlite.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"

namespace quorbelle::store {

// "SELECT id, group_id, sender_peer_id, ... reshare_of_msg_id" (19 columns).
extern const std::string_view kMessageColumns;
// "SELECT id, name, description, ... creator_name" (10 columns).
extern const std::string_view kGroupColumns;

Result<wire::ChatMessage> message_from_row(const Statement& row);
Result<wire::Group> group_from_row(const Statement& row);

// Compact JSON array of strings; "[]" for none.
std::string json_string_array(const std::vector<std::string>& items);
// Any text that is not a JSON array of strings gives the empty list.
std::vector<std::string> parse_json_string_array(std::string_view text);

// hls_segment_cids in its column form: entries joined with ",".
std::string join_segment_cids(const std::vector<std::string>& cids);
// The empty text gives no entries; otherwise every piece between commas, empty ones too.
std::vector<std::string> split_segment_cids(std::string_view text);

// Files each non-empty piece of a message's segment list in hls_segments, and
// drops what the table held for the message.
Status add_hls_segments(Connection& conn, std::string_view group_id, std::string_view message_id,
                        const std::vector<std::string>& segment_cids);
Status drop_hls_segments(Connection& conn, std::string_view group_id, std::string_view message_id);

// Removes a stored message with what goes with it (its segments, what pages said
// of it, its share of its group's figures), inside the caller's transaction.
Status erase_message_row(Connection& conn, std::string_view group_id, std::string_view message_id,
                         std::int64_t media_size);

// " (id, name, ..., creator_name) VALUES (?1, ..., ?10)": the ten group columns
// as the inserts of both group tables name them.
extern const std::string_view kGroupInsertColumns;
// Runs `sql`, an insert naming kGroupInsertColumns, for the group: lists as JSON
// arrays, the creator as bytes.
Status write_group_row(Connection& conn, std::string_view sql, const wire::Group& group);

}  // namespace quorbelle::store
