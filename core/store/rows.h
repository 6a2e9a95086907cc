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

// A placeholder name the join command gives an unnamed group: under 20 bytes and
// starting exactly with "grupo_" or "group_" (case counts).
bool is_stub_group_name(std::string_view name);

// Binds the ten group columns to ?1..?10 in select-list order.
Status bind_group(Statement& stmt, const wire::Group& group, const std::string& topics_json,
                  const std::string& tags_json);

}  // namespace quorbelle::store
