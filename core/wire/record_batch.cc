/*
 * Turns lists of gossip records into one byte buffer and back, each record behind its own length.
 * Encoding adds up the sizes first and then lets the records write themselves into the reserved
 * buffer; decoding walks from one length to the next and keeps what decodes. The chat message
 * encoder alone stops at a cap and tells the caller how many records it took.
 */
#include "core/wire/record_batch.h"

namespace quorbelle::wire {
namespace {

void put_u32(Bytes& out, std::size_t offset, std::uint32_t v) {
  out[offset] = static_cast<std::uint8_t>(v >> 24);
  out[offset + 1] = static_cast<std::uint8_t>(v >> 16);
  out[offset + 2] = static_cast<std::uint8_t>(v >> 8);
  out[offset + 3] = static_cast<std::uint8_t>(v);
}

// Encodes the record straight into the batch after a placeholder length, so no
// record is copied; returns the record's length.
template <class Record>
std::size_t append_entry(Bytes& out, const Record& record) {
  // An index and not a pointer, because encode_to grows the buffer and may move it.
  const std::size_t at = out.size();
  out.resize(at + 4);
  record.encode_to(out);
  const std::size_t length = out.size() - at - 4;
  put_u32(out, at, static_cast<std::uint32_t>(length));
  return length;
}

template <class Record>
Bytes encode_all(const std::vector<Record>& records) {
  std::size_t total = 0;
  for (const auto& r : records) total += 4 + r.encoded_size();
  Bytes out;
  out.reserve(total);
  for (const auto& r : records) append_entry(out, r);
  return out;
}

template <class Record>
std::vector<Record> decode_all(ByteView bytes) {
  std::vector<Record> out;
  std::size_t offset = 0;
  const std::size_t n = bytes.size();
  // offset never passes n, so the unsigned subtraction cannot wrap.
  while (n - offset >= 4) {
    const std::uint64_t length = static_cast<std::uint64_t>(bytes[offset]) << 24 |
                                 static_cast<std::uint64_t>(bytes[offset + 1]) << 16 |
                                 static_cast<std::uint64_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
    // Compared with the room left rather than added to offset, so a length near 2^32 cannot
    // overflow the sum.
    if (length > n - offset - 4) break;
    auto record = Record::decode(bytes.subspan(offset + 4, static_cast<std::size_t>(length)));
    // A record that fails is dropped, but offset still moves past it, so the entries behind it are
    // found.
    if (record) out.push_back(std::move(*record));
    offset += 4 + static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace

MessageBatch encode_message_batch(const std::vector<ChatMessage>& messages, std::size_t cap) {
  // Size first, so the batch is one allocation and nothing past the cap is encoded.
  MessageBatch batch;
  std::size_t total = 0;
  for (const auto& m : messages) {
    const std::size_t entry = 4 + m.encoded_size();
    // With a cap of 100, entries of 44 and 64 bytes stop after the first, since 108 is over.
    if (batch.count > 0 && total + entry > cap) break;
    total += entry;
    ++batch.count;
  }
  batch.bytes.reserve(total);
  for (std::size_t i = 0; i < batch.count; ++i) append_entry(batch.bytes, messages[i]);
  return batch;
}

std::vector<ChatMessage> decode_message_batch(ByteView bytes) { return decode_all<ChatMessage>(bytes); }
Bytes encode_like_batch(const std::vector<ContentLike>& likes) { return encode_all(likes); }
std::vector<ContentLike> decode_like_batch(ByteView bytes) { return decode_all<ContentLike>(bytes); }
Bytes encode_report_batch(const std::vector<ContentReport>& reports) { return encode_all(reports); }
std::vector<ContentReport> decode_report_batch(ByteView bytes) { return decode_all<ContentReport>(bytes); }
Bytes encode_group_batch(const std::vector<Group>& groups) { return encode_all(groups); }
std::vector<Group> decode_group_batch(ByteView bytes) { return decode_all<Group>(bytes); }

}  // namespace quorbelle::wire
