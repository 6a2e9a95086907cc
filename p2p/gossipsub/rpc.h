#pragma once
// The pubsub RPC as gossipsub v1.0/v1.1 peers exchange it (proto2):
//
//   message RPC { repeated SubOpts subscriptions = 1; repeated Message publish = 2;
//                 optional ControlMessage control = 3; }
//   message SubOpts { optional bool subscribe = 1; optional string topic_id = 2; }
//   message Message { optional bytes from = 1; optional bytes data = 2; optional bytes seqno = 3;
//                     required string topic = 4; optional bytes signature = 5; optional bytes key = 6; }
//   message ControlMessage { repeated ControlIHave ihave = 1; repeated ControlIWant iwant = 2;
//                            repeated ControlGraft graft = 3; repeated ControlPrune prune = 4; }
//   message ControlIHave { optional string topic_id = 1; repeated bytes message_ids = 2; }
//   message ControlIWant { repeated bytes message_ids = 1; }
//   message ControlGraft { optional string topic_id = 1; }
//   message ControlPrune { optional string topic_id = 1; repeated PeerInfo peers = 2;
//                          optional uint64 backoff = 3; }
//
// On a stream every RPC is one frame: an unsigned varint length, then the RPC.
//
// Presence matters in Message: the signature covers the fields exactly as the
// publisher wrote them, so an empty `data` that was sent is not the same as none.
// Unknown fields (later control kinds such as IDONTWANT) are skipped. Peer-exchange
// entries of a PRUNE are checked and dropped: this node never takes part in peer
// exchange.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace p2p::gossipsub {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;

// A message id as it travels in IHAVE/IWANT (any bytes; ours are 64 lower-case hex
// characters).
using MessageId = std::string;

struct RawMessage {
  std::optional<Bytes> from;
  std::optional<Bytes> data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
  bool operator==(const RawMessage&) const = default;
};

struct SubOpts {
  bool subscribe = false;
  std::string topic_id;
  bool operator==(const SubOpts&) const = default;
};

struct ControlIHave {
  std::string topic_id;
  std::vector<MessageId> message_ids;
  bool operator==(const ControlIHave&) const = default;
};

struct ControlIWant {
  std::vector<MessageId> message_ids;
  bool operator==(const ControlIWant&) const = default;
};

struct ControlGraft {
  std::string topic_id;
  bool operator==(const ControlGraft&) const = default;
};

struct ControlPrune {
  std::string topic_id;
  std::optional<std::uint64_t> backoff;  // seconds; gossipsub v1.1 only
  bool operator==(const ControlPrune&) const = default;
};

struct ControlMessage {
  std::vector<ControlIHave> ihave;
  std::vector<ControlIWant> iwant;
  std::vector<ControlGraft> graft;
  std::vector<ControlPrune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  bool operator==(const ControlMessage&) const = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  // Shared: one received or published message goes out to many peers unchanged.
  std::vector<std::shared_ptr<const RawMessage>> publish;
  ControlMessage control;  // written only when it holds an entry
  bool empty() const { return subscriptions.empty() && publish.empty() && control.empty(); }
};

// ---- Message
std::size_t encoded_size(const RawMessage& message);
void append_encoded(const RawMessage& message, Bytes& out);
// The bytes a publisher signs: "libp2p-pubsub:" and the message without its
// signature and key.
Bytes signing_bytes(const RawMessage& message);
// Fails with kInvalidData ("failed to decode Protobuf message: Message.<field>: ...").
Result<RawMessage> decode_message(ByteView bytes);

// ---- RPC
std::size_t encoded_size(const Rpc& rpc);
void append_encoded(const Rpc& rpc, Bytes& out);
Bytes encode(const Rpc& rpc);
Result<Rpc> decode_rpc(ByteView bytes);

// Bytes an RPC adds around each of its published messages (tag and length).
std::size_t publish_entry_size(const RawMessage& message);

// Cuts `rpc` into RPCs of at most `max_size` encoded bytes each, keeping the order
// of each kind of entry. An entry that is larger on its own (a message the size
// check let through) travels alone.
std::vector<Rpc> split_rpc(Rpc rpc, std::size_t max_size);

// ---- frames: <unsigned varint length><RPC>
void append_frame(const Rpc& rpc, Bytes& out);

// Cuts the bytes of a stream into frames. Room grows only with the bytes that
// have arrived, so a length prefix alone costs nothing; a length above the limit
// is refused before its body is read. A stream waits for its next frame with a
// small buffer: one every peer connection holds while idle.
//
//   auto room = decoder.prepare();  n = read_some(room);  decoder.commit(n);
//   while ((frame = decoder.next()) && *frame) handle(**frame);
class FrameDecoder {
 public:
  // Room offered while nothing (or little) has arrived; and what a drained
  // buffer keeps.
  static constexpr std::size_t kInitialRoom = 1024;

  explicit FrameDecoder(std::size_t max_frame) : max_frame_(max_frame) {}

  // Room for more bytes at the end of what has arrived: at least `min`, and as
  // much as has arrived of a frame still incomplete (so a long frame takes a few
  // doubling reads), never more than its declared length needs.
  std::span<std::uint8_t> prepare(std::size_t min = kInitialRoom);
  void commit(std::size_t n) { end_ += n; }
  // The body of the next whole frame (valid until the next prepare()), nothing
  // when more bytes are needed, or kInvalidData for a bad or too large length.
  Result<std::optional<ByteView>> next();
  // Bytes of room held now (for tests).
  std::size_t capacity() const { return buffer_.size(); }
  // Whether no byte of a frame is held; release() then gives the room back.
  bool empty() const { return begin_ == end_; }
  void release() {
    if (empty()) {
      Bytes().swap(buffer_);
      begin_ = end_ = 0;
    }
  }

 private:
  std::size_t max_frame_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace p2p::gossipsub
