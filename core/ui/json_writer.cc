/*
 * Turns text, numbers and nested containers into compact JSON appended to a string. The two append
 * functions do the byte-level work, one checking UTF-8 while it escapes, the other laying out
 * decimal digits by hand. JsonWriter calls them and adds punctuation, which rests on one flag,
 * need_comma_, that each call leaves ready for the next.
 */
#include "core/ui/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quorbelle::ui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHexDigits[] = "0123456789abcdef";

// Allowed range of the second byte after a lead byte; the later continuation bytes
// are always 0x80..0xBF. These ranges are what rule out overlong forms, surrogates
// and code points above U+10FFFF.
struct LeadInfo {
  int length;  // 0: the byte cannot start a sequence
  unsigned char second_low;
  unsigned char second_high;
};

// 0xC0 and 0xC1 fall through to length 0 because they could only start overlong two-byte forms,
// and 0xF5 and above because they would pass U+10FFFF. Stray continuation bytes 0x80..0xBF end
// there too.
LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void append_ascii_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    default: break;
  }
  if (c < 0x20) {
    out += "\\u00";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0F];
    return;
  }
  out += static_cast<char>(c);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain characters go out as one run.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    const LeadInfo lead = lead_info(p[i]);
    if (lead.length == 1) {
      append_ascii_escaped(out, p[i]);
      ++i;
      continue;
    }
    if (lead.length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a sequence cut short is one
    // replacement character, and the byte that broke it starts afresh.
    std::size_t len = 1;
    // For E2 82 'x', len reaches 2 and 'x' is out of range, so one U+FFFD covers both bytes and
    // 'x' is read next. For ED A0 80, A0 is above the 0x9F limit, so len stays 1 and the two
    // leftover bytes each become a U+FFFD of their own, three in total.
    while (len < static_cast<std::size_t>(lead.length) && i + len < n) {
      const unsigned char c = p[i + len];
      const unsigned char low = len == 1 ? lead.second_low : 0x80;
      const unsigned char high = len == 1 ? lead.second_high : 0xBF;
      if (c < low || c > high) break;
      ++len;
    }
    if (len == static_cast<std::size_t>(lead.length)) {
      out.append(text.substr(i, len));
    } else {
      out += kReplacement;
    }
    // len starts at 1, so even a lead byte with nothing valid after it moves the loop forward.
    i += len;
  }
  out += '"';
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+33", "0e+00".
  char buf[64];
  // The longest result, such as "-1.7976931348623157e+308", has 24 characters, so the buffer
  // cannot run out and res.ec needs no check.
  const auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi takes the sign and leading zeros as to_chars writes them: "+33" gives 33 and "-07" gives
  // -7.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  if (negative) out += '-';
  // The value is digits with the point after the first one, times ten to the exponent; the
  // branches below only move that point.
  if (exponent >= -5 && exponent < 16) {
    const int int_digits = exponent + 1;  // digits before the decimal point
    // No digits are left for the fraction: 1e15 has digits "1" and int_digits 16, so 15 zeros and
    // ".0" follow.
    if (int_digits >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(int_digits - n), '0');
      out += ".0";
    } else if (int_digits > 0) {
      // The point falls inside the digits: 123.25 has digits "12325" and int_digits 3, giving
      // "123.25".
      out.append(digits, 0, static_cast<std::size_t>(int_digits));
      out += '.';
      out.append(digits, static_cast<std::size_t>(int_digits));
    } else {
      out += "0.";
      // For 0.000123 the exponent is -4 and int_digits is -3, so three zeros go between "0." and
      // "123".
      out.append(static_cast<std::size_t>(-int_digits), '0');
      out += digits;
    }
    return;
  }
  // The mantissa keeps a fractional part too, so a float never reads as an integer.
  out += digits[0];
  out += '.';
  if (n > 1) {
    out.append(digits, 1);
  } else {
    out += '0';
  }
  out += 'e';
  out += std::to_string(exponent);
}

// Must run before a value's text, once per value. It leaves the flag set so that the next sibling
// gets a comma.
void JsonWriter::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

// The closed object is itself a finished element of whatever encloses it, so the flag is set again
// whether or not the object had members.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

// Clearing the flag after the colon keeps before_value() from putting a comma between a key and
// its value.
JsonWriter& JsonWriter::key(std::string_view name) {
  if (need_comma_) out_ += ',';
  append_json_string(out_, name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string_value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::uint_value(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::int_value(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::float_value(double value) {
  before_value();
  append_json_float(out_, value);
  return *this;
}

JsonWriter& JsonWriter::bool_value(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null_value() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is not checked, so a malformed or empty argument breaks the surrounding JSON.
JsonWriter& JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

}  // namespace quorbelle::ui
