/*
 * Turns the JSON body of a nerve's HTTP answer into ChatMessage values, or pulls a single name out
 * of it. parse_nerve_messages checks the outer shape and hands each array element to message_from,
 * which fills the fields through the typed member readers. Only bad syntax or a wrong outer shape
 * fails a call; a bad member falls back to empty or zero, so one odd element does not cost the
 * rest of the list.
 */
#include "core/wire/nerve_messages.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"

namespace quorbelle::wire {
namespace {

using Json = nlohmann::json;

std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A non-negative integer as JSON gives it (nlohmann keeps positive integers
// unsigned); anything else is absent.
std::optional<std::uint64_t> unsigned_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Zero stands for missing, wrong type and out of range alike, so a caller cannot tell them apart.
// 9223372036854775808 is one above the int64 maximum and gives 0 instead of wrapping to a
// negative; 1.5 is no integer and gives 0 too.
std::int64_t signed_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

ChatMessage message_from(const Json& el) {
  ChatMessage m;
  if (!el.is_object()) return m;
  m.id = text_member(el, "id");
  m.group_id = text_member(el, "group_id");
  const std::string peer = text_member(el, "sender_peer_id");
  // A peer id that is empty, of odd length or not hex leaves sender_peer_id empty; the rest of the
  // message is still read.
  if (!peer.empty() && peer.size() % 2 == 0) {
    if (auto bytes = from_hex(peer)) m.sender_peer_id = std::move(*bytes);
  }
  m.sender_name = text_member(el, "sender_name");
  m.timestamp = signed_member(el, "timestamp");
  m.text = text_member(el, "text");
  m.media_cid = text_member(el, "media_cid");
  m.media_type = text_member(el, "media_type");
  m.media_filename = text_member(el, "media_filename");
  m.media_size = unsigned_member(el, "media_size").value_or(0);
  m.media_width = static_cast<std::uint32_t>(unsigned_member(el, "media_width").value_or(0));
  m.media_height = static_cast<std::uint32_t>(unsigned_member(el, "media_height").value_or(0));
  m.thumb_cid = text_member(el, "thumb_cid");
  const std::string thumb = text_member(el, "thumb_data_b64");
  if (!thumb.empty()) {
    if (auto bytes = base64_decode(thumb)) m.thumb_data = std::move(*bytes);
  }
  m.hls_manifest = text_member(el, "hls_manifest");
  m.hls_init_cid = text_member(el, "hls_init_cid");
  const std::string seg_text = text_member(el, "hls_segment_cids");
  // A view into seg_text, which must outlive the loop. Empty pieces are dropped, so "a,,b" gives
  // "a" and "b"; without a comma, substr takes the whole rest and the loop ends.
  std::string_view segments = seg_text;
  while (!segments.empty()) {
    const std::size_t comma = segments.find(',');
    const std::string_view piece = segments.substr(0, comma);
    if (!piece.empty()) m.hls_segment_cids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    segments.remove_prefix(comma + 1);
  }
  m.reshare_of_msg_id = text_member(el, "reshare_of_msg_id");
  return m;
}

}  // namespace

Result<std::vector<ChatMessage>> parse_nerve_messages(ByteView body) {
  Json root;
  try {
    root = Json::parse(body.begin(), body.end());
  } catch (const Json::exception& e) {
    return invalid_data(std::string("JSON parse error: ") + e.what());
  }
  if (!root.is_object()) return invalid_data("No messages array found");
  auto it = root.find("messages");
  if (it == root.end() || !it->is_array()) return invalid_data("No messages array found");
  std::vector<ChatMessage> out;
  out.reserve(it->size());
  // An element that is not an object still adds a default message, so positions in the result
  // match those in the array.
  for (const auto& el : *it) out.push_back(message_from(el));
  return out;
}

std::optional<std::string> json_name_field(ByteView body) {
  // The last argument turns exceptions off: malformed text yields a discarded value, which is not
  // an object, so the next check covers syntax errors as well.
  Json root = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!root.is_object()) return std::nullopt;
  auto it = root.find("name");
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quorbelle::wire
