/*
 * Derives a group's id by hashing its name, creator and a time, and builds the topic and key
 * strings from that id. Group::create scales created_at to nanoseconds for the hash, and
 * creator_is_proven repeats the sum on a record and compares the result with its id. Both go
 * through id_nanos and group_id_for, so a change to the scale, the order of hashed parts or the
 * hex form would stop existing ids from matching.
 */
#include "core/wire/group.h"

#include <limits>

#include "core/base/encoding.h"
#include "core/base/sha256.h"
#include "core/runtime/wall_clock.h"

namespace quorbelle::wire {

// The prefix takes 6 bytes, so at most 13 may follow it: 19 bytes in all pass, 20 do not.
bool is_placeholder_name(std::string_view name) {
  return name.size() < 20 && (name.starts_with("grupo_") || name.starts_with("group_"));
}

std::string group_id_for(std::string_view name, ByteView creator_peer_id, std::int64_t unix_nanos) {
  Sha256 digest;
  digest.update(as_bytes(name));
  digest.update(creator_peer_id);
  std::uint8_t le[8];
  const auto bits = static_cast<std::uint64_t>(unix_nanos);
  // Written byte by byte, the result does not depend on the host's byte order: 258 gives 02 01 and
  // six zero bytes.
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

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The id's time input for a creation time: 0 where the nanoseconds do not fit.
std::int64_t id_nanos(std::int64_t created_at) {
  // The largest second that fits is 9223372036; one more would overflow the signed product below.
  if (created_at < 0 || created_at > std::numeric_limits<std::int64_t>::max() / kNanosPerSecond) return 0;
  return created_at * kNanosPerSecond;
}

}  // namespace

bool creator_is_proven(const Group& group) {
  // A zero from id_nanos stands for a time that does not fit. Without this test, all such times
  // would hash alike and could not be told apart by the id.
  if (group.creator_peer_id.empty() || group.created_at <= 0 || id_nanos(group.created_at) == 0) return false;
  return group_id_for(group.name, group.creator_peer_id, id_nanos(group.created_at)) == group.id;
}

Group Group::create(std::string name, std::string description, std::vector<std::string> tags,
                    ByteView creator_peer_id, std::string creator_name) {
  return create(std::move(name), std::move(description), std::move(tags), creator_peer_id, std::move(creator_name),
                runtime::unix_seconds());
}

Group Group::create(std::string name, std::string description, std::vector<std::string> tags,
                    ByteView creator_peer_id, std::string creator_name, std::int64_t created_at) {
  Group g;
  g.created_at = created_at;
  // Hashes name before it is moved from below, and uses the same created_at the record carries, or
  // creator_is_proven would fail on it.
  g.id = group_id_for(name, creator_peer_id, id_nanos(created_at));
  g.topic_ids.push_back(group_topic(g.id));
  g.name = std::move(name);
  g.description = std::move(description);
  g.creator_peer_id.assign(creator_peer_id.begin(), creator_peer_id.end());
  g.tags = std::move(tags);
  g.member_count = 1;
  g.creator_name = std::move(creator_name);
  return g;
}

}  // namespace quorbelle::wire
