/*
 * Turns optional, nullable or Result inputs into texts, sets and three-way answers, keeping
 * nothing between calls. A missing input is tested first and comes back as nullopt or
 * Answer::kAbsent, so a caller can tell it from an empty or negative result; a peer id's parse
 * error is passed on instead. The connection texts build on each other: available_conns_text joins
 * the entries of format_conn_entries, and text_or_none_marker can stand in for a missing text.
 */
#include "desktop/network/conversions.h"

#include <fmt/format.h>

#include "core/base/encoding.h"
#include "core/media/thumbnails.h"

namespace quorbelle::network {

std::optional<std::string> format_time_hhmm(std::int64_t unix_seconds) {
  // time_t is 64-bit here; localtime_r refuses a year it cannot represent.
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // Seconds are dropped, not rounded: 13:07:59 gives "13:07".
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

Result<std::string> peer_id_result_text(const Result<PeerId>& parsed) {
  if (!parsed) return parsed.error();
  return parsed->to_base58();
}

Answer stored_text_equals(const std::optional<Bytes>& stored, ByteView given) {
  if (!stored) return Answer::kAbsent;
  // The four-iterator form compares lengths too, so {1,2} against {1,2,3} is kNo and nothing is
  // read past the shorter one.
  return std::equal(stored->begin(), stored->end(), given.begin(), given.end()) ? Answer::kYes : Answer::kNo;
}

Answer is_registered_lethe_peer(const std::vector<wire::LethePeer>* registry, const PeerId& peer) {
  // Null is not the same as an empty registry, which gives kNo.
  if (!registry) return Answer::kAbsent;
  for (const auto& entry : *registry) {
    if (entry.peer_id == peer) return Answer::kYes;
  }
  return Answer::kNo;
}

std::optional<std::string> group_name_of(const std::optional<wire::Group>& group) {
  if (!group) return std::nullopt;
  return group->name;
}

std::optional<std::pair<std::string, std::string>> group_name_and_description(const std::optional<wire::Group>& group) {
  if (!group) return std::nullopt;
  return std::make_pair(group->name, group->description);
}

std::unordered_set<std::string> group_id_set(const std::vector<wire::Group>& groups) {
  std::unordered_set<std::string> ids;
  for (const auto& group : groups) ids.insert(group.id);
  return ids;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions(const Result<media::Image>& decoded) {
  if (!decoded) return std::nullopt;
  return std::make_pair(decoded->width, decoded->height);
}

std::optional<Bytes> make_inline_thumbnail(const std::optional<Bytes>& stored_thumbnail) {
  if (!stored_thumbnail) return std::nullopt;
  return media::make_image_thumbnail(*stored_thumbnail, media::kInlineThumbnail.box, media::kInlineThumbnail.quality);
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // A POSIX file name may hold any bytes, so the check comes before the name is used as text.
  if (!is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::vector<std::string> format_conn_entries(const PeerConnectionLabels& connections) {
  std::vector<std::string> out;
  for (const auto& [id, record] : connections) out.push_back(fmt::format("conn={}:{}", id, record.label));
  return out;
}

std::optional<std::string> available_conns_text(const PeerConnectionLabels* connections) {
  if (!connections) return std::nullopt;
  // An empty table gives "", not nullopt. The temporary vector lives until the end of this
  // expression, which fmt::join needs because it only refers to it.
  return fmt::format("{}", fmt::join(format_conn_entries(*connections), ","));
}

std::string text_or_none_marker(const std::optional<std::string>& text) { return text ? *text : "<none>"; }

}  // namespace quorbelle::network
