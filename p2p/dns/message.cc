/*
 * Reads and writes DNS packets. parse_message walks a packet once with a Reader: the header
 * counts, then the questions, then three record sections that share read_records. encode_message
 * writes the same layout, with names in full and no pointers. Names in memory end with a dot when
 * they come from a packet, and encode_name takes them with or without it. Errors are returned as
 * results, and a failure anywhere gives up the whole message.
 */
#include "p2p/dns/message.h"

#include <utility>

namespace p2p::dns {

namespace {

using quorbelle::invalid_argument;
using quorbelle::invalid_data;

// Counted as on the wire: length bytes and the closing zero included.
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kMaxLabel = 63;
// More pointer hops than a name of 255 bytes could ever need.
constexpr int kMaxPointerHops = 128;
constexpr std::size_t kHeader = 12;
// The smallest question and record, for checking counts against what is left.
constexpr std::size_t kMinQuestion = 5;
// An empty name takes 1 byte, type and class 2 each, the time to live 4 and the data length 2,
// which makes 11. A question has only the first three, so 5.
constexpr std::size_t kMinRecord = 11;

// A cursor over the packet. offset_ never passes the end, since each read checks the bytes left
// before moving it; that keeps the subtraction in left() from wrapping.
class Reader {
 public:
  explicit Reader(ByteView packet) : packet_(packet) {}
  std::size_t offset() const { return offset_; }
  std::size_t left() const { return packet_.size() - offset_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return invalid_data("dns packet truncated");
    // Numbers are big-endian: bytes 01 02 give 0x0102.
    std::uint16_t v = static_cast<std::uint16_t>(packet_[offset_] << 8 | packet_[offset_ + 1]);
    offset_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    auto hi = u16();
    if (!hi) return hi.error();
    auto lo = u16();
    if (!lo) return lo.error();
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  Result<Bytes> bytes(std::size_t n) {
    if (left() < n) return invalid_data("dns record data truncated");
    Bytes out(packet_.begin() + static_cast<std::ptrdiff_t>(offset_),
              packet_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
    offset_ += n;
    return out;
  }
  // A name at the current offset; pointers are followed in `packet_`.
  Result<std::string> name() {
    auto read = name_at(offset_);
    if (!read) return read.error();
    // Moves past the name's bytes at this place, not to where a pointer led, so the next field is
    // read from the right spot.
    offset_ = read->second;
    return std::move(read->first);
  }
  // The name at `at` and the offset just past its bytes where it started.
  Result<std::pair<std::string, std::size_t>> name_at(std::size_t at) const {
    std::string out;
    std::size_t pos = at;
    std::size_t end = 0;  // past the first pointer, once one is followed
    std::size_t wire = 0;
    for (int hops = 0;;) {
      if (pos >= packet_.size()) return invalid_data("dns name truncated");
      std::uint8_t len = packet_[pos];
      // Two top bits set mark a pointer, and the other 14 bits are an offset from the packet's
      // start. C0 0C points to 12, the first byte after the header.
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= packet_.size()) return invalid_data("dns name truncated");
        if (++hops > kMaxPointerHops) return invalid_data("dns name pointer loop");
        std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | packet_[pos + 1];
        // Only the first pointer sets the end, as the name's own bytes stop there. Zero can mean
        // "not set" because a real end is at least 1.
        if (end == 0) end = pos + 2;
        // Pointers go backwards; one that does not could loop without end.
        if (target >= pos) return invalid_data("dns name pointer forward");
        pos = target;
        continue;
      }
      // With this refused, len is at most 63 below.
      if ((len & 0xC0) != 0) return invalid_data("dns label type unknown");
      if (len == 0) {
        if (end == 0) end = pos + 1;
        if (out.empty()) out.push_back('.');
        return std::make_pair(std::move(out), end);
      }
      if (pos + 1 + len > packet_.size()) return invalid_data("dns label truncated");
      wire += len + 1u;
      // The 1 stands for the closing zero. Labels reached through pointers count too, so a short
      // packet cannot unfold into a name over the limit.
      if (wire + 1 > kMaxName) return invalid_data("dns name too long");
      out.append(reinterpret_cast<const char*>(packet_.data() + pos + 1), len);
      // Each label gets a dot after it, so a full name ends in one: "node.test.". The root is a
      // lone dot.
      out.push_back('.');
      pos += 1u + len;
    }
  }

 private:
  ByteView packet_;
  std::size_t offset_ = 0;
};

Result<std::vector<Record>> read_records(Reader& in, std::uint16_t count, ByteView packet) {
  // Checked before reserve, so a count the packet cannot hold costs no memory: 65535 records would
  // need at least 720885 bytes.
  if (static_cast<std::size_t>(count) * kMinRecord > in.left()) return invalid_data("dns record count too large");
  std::vector<Record> out;
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    Record r;
    auto name = in.name();
    if (!name) return name.error();
    r.name = std::move(*name);
    auto type = in.u16();
    if (!type) return type.error();
    auto klass = in.u16();
    if (!klass) return klass.error();
    auto ttl = in.u32();
    if (!ttl) return ttl.error();
    auto length = in.u16();
    if (!length) return length.error();
    std::size_t data_at = in.offset();
    auto data = in.bytes(*length);
    if (!data) return data.error();
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    r.data = std::move(*data);
    if (r.type == kTypePtr || r.type == kTypeCname) {
      // Read from the whole packet and not from the copied data, since a pointer in the name
      // counts from the packet's start. For the same reason use `target` for the name; the bytes
      // in `data` may hold such a pointer.
      auto target = Reader(packet).name_at(data_at);
      if (!target) return target.error();
      // The name must end exactly where the record's data does, neither short of it nor running
      // into the next record.
      if (target->second != data_at + *length) return invalid_data("dns name does not fill its record");
      r.target = std::move(target->first);
    }
    out.push_back(std::move(r));
  }
  return out;
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
  put_u16(out, static_cast<std::uint16_t>(v));
}

Result<void> put_records(Bytes& out, const std::vector<Record>& records) {
  for (const auto& r : records) {
    auto name = encode_name(r.name);
    if (!name) return name.error();
    // Must come before the cast to 16 bits below, which would cut a larger size and put the reader
    // out of step.
    if (r.data.size() > 0xFFFF) return invalid_argument("dns record data too long");
    out.insert(out.end(), name->begin(), name->end());
    put_u16(out, r.type);
    put_u16(out, r.klass);
    put_u32(out, r.ttl);
    put_u16(out, static_cast<std::uint16_t>(r.data.size()));
    // Only `data` is written; `target` is not looked at.
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return {};
}

}  // namespace

// "node.test" becomes 04 node 04 test 00. A final dot changes nothing, because the loop ends once
// start reaches the size; an empty label elsewhere, as in "a..b", is refused.
Result<Bytes> encode_name(std::string_view name) {
  Bytes out;
  if (name == "." || name.empty()) {
    out.push_back(0);
    return out;
  }
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::size_t len = dot - start;
    if (len == 0) return invalid_argument("dns name has an empty label");
    if (len > kMaxLabel) return invalid_argument("dns label too long");
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > kMaxName) return invalid_argument("dns name too long");
  return out;
}

Result<Bytes> encode_txt(const std::vector<std::string>& strings) {
  Bytes out;
  for (const auto& s : strings) {
    if (s.size() > 255) return invalid_argument("dns txt string too long");
    // One length byte goes before each string, hence the limit of 255.
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  if (out.size() > 0xFFFF) return invalid_argument("dns txt data too long");
  return out;
}

// The reverse of encode_txt. Empty data gives an empty list, and a zero length byte gives an empty
// string and still moves on by one, so the loop ends.
Result<std::vector<std::string>> parse_txt(ByteView data) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t len = data[pos];
    if (pos + 1 + len > data.size()) return invalid_data("dns txt string truncated");
    out.emplace_back(reinterpret_cast<const char*>(data.data() + pos + 1), len);
    pos += 1 + len;
  }
  return out;
}

Result<Record> ptr_record(std::string name, std::uint16_t klass, std::uint32_t ttl, std::string target) {
  auto data = encode_name(target);
  if (!data) return data.error();
  // The target is moved only after it was encoded above. `name` is not checked here but when the
  // record is written.
  return Record{std::move(name), kTypePtr, klass, ttl, std::move(*data), std::move(target)};
}

Result<Message> parse_message(ByteView packet) {
  if (packet.size() > kMaxPacket) return invalid_data("dns packet too large");
  if (packet.size() < kHeader) return invalid_data("dns packet truncated");
  Reader in(packet);
  Message m;
  // The six reads of the header are dereferenced unchecked: the size check above guarantees their
  // 12 bytes.
  m.id = *in.u16();
  m.flags = *in.u16();
  std::uint16_t counts[4];
  for (auto& c : counts) c = *in.u16();
  if (static_cast<std::size_t>(counts[0]) * kMinQuestion > in.left()) return invalid_data("dns question count too large");
  m.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    auto name = in.name();
    if (!name) return name.error();
    auto type = in.u16();
    if (!type) return type.error();
    auto klass = in.u16();
    if (!klass) return klass.error();
    m.questions.push_back(Question{std::move(*name), *type, *klass});
  }
  // The sections must be read in this order, as each begins where the reader stopped in the one
  // before. Bytes left after the last are ignored.
  auto answers = read_records(in, counts[1], packet);
  if (!answers) return answers.error();
  m.answers = std::move(*answers);
  auto authorities = read_records(in, counts[2], packet);
  if (!authorities) return authorities.error();
  m.authorities = std::move(*authorities);
  auto additionals = read_records(in, counts[3], packet);
  if (!additionals) return additionals.error();
  m.additionals = std::move(*additionals);
  return m;
}

Result<Bytes> encode_message(const Message& m) {
  // The header has 16 bits for each count, so a longer section could not be announced.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return invalid_argument("dns section too long");
  }
  Bytes out;
  put_u16(out, m.id);
  put_u16(out, m.flags);
  put_u16(out, static_cast<std::uint16_t>(m.questions.size()));
  put_u16(out, static_cast<std::uint16_t>(m.answers.size()));
  put_u16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put_u16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    auto name = encode_name(q.name);
    if (!name) return name.error();
    out.insert(out.end(), name->begin(), name->end());
    put_u16(out, q.type);
    put_u16(out, q.klass);
  }
  // Same order as the counts in the header, which is how the reader tells the sections apart.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    auto put = put_records(out, *section);
    if (!put) return put.error();
  }
  return out;
}

}  // namespace p2p::dns
