#pragma once
// The gossip envelope and the chat message: every gossip publish is one encoded
// GossipEnvelope whose payload is one encoded record of the kind it names.
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

// Values of GossipEnvelope::envelope_type. The gaps (1, 3 to 6) are unassigned;
// receivers ignore envelopes of a type they do not know.
enum class EnvelopeType : std::int32_t {
  kChat = 0,
  kDeleteMessage = 2,
  kGroupMeta = 7,
  kGroupAnnounce = 8,
  kNetworkStats = 9,
  kContentReport = 10,
  kContentLike = 11,
  kContentTombstone = 12,
  kDeleteGroup = 13,
};

struct GossipEnvelope {
  std::int32_t envelope_type = 0;
  Bytes payload;
  Bytes sender_peer_id;  // byte form
  std::int64_t timestamp = 0;

  Bytes encode() const;
  static Result<GossipEnvelope> decode(ByteView bytes);

  bool operator==(const GossipEnvelope&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string group_id;
  Bytes sender_peer_id;  // byte form
  std::string sender_name;
  std::int64_t timestamp = 0;
  std::string text;
  std::string reply_to_id;
  std::string media_cid;
  std::string media_type;
  std::string media_filename;
  std::uint64_t media_size = 0;
  std::uint32_t media_width = 0;
  std::uint32_t media_height = 0;
  std::string thumb_cid;
  Bytes thumb_data;
  std::string hls_manifest;
  std::string hls_init_cid;
  std::vector<std::string> hls_segment_cids;
  std::string reshare_of_msg_id;

  Bytes encode() const;
  // Appends the encoding to `out` (record batches build many in one buffer).
  void encode_to(Bytes& out) const;
  std::size_t encoded_size() const;
  static Result<ChatMessage> decode(ByteView bytes);

  bool operator==(const ChatMessage&) const = default;
};

}  // namespace quorbelle::wire
