/*
 * Splits a byte view into tag-length-value elements and builds such elements for output. `next()`
 * does the parsing and checking; `expect()` and `next_if()` add a tag test on top of it. The views
 * in an Element point into the caller's buffer, so that buffer must outlive them.
 */
#include "p2p/quic/der.h"

#include <string>

namespace p2p::quic::der {

using quorbelle::invalid_data;

Result<Element> Reader::next() {
  if (rest_.size() < 2) return invalid_data("DER: truncated element");
  std::uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return invalid_data("DER: multi-byte tags are not supported");
  std::size_t length = rest_[1];
  std::size_t header = 2;
  if (length & 0x80) {
    std::size_t count = length & 0x7f;
    if (count == 0) return invalid_data("DER: indefinite length");
    if (count > 4) return invalid_data("DER: length too long");
    if (rest_.size() < 2 + count) return invalid_data("DER: truncated length");
    // Big-endian: the bytes 82 01 00 have a count of 2 and give length 256 with a header of 4.
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
    // Minimal form only: a long form must be needed and have no leading zero byte.
    if (length < 0x80 || rest_[2] == 0) return invalid_data("DER: length not minimal");
    header += count;
  }
  // `header` cannot exceed the input size here, so the subtraction does not wrap.
  if (rest_.size() - header < length) return invalid_data("DER: element longer than its input");
  Element element{tag, rest_.subspan(header, length), rest_.first(header + length)};
  rest_ = rest_.subspan(header + length);
  return element;
}

// When the tag is wrong the element has already been consumed.
Result<Element> Reader::expect(std::uint8_t tag, const char* what) {
  auto element = next();
  if (!element) return invalid_data(std::string(what) + ": " + element.error().message());
  if (element->tag != tag) return invalid_data(std::string(what) + ": unexpected DER tag");
  return element;
}

std::optional<Element> Reader::next_if(std::uint8_t tag) {
  if (rest_.empty() || rest_[0] != tag) return std::nullopt;
  // Parsing a copy leaves `rest_` unmoved when the tag matches but the element is malformed.
  Reader probe(rest_);
  auto element = probe.next();
  if (!element) return std::nullopt;
  rest_ = probe.rest_;
  return *element;
}

void write(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t digits[8];
    std::size_t count = 0;
    // Digits are collected lowest first and written in reverse: 256 becomes 82 01 00.
    for (std::size_t v = n; v != 0; v >>= 8) digits[count++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(digits[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

}  // namespace p2p::quic::der
