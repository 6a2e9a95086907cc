#pragma once
// Moderation and deletion records carried as gossip payloads. Reports, likes and
// the two deletion signals carry the author's Ed25519 signature; checking it is
// the receiver's job, these records only hold the bytes.
#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace quorbelle::wire {

struct ContentReport {
  std::string id;
  std::string message_id;
  std::string group_id;
  Bytes reporter_peer_id;  // byte form (text form's UTF-8 bytes in history batches)
  double reporter_score = 0.0;
  std::string reason;
  std::int64_t timestamp = 0;
  Bytes signature;

  Bytes encode() const;
  void encode_to(Bytes& out) const;
  std::size_t encoded_size() const;
  static Result<ContentReport> decode(ByteView bytes);

  bool operator==(const ContentReport&) const = default;
};

struct ContentLike {
  std::string id;
  std::string message_id;
  std::string group_id;
  Bytes voter_peer_id;  // byte form (text form's UTF-8 bytes in history batches)
  double voter_score = 0.0;
  std::int64_t timestamp = 0;
  Bytes signature;

  Bytes encode() const;
  void encode_to(Bytes& out) const;
  std::size_t encoded_size() const;
  static Result<ContentLike> decode(ByteView bytes);

  bool operator==(const ContentLike&) const = default;
};

// Sent by nerve nodes only; this application decodes it and never builds one.
struct ContentTombstone {
  std::string message_id;
  std::string group_id;
  double weighted_report_sum = 0.0;
  std::int64_t hidden_at = 0;

  static Result<ContentTombstone> decode(ByteView bytes);

  bool operator==(const ContentTombstone&) const = default;
};

struct DeleteMediaSignal {
  std::string message_id;
  std::string group_id;
  std::string media_cid;
  Bytes sender_peer_id;  // byte form
  std::int64_t timestamp = 0;
  Bytes signature;

  Bytes encode() const;
  static Result<DeleteMediaSignal> decode(ByteView bytes);

  bool operator==(const DeleteMediaSignal&) const = default;
};

struct DeleteGroupSignal {
  std::string group_id;
  Bytes creator_peer_id;  // byte form
  std::int64_t timestamp = 0;
  Bytes signature;

  Bytes encode() const;
  static Result<DeleteGroupSignal> decode(ByteView bytes);

  bool operator==(const DeleteGroupSignal&) const = default;
};

}  // namespace quorbelle::wire
