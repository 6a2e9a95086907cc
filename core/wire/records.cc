// Field lists and decoders of the gossip records. Each visit_fields names the
// fields in ascending tag order; the decoders accept any order.
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "core/wire/moderation.h"
#include "core/wire/network_stats.h"
#include "core/wire/protobuf.h"
#include "core/wire/user_identity.h"

namespace quorbelle::wire {

using proto::ProtoReader;

// append_record runs this list twice, once to count and once to write into the room counted. Both
// passes must report the same fields and values, or the writer would run past the space or leave
// part of it unfilled.
template <class Sink>
void visit_fields(const GossipEnvelope& r, Sink& s) {
  // The sink widens the value to 64 bits with its sign, so a negative type takes ten bytes after
  // the key. The type is a plain integer on the wire, and decode accepts values that have no name.
  s.int32(1, r.envelope_type);
  s.bytes(2, r.payload);
  s.bytes(3, r.sender_peer_id);
  s.int64(4, r.timestamp);
}

Bytes GossipEnvelope::encode() const { return proto::encode_record(*this); }

// Starts from a default record and overwrites fields as they arrive, so an absent field keeps its
// default and of a repeated single field the last one wins. Order on the wire does not matter.
Result<GossipEnvelope> GossipEnvelope::decode(ByteView bytes) {
  GossipEnvelope m;
  ProtoReader r(bytes, "GossipEnvelope");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_int32(m.envelope_type, "envelope_type"); break;
      case 2: r.read_bytes(m.payload, "payload"); break;
      case 3: r.read_bytes(m.sender_peer_id, "sender_peer_id"); break;
      case 4: r.read_int64(m.timestamp, "timestamp"); break;
      // A field with an unknown tag is dropped, so encoding the decoded record again does not
      // bring it back.
      default: r.skip();
    }
  }
  // next() returns false at the end of the input and after a fault alike; only this check tells
  // them apart. Without it a damaged record would come back half filled as a success.
  if (r.failed()) return r.error();
  return m;
}

// Tags up to 15 have a one-byte key and those from 16 on take two: tag 16 with a length-delimited
// value is 16 << 3 | 2 = 130, written as 82 01. The tag is what a peer reads, so changing a number
// here changes the format, and the switch in decode must change with it.
template <class Sink>
void visit_fields(const ChatMessage& r, Sink& s) {
  s.string(1, r.id);
  s.string(2, r.group_id);
  s.bytes(3, r.sender_peer_id);
  s.string(4, r.sender_name);
  s.int64(5, r.timestamp);
  s.string(6, r.text);
  s.string(7, r.reply_to_id);
  s.string(8, r.media_cid);
  s.string(9, r.media_type);
  s.string(10, r.media_filename);
  // A full 64-bit size, unlike the width and height below, which are 32-bit fields.
  s.uint64(11, r.media_size);
  s.uint32(12, r.media_width);
  s.uint32(13, r.media_height);
  s.string(14, r.thumb_cid);
  s.bytes(15, r.thumb_data);
  s.string(16, r.hls_manifest);
  s.string(17, r.hls_init_cid);
  // Each list entry is written as a field of its own under the same tag. Empty entries are written
  // too, since leaving them out would shift the segments behind them.
  s.strings(18, r.hls_segment_cids);
  s.string(19, r.reshare_of_msg_id);
}

Bytes ChatMessage::encode() const { return proto::encode_record(*this); }
// Appends behind whatever out already holds. Batches depend on this, as they put the length
// placeholder there first.
void ChatMessage::encode_to(Bytes& out) const { proto::append_record(*this, out); }
// Counts with the same field list that encode_to writes from, so the two agree as long as the
// record is not changed in between. Each call walks the fields again; nothing is cached.
std::size_t ChatMessage::encoded_size() const { return proto::record_size(*this); }

Result<ChatMessage> ChatMessage::decode(ByteView bytes) {
  ChatMessage m;
  ProtoReader r(bytes, "ChatMessage");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.id, "id"); break;
      case 2: r.read_string(m.group_id, "group_id"); break;
      // Byte fields take any content, while the string fields must be valid UTF-8. One bad string
      // fails the whole message, not just its field.
      case 3: r.read_bytes(m.sender_peer_id, "sender_peer_id"); break;
      case 4: r.read_string(m.sender_name, "sender_name"); break;
      case 5: r.read_int64(m.timestamp, "timestamp"); break;
      case 6: r.read_string(m.text, "text"); break;
      case 7: r.read_string(m.reply_to_id, "reply_to_id"); break;
      case 8: r.read_string(m.media_cid, "media_cid"); break;
      case 9: r.read_string(m.media_type, "media_type"); break;
      case 10: r.read_string(m.media_filename, "media_filename"); break;
      case 11: r.read_uint64(m.media_size, "media_size"); break;
      // A varint wider than 32 bits is no fault here: the low 32 bits are kept, so 2^32 + 3 reads
      // as 3.
      case 12: r.read_uint32(m.media_width, "media_width"); break;
      case 13: r.read_uint32(m.media_height, "media_height"); break;
      case 14: r.read_string(m.thumb_cid, "thumb_cid"); break;
      case 15: r.read_bytes(m.thumb_data, "thumb_data"); break;
      case 16: r.read_string(m.hls_manifest, "hls_manifest"); break;
      case 17: r.read_string(m.hls_init_cid, "hls_init_cid"); break;
      // Adds one entry per occurrence, in order of arrival, even when other fields stand between
      // them. With read_string only the last segment would remain.
      case 18: r.append_string(m.hls_segment_cids, "hls_segment_cids"); break;
      case 19: r.read_string(m.reshare_of_msg_id, "reshare_of_msg_id"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// An empty or zero field is left out, so a reader cannot tell a member count of 0 from one that
// was never set.
template <class Sink>
void visit_fields(const Group& r, Sink& s) {
  s.string(1, r.id);
  s.string(2, r.name);
  s.string(3, r.description);
  s.string(4, r.avatar_cid);
  s.bytes(5, r.creator_peer_id);
  s.int64(6, r.created_at);
  // The two lists share a wire form and differ only by tag: an entry under 7 is a topic, one under
  // 8 a tag.
  s.strings(7, r.topic_ids);
  s.strings(8, r.tags);
  s.uint32(9, r.member_count);
  s.string(10, r.creator_name);
}

Bytes Group::encode() const { return proto::encode_record(*this); }
// Used by the group batch, which learns the record's length from how far the buffer has grown.
void Group::encode_to(Bytes& out) const { proto::append_record(*this, out); }
std::size_t Group::encoded_size() const { return proto::record_size(*this); }

Result<Group> Group::decode(ByteView bytes) {
  Group m;
  ProtoReader r(bytes, "Group");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.id, "id"); break;
      case 2: r.read_string(m.name, "name"); break;
      case 3: r.read_string(m.description, "description"); break;
      case 4: r.read_string(m.avatar_cid, "avatar_cid"); break;
      case 5: r.read_bytes(m.creator_peer_id, "creator_peer_id"); break;
      case 6: r.read_int64(m.created_at, "created_at"); break;
      // Both list fields must append. Their entries may arrive interleaved and still end up in the
      // right list, each in its own order.
      case 7: r.append_string(m.topic_ids, "topic_ids"); break;
      case 8: r.append_string(m.tags, "tags"); break;
      case 9: r.read_uint32(m.member_count, "member_count"); break;
      case 10: r.read_string(m.creator_name, "creator_name"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// The tags follow this record's own layout: 6 is the reason here but the timestamp in ContentLike.
// A like with a nonzero timestamp therefore fails to decode as a report, because tag 6 holds a
// varint where a string is expected.
template <class Sink>
void visit_fields(const ContentReport& r, Sink& s) {
  s.string(1, r.id);
  s.string(2, r.message_id);
  s.string(3, r.group_id);
  s.bytes(4, r.reporter_peer_id);
  // Takes nine bytes when written, the key 0x29 (5 << 3 | 1) and the eight bytes of the double,
  // lowest first. Both zeros are left out, so the sign of -0.0 is lost on the way.
  s.float64(5, r.reporter_score);
  s.string(6, r.reason);
  s.int64(7, r.timestamp);
  s.bytes(8, r.signature);
}

Bytes ContentReport::encode() const { return proto::encode_record(*this); }
void ContentReport::encode_to(Bytes& out) const { proto::append_record(*this, out); }
std::size_t ContentReport::encoded_size() const { return proto::record_size(*this); }

// Checks the form of the record only. The signature is copied out as bytes and is not compared
// with the other fields here.
Result<ContentReport> ContentReport::decode(ByteView bytes) {
  ContentReport m;
  ProtoReader r(bytes, "ContentReport");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.id, "id"); break;
      case 2: r.read_string(m.message_id, "message_id"); break;
      case 3: r.read_string(m.group_id, "group_id"); break;
      case 4: r.read_bytes(m.reporter_peer_id, "reporter_peer_id"); break;
      // Accepts only the 64-bit wire type; a whole number sent as a varint is a fault and is not
      // converted.
      case 5: r.read_double(m.reporter_score, "reporter_score"); break;
      case 6: r.read_string(m.reason, "reason"); break;
      case 7: r.read_int64(m.timestamp, "timestamp"); break;
      case 8: r.read_bytes(m.signature, "signature"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// Matches ContentReport up to tag 5, then has no reason, so the timestamp and the signature each
// sit one tag lower.
template <class Sink>
void visit_fields(const ContentLike& r, Sink& s) {
  s.string(1, r.id);
  s.string(2, r.message_id);
  s.string(3, r.group_id);
  s.bytes(4, r.voter_peer_id);
  s.float64(5, r.voter_score);
  s.int64(6, r.timestamp);
  s.bytes(7, r.signature);
}

Bytes ContentLike::encode() const { return proto::encode_record(*this); }
// Like batches call this once per entry, so the record goes into the shared buffer without a
// temporary of its own.
void ContentLike::encode_to(Bytes& out) const { proto::append_record(*this, out); }
std::size_t ContentLike::encoded_size() const { return proto::record_size(*this); }

Result<ContentLike> ContentLike::decode(ByteView bytes) {
  ContentLike m;
  ProtoReader r(bytes, "ContentLike");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.id, "id"); break;
      case 2: r.read_string(m.message_id, "message_id"); break;
      case 3: r.read_string(m.group_id, "group_id"); break;
      case 4: r.read_bytes(m.voter_peer_id, "voter_peer_id"); break;
      case 5: r.read_double(m.voter_score, "voter_score"); break;
      // Negative times are accepted as they come; no range is checked.
      case 6: r.read_int64(m.timestamp, "timestamp"); break;
      case 7: r.read_bytes(m.signature, "signature"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// Tombstones are only read here, so there is no field list to keep in step with this switch. A
// sender that leaves out zero values is understood, as the sum and the time then keep their
// defaults.
Result<ContentTombstone> ContentTombstone::decode(ByteView bytes) {
  ContentTombstone m;
  ProtoReader r(bytes, "ContentTombstone");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.message_id, "message_id"); break;
      case 2: r.read_string(m.group_id, "group_id"); break;
      case 3: r.read_double(m.weighted_report_sum, "weighted_report_sum"); break;
      case 4: r.read_int64(m.hidden_at, "hidden_at"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// All fields but the timestamp are length-delimited, so swapping two string tags by mistake would
// still decode without a fault and put the values in the wrong members.
template <class Sink>
void visit_fields(const DeleteMediaSignal& r, Sink& s) {
  s.string(1, r.message_id);
  s.string(2, r.group_id);
  s.string(3, r.media_cid);
  s.bytes(4, r.sender_peer_id);
  s.int64(5, r.timestamp);
  s.bytes(6, r.signature);
}

Bytes DeleteMediaSignal::encode() const { return proto::encode_record(*this); }

// An empty input is a valid record with every field at its default, so success does not mean that
// the ids are filled in.
Result<DeleteMediaSignal> DeleteMediaSignal::decode(ByteView bytes) {
  DeleteMediaSignal m;
  ProtoReader r(bytes, "DeleteMediaSignal");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.message_id, "message_id"); break;
      case 2: r.read_string(m.group_id, "group_id"); break;
      case 3: r.read_string(m.media_cid, "media_cid"); break;
      case 4: r.read_bytes(m.sender_peer_id, "sender_peer_id"); break;
      case 5: r.read_int64(m.timestamp, "timestamp"); break;
      case 6: r.read_bytes(m.signature, "signature"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// The group id and the creator have tags 1 and 2 here, while DeleteMediaSignal uses tag 2 for the
// group id; the numbers cannot be carried over between the signals.
template <class Sink>
void visit_fields(const DeleteGroupSignal& r, Sink& s) {
  s.string(1, r.group_id);
  s.bytes(2, r.creator_peer_id);
  s.int64(3, r.timestamp);
  s.bytes(4, r.signature);
}

Bytes DeleteGroupSignal::encode() const { return proto::encode_record(*this); }

Result<DeleteGroupSignal> DeleteGroupSignal::decode(ByteView bytes) {
  DeleteGroupSignal m;
  ProtoReader r(bytes, "DeleteGroupSignal");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(m.group_id, "group_id"); break;
      // Must stay read_bytes: a peer id need not be UTF-8, and read_string would refuse such a
      // signal.
      case 2: r.read_bytes(m.creator_peer_id, "creator_peer_id"); break;
      case 3: r.read_int64(m.timestamp, "timestamp"); break;
      case 4: r.read_bytes(m.signature, "signature"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// Both id lists grow by one entry per occurrence, and the counters are overwritten. The names
// passed along appear only in error texts, such as "NetworkStats.nerve_id: ...", and play no part
// in matching fields.
Result<NetworkStats> NetworkStats::decode(ByteView bytes) {
  NetworkStats m;
  ProtoReader r(bytes, "NetworkStats");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_uint64(m.total_groups, "total_groups"); break;
      case 2: r.read_uint64(m.total_messages, "total_messages"); break;
      case 3: r.read_int64(m.timestamp, "timestamp"); break;
      case 4: r.read_string(m.nerve_id, "nerve_id"); break;
      case 5: r.append_string(m.group_ids, "group_ids"); break;
      case 6: r.read_uint64(m.storage_bytes, "storage_bytes"); break;
      case 7: r.read_uint64(m.media_count, "media_count"); break;
      // Reads the low 32 bits only, unlike the 64-bit counters above.
      case 8: r.read_uint32(m.schema_version, "schema_version"); break;
      case 9: r.append_string(m.client_peer_ids, "client_peer_ids"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// A field at its default costs no bytes, so an identity with only a peer id and a creation time
// holds just those two fields.
template <class Sink>
void visit_fields(const UserIdentity& r, Sink& s) {
  s.bytes(1, r.peer_id);
  s.string(2, r.display_name);
  s.string(3, r.avatar_cid);
  s.int64(4, r.created_at);
  s.bytes(5, r.signature);
}

Bytes UserIdentity::encode() const { return proto::encode_record(*this); }

Result<UserIdentity> UserIdentity::decode(ByteView bytes) {
  UserIdentity m;
  ProtoReader r(bytes, "UserIdentity");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_bytes(m.peer_id, "peer_id"); break;
      case 2: r.read_string(m.display_name, "display_name"); break;
      case 3: r.read_string(m.avatar_cid, "avatar_cid"); break;
      case 4: r.read_int64(m.created_at, "created_at"); break;
      case 5: r.read_bytes(m.signature, "signature"); break;
      default: r.skip();
    }
  }
  // Any fault discards the whole identity, including fields that were read before it.
  if (r.failed()) return r.error();
  return m;
}

}  // namespace quorbelle::wire
