#pragma once
// DNS messages as the unicast resolver and mDNS exchange them: a header, the
// questions and three record sections. Names are held fully qualified, with the
// trailing dot ("_dnsaddr.example.com."), and compared byte for byte.
//
// Reading follows compression pointers (bounded, so a loop of pointers fails);
// writing never compresses, which keeps every packet we send byte for byte
// predictable. Counts and lengths from the wire are checked against the packet's
// own size before anything is reserved.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace p2p::dns {

using quorbelle::Bytes;
using quorbelle::ByteView;
using quorbelle::Result;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;
// mDNS: the class's top bit asks caches to flush (answers) or a unicast reply (questions).
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kFlagRecursionDesired = 0x0100;

// Largest packet read or written (the UDP payload bound of mDNS and of EDNS-less
// unicast answers alike is far below it).
inline constexpr std::size_t kMaxPacket = 9000;

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool operator==(const Question&) const = default;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  // The record data as it stands in the packet; for PTR and CNAME records the
  // target name is also in `target` (compression resolved).
  Bytes data;
  std::string target;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  std::uint8_t rcode() const { return static_cast<std::uint8_t>(flags & 0x000F); }
};

// kInvalidData with a short text for anything that is not a well-formed message.
Result<Message> parse_message(ByteView packet);
// kInvalidArgument for a name that cannot be written as labels (a label over 63
// bytes, an empty label, a name over 255 bytes).
Result<Bytes> encode_message(const Message& message);

// "_qrbl3._udp.local." as length-prefixed labels ending with the zero byte.
Result<Bytes> encode_name(std::string_view name);
// TXT data as character-strings (each at most 255 bytes), and back.
Result<Bytes> encode_txt(const std::vector<std::string>& strings);
Result<std::vector<std::string>> parse_txt(ByteView data);

// A PTR record whose data is `target`.
Result<Record> ptr_record(std::string name, std::uint16_t klass, std::uint32_t ttl, std::string target);

}  // namespace p2p::dns
