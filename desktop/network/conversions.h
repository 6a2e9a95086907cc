#pragma once
// Conversions the swarm event handler and the media-sending command apply while
// they turn stored or received records into page records, log texts and stored
// media. Each is one rule over its input; missing inputs give nothing (or absent),
// never an error.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"
#include "core/media/image_decode.h"
#include "core/wire/group.h"
#include "core/wire/lethe_peer.h"
#include "desktop/network/connection_strategies.h"
#include "desktop/network/peer_classification.h"

namespace quorbelle::network {

// "HH:MM" of a Unix time in the machine's local time zone; nothing for a time no
// calendar date can hold.
std::optional<std::string> format_time_hhmm(std::int64_t unix_seconds);

// The peer id's text, or the parse error unchanged.
Result<std::string> peer_id_result_text(const Result<PeerId>& parsed);

// Absent without a stored value; else whether stored and given are the same bytes.
Answer stored_text_equals(const std::optional<Bytes>& stored, ByteView given);

// Absent when the registry could not be had at once (null); else whether it holds
// `peer`.
Answer is_registered_lethe_peer(const std::vector<wire::LethePeer>* registry, const PeerId& peer);

std::optional<std::string> group_name_of(const std::optional<wire::Group>& group);
std::optional<std::pair<std::string, std::string>> group_name_and_description(const std::optional<wire::Group>& group);
std::unordered_set<std::string> group_id_set(const std::vector<wire::Group>& groups);

// Width and height of a decoded image; nothing for a failed decode.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const Result<media::Image>& decoded);

// The inline thumbnail (within 400 x 400, JPEG quality 55) of a video's stored
// thumbnail; nothing without one or when it does not decode.
std::optional<Bytes> make_inline_thumbnail(const std::optional<Bytes>& stored_thumbnail);

// The path's file name when it is valid UTF-8.
std::optional<std::string> file_name_text(const std::filesystem::path& path);

// A failed save as "Error guardando: <its message>".
template <class T>
Result<T> save_error_text(Result<T> saved) {
  if (saved) return saved;
  return Error(saved.error().code(), "Error guardando: " + saved.error().message());
}

// "conn=<id>:<label>" per connection, in table order.
std::vector<std::string> format_conn_entries(const PeerConnectionLabels& connections);
// Those entries joined with ","; nothing for a peer without an entry.
std::optional<std::string> available_conns_text(const PeerConnectionLabels* connections);
// The text, or "<none>".
std::string text_or_none_marker(const std::optional<std::string>& text);

}  // namespace quorbelle::network
