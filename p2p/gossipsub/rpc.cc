/*
 * Encodes and decodes the pubsub RPC as protobuf bytes, splits a large RPC into smaller ones and
 * cuts a byte stream into length-prefixed frames. Encoding makes two passes, because a nested
 * record's length is written before its content: the size functions compute the lengths, and the
 * append functions must then write exactly that many bytes, so a change to one needs the matching
 * change in the other. Decoding opens one ProtoReader per record, and a fault at any depth fails
 * the whole RPC. A receiver cycles through prepare(), commit() and next() on FrameDecoder and
 * gives each frame body to decode_rpc().
 */
#include "p2p/gossipsub/rpc.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/varint.h"
#include "core/wire/protobuf.h"

namespace p2p::gossipsub {

using quorbelle::append_varint;
using quorbelle::varint_size;
using quorbelle::wire::proto::ProtoReader;

namespace {

constexpr std::string_view kSignPrefix = "libp2p-pubsub:";

// The field number sits above three wire type bits: field 2 with wire type 2 gives 2 << 3 | 2 =
// 0x12.
constexpr std::uint64_t key(std::uint32_t field, std::uint32_t wire) {
  return (static_cast<std::uint64_t>(field) << 3) | wire;
}

// Counts tag, length and content: 5 bytes in field 1 take 1 + 1 + 5 = 7, while 300 bytes take 1 +
// 2 + 300, as a varint carries seven bits per byte.
std::size_t delimited_size(std::uint32_t field, std::size_t n) {
  return varint_size(key(field, 2)) + varint_size(n) + n;
}

// The caller must append exactly n bytes next, or a reader takes the fields that follow for part
// of this one.
void put_header(Bytes& out, std::uint32_t field, std::size_t n) {
  append_varint(out, key(field, 2));
  append_varint(out, n);
}

void put_delimited(Bytes& out, std::uint32_t field, const void* data, std::size_t n) {
  put_header(out, field, n);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

void put_bytes(Bytes& out, std::uint32_t field, const Bytes& value) {
  put_delimited(out, field, value.data(), value.size());
}

void put_text(Bytes& out, std::uint32_t field, std::string_view value) {
  put_delimited(out, field, value.data(), value.size());
}

// Has to agree with put_optional() on presence: no value takes no bytes, while an empty value
// still costs a tag and a zero length.
std::size_t optional_size(std::uint32_t field, const std::optional<Bytes>& value) {
  return value ? delimited_size(field, value->size()) : 0;
}

void put_optional(Bytes& out, std::uint32_t field, const std::optional<Bytes>& value) {
  if (value) put_bytes(out, field, *value);
}

// ---- Message

std::size_t unsigned_size(const RawMessage& m) {
  return optional_size(1, m.from) + optional_size(2, m.data) + optional_size(3, m.seqno) +
         delimited_size(4, m.topic.size());
}

// Both the wire encoding and signing_bytes() go through here, so the field order and the presence
// of each optional are part of what is signed. Changing either would make existing signatures fail
// to verify.
void append_unsigned(const RawMessage& m, Bytes& out) {
  put_optional(out, 1, m.from);
  put_optional(out, 2, m.data);
  put_optional(out, 3, m.seqno);
  put_text(out, 4, m.topic);
}

// ---- SubOpts

std::size_t subopts_size(const SubOpts& s) { return 2 + delimited_size(2, s.topic_id.size()); }

// The flag's key 0x08 and its value take one byte each, which is the fixed 2 in subopts_size();
// topic "t" adds 3, for 5 in all.
void append_subopts(const SubOpts& s, Bytes& out) {
  // Written even when false: some peers read an absent flag as "subscribe".
  append_varint(out, key(1, 0));
  out.push_back(s.subscribe ? 1 : 0);
  put_text(out, 2, s.topic_id);
}

// ---- Control

std::size_t ids_size(std::uint32_t field, const std::vector<MessageId>& ids) {
  // Each id is a field of its own, so tag and length are counted per id and an empty list adds
  // nothing.
  std::size_t n = 0;
  for (const auto& id : ids) n += delimited_size(field, id.size());
  return n;
}

std::size_t ihave_size(const ControlIHave& h) {
  return delimited_size(1, h.topic_id.size()) + ids_size(2, h.message_ids);
}
std::size_t iwant_size(const ControlIWant& w) { return ids_size(1, w.message_ids); }
std::size_t graft_size(const ControlGraft& g) { return delimited_size(1, g.topic_id.size()); }
// Topic "t" with a backoff of 60 gives 3 + 1 + 1 = 5. Presence decides, not the value, so a
// backoff of 0 is counted and written too.
std::size_t prune_size(const ControlPrune& p) {
  std::size_t n = delimited_size(1, p.topic_id.size());
  if (p.backoff) n += varint_size(key(3, 0)) + varint_size(*p.backoff);
  return n;
}

// Covers the entries with their own headers but not the header of the control record, which the
// callers add. A graft of "t" (2 + 3) and a prune of "t" with backoff 60 (2 + 5) make 12.
std::size_t control_size(const ControlMessage& c) {
  std::size_t n = 0;
  for (const auto& h : c.ihave) n += delimited_size(1, ihave_size(h));
  for (const auto& w : c.iwant) n += delimited_size(2, iwant_size(w));
  for (const auto& g : c.graft) n += delimited_size(3, graft_size(g));
  for (const auto& p : c.prune) n += delimited_size(4, prune_size(p));
  return n;
}

void append_ids(std::uint32_t field, const std::vector<MessageId>& ids, Bytes& out) {
  for (const auto& id : ids) put_text(out, field, id);
}

// Entries are grouped by kind, so order is kept within a kind but not between kinds.
void append_control(const ControlMessage& c, Bytes& out) {
  for (const auto& h : c.ihave) {
    put_header(out, 1, ihave_size(h));
    put_text(out, 1, h.topic_id);
    append_ids(2, h.message_ids, out);
  }
  for (const auto& w : c.iwant) {
    put_header(out, 2, iwant_size(w));
    append_ids(1, w.message_ids, out);
  }
  for (const auto& g : c.graft) {
    put_header(out, 3, graft_size(g));
    put_text(out, 1, g.topic_id);
  }
  for (const auto& p : c.prune) {
    put_header(out, 4, prune_size(p));
    put_text(out, 1, p.topic_id);
    if (p.backoff) {
      append_varint(out, key(3, 0));
      append_varint(out, *p.backoff);
    }
  }
}

// Reads one embedded record of a repeated field with `decode` and appends it.
template <class T, class Decode>
quorbelle::Status append_record(ProtoReader& r, const char* field, Decode decode, std::vector<T>& out) {
  ByteView v;
  r.read_view(v, field);
  // Success here does not mean that a record was added, so the caller has to test r.failed() after
  // its loop.
  if (r.failed()) return {};  // the reader keeps the fault
  auto record = decode(v);
  // Passed on unchanged, so the message names the inner record, such as SubOpts.topic_id, and not
  // the outer field.
  if (!record) return record.error();
  out.push_back(std::move(*record));
  return {};
}

// The explicit size matters: an id may contain zero bytes, which would end a C string early.
std::string as_id(ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

Result<SubOpts> decode_subopts(ByteView bytes) {
  SubOpts s;
  ProtoReader r(bytes, "SubOpts");
  while (r.next()) {
    switch (r.tag()) {
      case 1: {
        std::uint64_t v = 0;
        r.read_uint64(v, "subscribe");
        // Any nonzero varint means true. Without the field the default false stands, which is an
        // unsubscription.
        s.subscribe = v != 0;
        break;
      }
      case 2: r.read_string(s.topic_id, "topic_id"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return s;
}

// Reads a raw view because read_string() refuses text that is not UTF-8, and an id may be any
// bytes. The copy lets the id outlive the input buffer.
void read_id(ProtoReader& r, const char* field, std::vector<MessageId>& out) {
  ByteView v;
  r.read_view(v, field);
  if (!r.failed()) out.push_back(as_id(v));
}

Result<ControlIHave> decode_ihave(ByteView bytes) {
  ControlIHave h;
  ProtoReader r(bytes, "ControlIHave");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(h.topic_id, "topic_id"); break;
      case 2: read_id(r, "message_ids", h.message_ids); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return h;
}

Result<ControlIWant> decode_iwant(ByteView bytes) {
  ControlIWant w;
  ProtoReader r(bytes, "ControlIWant");
  while (r.next()) {
    if (r.tag() == 1) {
      read_id(r, "message_ids", w.message_ids);
    } else {
      r.skip();
    }
  }
  if (r.failed()) return r.error();
  return w;
}

Result<ControlGraft> decode_graft(ByteView bytes) {
  ControlGraft g;
  ProtoReader r(bytes, "ControlGraft");
  while (r.next()) {
    if (r.tag() == 1) {
      r.read_string(g.topic_id, "topic_id");
    } else {
      r.skip();
    }
  }
  if (r.failed()) return r.error();
  return g;
}

// Walks a peer entry only to find framing and wire type faults. A malformed entry therefore fails
// the whole RPC even though its values are never kept.
quorbelle::Status check_peer_info(ByteView bytes) {
  ProtoReader r(bytes, "PeerInfo");
  while (r.next()) {
    ByteView ignored;
    switch (r.tag()) {
      case 1: r.read_view(ignored, "peer_id"); break;
      case 2: r.read_view(ignored, "signed_peer_record"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return {};
}

Result<ControlPrune> decode_prune(ByteView bytes) {
  ControlPrune p;
  ProtoReader r(bytes, "ControlPrune");
  while (r.next()) {
    switch (r.tag()) {
      case 1: r.read_string(p.topic_id, "topic_id"); break;
      case 2: {
        ByteView info;
        r.read_view(info, "peers");
        // Leaves the switch only; the reader's fault is returned by the check after the loop.
        if (r.failed()) break;
        if (auto ok = check_peer_info(info); !ok) return ok.error();
        break;
      }
      case 3: {
        std::uint64_t v = 0;
        r.read_uint64(v, "backoff");
        p.backoff = v;
        break;
      }
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return p;
}

// Appends to c instead of replacing it, so decode_rpc() can call this once per control record.
// After an error c may hold the entries read before the fault, and decode_rpc() then discards the
// whole RPC.
quorbelle::Status decode_control(ByteView bytes, ControlMessage& c) {
  ProtoReader r(bytes, "ControlMessage");
  while (r.next()) {
    quorbelle::Status ok;
    switch (r.tag()) {
      case 1: ok = append_record(r, "ihave", decode_ihave, c.ihave); break;
      case 2: ok = append_record(r, "iwant", decode_iwant, c.iwant); break;
      case 3: ok = append_record(r, "graft", decode_graft, c.graft); break;
      case 4: ok = append_record(r, "prune", decode_prune, c.prune); break;
      default: r.skip();
    }
    if (!ok) return ok;
  }
  if (r.failed()) return r.error();
  return {};
}

}  // namespace

std::size_t encoded_size(const RawMessage& m) {
  return unsigned_size(m) + optional_size(5, m.signature) + optional_size(6, m.key);
}

void append_encoded(const RawMessage& m, Bytes& out) {
  out.reserve(out.size() + encoded_size(m));
  append_unsigned(m, out);
  put_optional(out, 5, m.signature);
  put_optional(out, 6, m.key);
}

// Encodes the fields anew instead of reusing received bytes, so unknown fields skipped by
// decode_message() are not part of the result.
Bytes signing_bytes(const RawMessage& m) {
  Bytes out;
  out.reserve(kSignPrefix.size() + unsigned_size(m));
  out.insert(out.end(), kSignPrefix.begin(), kSignPrefix.end());
  append_unsigned(m, out);
  return out;
}

Result<RawMessage> decode_message(ByteView bytes) {
  RawMessage m;
  ProtoReader r(bytes, "Message");
  // Sets the optional only after a good read. A field sent with length 0 becomes an empty Bytes
  // and one never sent stays nullopt, which signing_bytes() needs to rebuild the publisher's
  // bytes.
  auto read = [&r](std::optional<Bytes>& out, const char* field) {
    Bytes value;
    r.read_bytes(value, field);
    if (!r.failed()) out = std::move(value);
  };
  while (r.next()) {
    switch (r.tag()) {
      case 1: read(m.from, "from"); break;
      case 2: read(m.data, "data"); break;
      case 3: read(m.seqno, "seqno"); break;
      case 4: r.read_string(m.topic, "topic"); break;
      case 5: read(m.signature, "signature"); break;
      case 6: read(m.key, "key"); break;
      default: r.skip();
    }
  }
  if (r.failed()) return r.error();
  return m;
}

// Subtracting the body leaves tag and length: 26 - 24 = 2 for a 24-byte message, and 3 once the
// body reaches 128 bytes and its length needs a second byte.
std::size_t publish_entry_size(const RawMessage& message) {
  return delimited_size(2, encoded_size(message)) - encoded_size(message);
}

std::size_t encoded_size(const Rpc& rpc) {
  std::size_t n = 0;
  for (const auto& s : rpc.subscriptions) n += delimited_size(1, subopts_size(s));
  for (const auto& m : rpc.publish) n += delimited_size(2, encoded_size(*m));
  // append_encoded() tests the same condition; if the two differed, the frame length would no
  // longer match the bytes written.
  if (!rpc.control.empty()) n += delimited_size(3, control_size(rpc.control));
  return n;
}

void append_encoded(const Rpc& rpc, Bytes& out) {
  out.reserve(out.size() + encoded_size(rpc));
  for (const auto& s : rpc.subscriptions) {
    put_header(out, 1, subopts_size(s));
    append_subopts(s, out);
  }
  for (const auto& m : rpc.publish) {
    put_header(out, 2, encoded_size(*m));
    // Repeats the fields of append_encoded(RawMessage) without its extra size pass. Both must
    // match encoded_size(RawMessage), which the header above already announced.
    append_unsigned(*m, out);
    put_optional(out, 5, m->signature);
    put_optional(out, 6, m->key);
  }
  if (!rpc.control.empty()) {
    put_header(out, 3, control_size(rpc.control));
    append_control(rpc.control, out);
  }
}

Bytes encode(const Rpc& rpc) {
  Bytes out;
  append_encoded(rpc, out);
  return out;
}

Result<Rpc> decode_rpc(ByteView bytes) {
  Rpc rpc;
  ProtoReader r(bytes, "RPC");
  auto shared_message = [](ByteView v) -> Result<std::shared_ptr<const RawMessage>> {
    auto m = decode_message(v);
    if (!m) return m.error();
    return std::make_shared<const RawMessage>(std::move(*m));
  };
  while (r.next()) {
    quorbelle::Status ok;
    switch (r.tag()) {
      case 1: ok = append_record(r, "subscriptions", decode_subopts, rpc.subscriptions); break;
      case 2: ok = append_record(r, "publish", shared_message, rpc.publish); break;
      case 3: {
        ByteView v;
        r.read_view(v, "control");
        // A repeated optional record merges, as proto2 readers do.
        if (!r.failed()) ok = decode_control(v, rpc.control);
        break;
      }
      default: r.skip();
    }
    if (!ok) return ok.error();
  }
  if (r.failed()) return r.error();
  return rpc;
}

// Fills one RPC at a time, taking subscriptions, then messages, then control entries, and starts
// another when the next entry does not fit. An RPC that already fits, even an empty one, comes
// back as the only element.
std::vector<Rpc> split_rpc(Rpc rpc, std::size_t max_size) {
  std::vector<Rpc> out;
  if (encoded_size(rpc) <= max_size) {
    out.push_back(std::move(rpc));
    return out;
  }
  // The control record's own tag and length: at most 1 + 5 bytes for any size
  // that fits a frame; counted once per RPC that carries control entries.
  constexpr std::size_t kControlOverhead = 6;
  Rpc current;
  std::size_t size = 0;
  bool has_control = false;
  // Books the size of an entry and may replace current, so it has to run before that entry is
  // pushed.
  auto fit = [&](std::size_t entry, bool control) {
    std::size_t extra = entry + (control && !has_control ? kControlOverhead : 0);
    // With a limit of 1024, 927 bytes held and an entry of 309, the sum 1236 closes the current
    // RPC. The size > 0 test puts an oversized entry into an empty RPC instead of emitting that
    // empty one first.
    if (size > 0 && size + extra > max_size) {
      out.push_back(std::move(current));
      current = Rpc{};
      size = 0;
      has_control = false;
      // The new RPC has no control record yet, so a control entry pays the overhead again.
      extra = entry + (control ? kControlOverhead : 0);
    }
    size += extra;
    has_control = has_control || control;
  };
  for (auto& s : rpc.subscriptions) {
    fit(delimited_size(1, subopts_size(s)), false);
    current.subscriptions.push_back(std::move(s));
  }
  for (auto& m : rpc.publish) {
    fit(delimited_size(2, encoded_size(*m)), false);
    current.publish.push_back(std::move(m));
  }
  for (auto& h : rpc.control.ihave) {
    fit(delimited_size(1, ihave_size(h)), true);
    current.control.ihave.push_back(std::move(h));
  }
  for (auto& w : rpc.control.iwant) {
    fit(delimited_size(2, iwant_size(w)), true);
    current.control.iwant.push_back(std::move(w));
  }
  for (auto& g : rpc.control.graft) {
    fit(delimited_size(3, graft_size(g)), true);
    current.control.graft.push_back(std::move(g));
  }
  for (auto& p : rpc.control.prune) {
    fit(delimited_size(4, prune_size(p)), true);
    current.control.prune.push_back(std::move(p));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Ends the life of views returned by next(), since the buffer may be freed, shifted or reallocated
// here. The caller may commit at most the size of the returned span, because commit() just
// advances end_.
std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min) {
  const std::size_t held = end_ - begin_;
  if (held == 0 && buffer_.size() > kInitialRoom) {
    // Drained after a long frame: its room goes.
    Bytes().swap(buffer_);
    begin_ = end_ = 0;
  }
  if (held > 0) {
    // The rest of a frame under way, up to as much again as has arrived of it.
    std::size_t want = held;
    auto length = quorbelle::read_varint(ByteView(buffer_.data() + begin_, held), quorbelle::VarintStyle::kMultiformat);
    if (length && length->value <= max_frame_) {
      const std::size_t total = length->length + static_cast<std::size_t>(length->value);
      // With 3000 bytes held of a frame of 10000 in total, this asks for 3000 more; with 9000 held
      // it asks for 1000, which min may then raise. While the prefix itself is incomplete, want
      // stays at held.
      want = total > held ? std::min(held, total - held) : 0;
    }
    min = std::max(min, want);
  }
  // Shifts the held bytes to the front only when the room behind them is too short, which avoids a
  // copy on most small reads and often the resize below.
  if (begin_ > 0 && buffer_.size() - end_ < min) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < min) buffer_.resize(end_ + min);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

Result<std::optional<ByteView>> FrameDecoder::next() {
  const ByteView have(buffer_.data() + begin_, end_ - begin_);
  auto length = quorbelle::read_varint(have, quorbelle::VarintStyle::kMultiformat);
  if (!length) {
    // A prefix cut off midway only means that more bytes are needed; begin_ has not moved, so the
    // next call parses it again from its start.
    if (length.error().code() == quorbelle::ErrorCode::kUnexpectedEof) return std::optional<ByteView>{};
    return quorbelle::invalid_data("gossipsub frame: " + length.error().message());
  }
  // Comes before the wait for the body, so an excessive length is refused as soon as its prefix is
  // complete. A length equal to the limit passes.
  if (length->value > max_frame_) {
    return quorbelle::invalid_data("gossipsub frame of " + std::to_string(length->value) +
                                   " bytes is above the limit of " + std::to_string(max_frame_));
  }
  const auto body = static_cast<std::size_t>(length->value);
  // The prefix was read out of have, so this subtraction cannot wrap.
  if (have.size() - length->length < body) return std::optional<ByteView>{};
  const ByteView frame = have.subspan(length->length, body);
  begin_ += length->length + body;
  // Resets only the offsets; the bytes stay in buffer_, so the view returned below remains valid.
  if (begin_ == end_) begin_ = end_ = 0;
  // A frame of length 0 gives an empty view inside a set optional, so callers must test the
  // optional and not the size.
  return std::optional<ByteView>{frame};
}

void append_frame(const Rpc& rpc, Bytes& out) {
  const std::size_t n = encoded_size(rpc);
  out.reserve(out.size() + varint_size(n) + n);
  append_varint(out, n);
  append_encoded(rpc, out);
}

}  // namespace p2p::gossipsub
