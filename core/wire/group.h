#pragma once
// A group's network record, the gossip topic names and the DHT keys built from a
// group id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

struct Group {
  std::string id;  // 64 lower-case hex characters
  std::string name;
  std::string description;
  std::string avatar_cid;
  Bytes creator_peer_id;  // byte form
  std::int64_t created_at = 0;
  std::vector<std::string> topic_ids;
  std::vector<std::string> tags;
  std::uint32_t member_count = 0;
  std::string creator_name;

  // A new group made by the local node: an id that proves its creator (see
  // creator_is_proven), its own topic as the only topic, one member, no avatar.
  // Reads the clock for created_at unless given; cannot fail.
  static Group create(std::string name, std::string description, std::vector<std::string> tags,
                      ByteView creator_peer_id, std::string creator_name);
  static Group create(std::string name, std::string description, std::vector<std::string> tags,
                      ByteView creator_peer_id, std::string creator_name, std::int64_t created_at);

  Bytes encode() const;
  void encode_to(Bytes& out) const;
  std::size_t encoded_size() const;
  static Result<Group> decode(ByteView bytes);

  bool operator==(const Group&) const = default;
};

// Whether the name is one a node gives a group locally until it learns the real
// one ("grupo_" and the id's first characters): under 20 bytes and beginning
// exactly (case counts) with "grupo_" or "group_". A longer name so begun was
// chosen by someone and is a name.
bool is_placeholder_name(std::string_view name);

// "qrbl3/group/<id>", the id taken as it is.
std::string group_topic(std::string_view group_id);
// "qrbl3/directory".
std::string directory_topic();
// "grp:<id>": the DHT record holding the encoded Group.
std::string group_record_key(std::string_view group_id);
// "grp-member:<id>": the DHT provider key members announce.
std::string group_member_key(std::string_view group_id);

// Lower-case hex SHA-256 of the name's bytes, the creator's peer id bytes and the
// current time in nanoseconds (8 bytes little-endian; 0 if it does not fit).
std::string group_id_for(std::string_view name, ByteView creator_peer_id);
// The same with the clock reading given, for tests and callers that hold one.
std::string group_id_for(std::string_view name, ByteView creator_peer_id, std::int64_t unix_nanos);

// Whoever names the creator may delete the group, and any peer can publish a
// record of any group. A group made by this version hashes its created_at (in
// whole seconds, as nanoseconds) into its id, so the record's name, creator and
// creation time can be checked against the id itself: true when they hash to
// it. False for every group made by older versions (their ids hash a clock
// reading no record carries) as for every forged claim: such a creator is not
// proven, only first seen.
bool creator_is_proven(const Group& group);

}  // namespace quorbelle::wire
