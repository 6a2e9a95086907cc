#include "core/wire/group.h"

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::wire {

bool is_placeholder_name(std::string_view name) {
  return name.size() < 20 && (name.starts_with("grupo_") || name.starts_with("group_"));
}

std::string group_id_for(std::string_view name, ByteView creator_peer_id, std::int64_t unix_nanos) {
  Sha256 digest;
  digest.update(as_bytes(name));
  digest.update(creator_peer_id);
  std::uint8_t le[8];
  const auto bits = static_cast<std::uint64_t>(unix_nanos);
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  digest.update(ByteView(le, 8));
  const Sha256Digest out = digest.finish();
  return to_hex(ByteView(out.data(), out.size()));
}

std::string group_id_for(std::string_view name, ByteView creator_peer_id) {
  return group_id_for(name, creator_peer_id, runtime::unix_nanos());
}

std::string group_topic(std::string_view group_id) {
  std::string out = "qrbl3/group/";
  out.append(group_id);
  return out;
}

std::string directory_topic() { return "qrbl3/directory"; }

std::string group_record_key(std::string_view group_id) {
  std::string out = "grp:";
  out.append(group_id);
  return out;
}

std::string group_member_key(std::string_view group_id) {
  std::string out = "grp-member:";
  out.append(group_id);
  return out;
}

Group Group::create(std::string name, std::string description, std::vector<std::string> tags,
                    ByteView creator_peer_id, std::string creator_name) {
  Group g;
  g.id = group_id_for(name, creator_peer_id);
  g.topic_ids.push_back(group_topic(g.id));
  g.created_at = runtime::unix_seconds();
  g.name = std::move(name);
  g.description = std::move(description);
  g.creator_peer_id.assign(creator_peer_id.begin(), creator_peer_id.end());
  g.tags = std::move(tags);
  g.member_count = 1;
  g.creator_name = std::move(creator_name);
  return g;
}

}  // namespace quorbelle::wire
