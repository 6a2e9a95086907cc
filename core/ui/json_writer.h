#pragma once
// The compact JSON writer behind every record the page receives. It exists because
// the page's records have byte-exact rules that nlohmann's dump does not follow:
// nlohmann throws on text that is not UTF-8 and writes exponents as "1e+16".
//
// Rules of the output:
// - strings: '"' and '\\' are escaped; 0x08, 0x09, 0x0A, 0x0C, 0x0D become \b \t \n
//   \f \r; every other byte below 0x20 becomes \u00xx (lower-case hex); everything
//   else, '/' and non-ASCII included, is copied. Bytes that are not well-formed
//   UTF-8 are written as U+FFFD, one per maximal ill-formed part, so the output is
//   always valid JSON even when a peer sent broken text.
// - floats: the shortest digits that read back as the same double, always with a
//   fractional part (1.0, not 1); plain notation for magnitudes from 1e-5 up to
//   below 1e16, otherwise a mantissa and exponent (1.0e16, 1.5e-7, 5.0e-324); NaN
//   and the infinities are null.
// - no spaces or line breaks anywhere.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbelle::ui {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);
// Appends `value` as a JSON number, or null when it is not finite.
void append_json_float(std::string& out, double value);

// Builds one JSON text front to back. The caller keeps the nesting right; the writer
// only places the commas and colons. Values are written with typed calls (no
// overloads, so a string literal can never turn into a bool).
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the current object.
  JsonWriter& key(std::string_view name);

  JsonWriter& string_value(std::string_view text);
  JsonWriter& uint_value(std::uint64_t value);
  JsonWriter& int_value(std::int64_t value);
  JsonWriter& float_value(double value);
  JsonWriter& bool_value(bool value);
  JsonWriter& null_value();
  // An already written JSON value, copied as it is (for example an earlier to_json).
  JsonWriter& raw_value(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace quorbelle::ui
