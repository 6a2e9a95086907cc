#pragma once
// A strict reader for the few DER structures the libp2p TLS handshake needs: the
// outer shape of an X.509 certificate (to find the signed part, the signature and
// the subject key) and the SignedKey of the libp2p extension. Only definite,
// minimal lengths of at most four bytes and single-byte tags are accepted, so one
// value has one encoding and no input makes the reader look past its buffer.
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace p2p::quic::der {

using quorbelle::ByteView;
using quorbelle::Bytes;
using quorbelle::Result;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;
// [0] EXPLICIT, constructed (the certificate's version).
inline constexpr std::uint8_t kContext0 = 0xa0;

struct Element {
  std::uint8_t tag = 0;
  ByteView content;  // the value
  ByteView whole;    // tag, length and value
};

class Reader {
 public:
  explicit Reader(ByteView input) : rest_(input) {}
  bool empty() const { return rest_.empty(); }
  // The next element, whatever its tag.
  Result<Element> next();
  // The next element, which must carry `tag`.
  Result<Element> expect(std::uint8_t tag, const char* what);
  // The next element if it carries `tag`; nullopt (nothing consumed) otherwise.
  std::optional<Element> next_if(std::uint8_t tag);

 private:
  ByteView rest_;
};

// Appends tag, minimal length and `content`.
void write(Bytes& out, std::uint8_t tag, ByteView content);

}  // namespace p2p::quic::der
