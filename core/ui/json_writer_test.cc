/*
 * Checks the JSON writer in two ways: tables of inputs with their exact expected text, and
 * pseudo-random inputs whose output is parsed again and compared with the source. The string and
 * float tests go through small wrappers that return a fresh string. The remaining tests cover the
 * punctuation of nested containers and the to_json conversions of standard types.
 */
#include "core/ui/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/ui/to_json.h"

namespace quorbelle::ui {
namespace {

std::string json_quoted(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string number(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

// The name is printed when a row fails, since the inputs themselves may be unprintable.
struct StringCase {
  const char* name;
  std::string input;
  std::string expected;
};

// The row of other control characters passes an explicit length of 4, because a plain literal
// would end at its leading zero byte and test an empty string.
TEST(JsonString, EscapesExactlyTheListedCharacters) {
  const std::vector<StringCase> cases = {
      {"plain", "hola", R"("hola")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as \\u00xx lower case", std::string("\x00\x01\x0b\x1f", 4),
       R"("\u0000\u0001\u000b\u001f")"},
      {"slash copied", "a/b</script>", R"("a/b</script>")"},
      {"DEL copied", "\x7f", "\"\x7f\""},
      {"two-byte UTF-8 copied", "ñandú", "\"ñandú\""},
      {"emoji copied", "hi \xF0\x9F\x98\x80", "\"hi \xF0\x9F\x98\x80\""},
      {"U+2028 copied", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.input), c.expected) << c.name;
}

// The number of replacements is the point of each row. The overlong E0 80 AF gives three, since 80
// is not allowed after E0 and each byte fails alone, while F0 9F 98 at the end gives one, since
// all three bytes fit a sequence that was merely cut short. In the last row the quote that breaks
// the sequence must still be escaped.
TEST(JsonString, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<StringCase> cases = {
      {"lone continuation", "a\x80z", "\"a" + r + "z\""},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", "\"" + r + r + r + r + "\""},
      {"overlong two-byte slash", "\xC0\xAF", "\"" + r + r + "\""},
      {"overlong three-byte", "\xE0\x80\xAF", "\"" + r + r + r + "\""},
      {"surrogate", "\xED\xA0\x80", "\"" + r + r + r + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},
      {"truncated at end", "ok\xF0\x9F\x98", "\"ok" + r + "\""},
      {"truncated then ASCII", "\xE2\x82x", "\"" + r + "x\""},
      {"truncated then quote", "\xC3\"", "\"" + r + "\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quoted(c.input), c.expected) << c.name;
}

// Whatever bytes come in, the output parses as JSON, and for well-formed text the
// parsed string is the input itself.
TEST(JsonString, AnyBytesGiveValidJsonThatReadsBack) {
  // The fixed seed makes every run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Neighbouring pieces can combine: \xC3 followed by \x80 is a well-formed character although
  // each piece alone is broken. The zero byte needs the length constructor, as a literal would
  // yield an empty piece.
  const std::string alphabet[] = {"a",    "\"",   "\\",   "\n",   std::string(1, '\0'),
                                  "\x1f", "/",    "\x7f", "é",    "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xED\xA0\x80", "\xFF"};
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    // Zero to eleven pieces, so the empty string occurs as well.
    const int pieces = static_cast<int>(rng() % 12);
    for (int i = 0; i < pieces; ++i) input += alphabet[rng() % std::size(alphabet)];
    const std::string json = json_quoted(input);
    const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a parse error yields a discarded value, which is not a string and so
    // fails here.
    ASSERT_TRUE(parsed.is_string()) << json;
    const auto text = parsed.get<std::string>();
    EXPECT_TRUE(is_valid_utf8(text));
    // Validity is judged on the assembled input, not on the pieces. Ill-formed input cannot read
    // back unchanged because it now holds replacement characters.
    if (is_valid_utf8(input)) {
      EXPECT_EQ(text, input);
    }
  }
}

struct FloatCase {
  double value;
  const char* expected;
};

// Rows sit on both sides of each switch of notation: 9999999999999998.0 stays plain and 1e16 does
// not, 0.00001 stays plain and 0.000001 does not. Negative zero has to keep its sign.
TEST(JsonFloat, ShortestFormWithFractionAndNullForNonFinite) {
  const std::vector<FloatCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {0.125, "0.125"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "100000.0"},
      {123456789.0, "123456789.0"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53, below 1e16
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1.0e16"},
      {1.5e17, "1.5e17"},
      {1e300, "1.0e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {0.000001, "1.0e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5.0e-324"},
      {-2.5e-10, "-2.5e-10"},
      {std::nan(""), "null"},
      {-std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.expected) << c.value;
}

// Every finite double, whatever its bit pattern, comes out as a JSON number with a
// decimal point that reads back to the same bits.
TEST(JsonFloat, RandomBitPatternsRoundTrip) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 20000; ++i) {
    // Any 64-bit pattern can come up, including subnormals, NaN and the infinities, hence the
    // separate null branch.
    const double value = std::bit_cast<double>(rng());
    const std::string text = number(value);
    if (!std::isfinite(value)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(parsed.is_number_float()) << text;
    EXPECT_NE(text.find('.'), std::string::npos) << text;
    // Bits are compared instead of values because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(value))
        << text;
  }
}

// Covers the spots where a comma could go wrong: after a key, after a closed container, and after
// an empty one, where no element has set the flag.
TEST(JsonWriter, PlacesCommasAndColonsWithoutSpaces) {
  JsonWriter w;
  w.begin_object();
  w.key("a").uint_value(1);
  w.key("b").begin_array().int_value(-2).bool_value(false).null_value().end_array();
  w.key("c").begin_object().end_object();
  w.key("d").begin_array().end_array();
  w.key("e").raw_value(R"({"x":1})");
  w.key("f").float_value(2.0);
  w.key("g").string_value("t");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":[-2,false,null],"c":{},"d":[],"e":{"x":1},"f":2.0,"g":"t"})");
}

TEST(JsonWriter, IntegersAtTheirLimits) {
  // This maximum is above the signed 64-bit range, so passing through a signed type would change
  // the text.
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json(std::uint8_t{255}), "255");  // a number, never a character
  EXPECT_EQ(to_json(std::int32_t{-7}), "-7");
}

TEST(ToJson, CommandAnswerShapes) {
  EXPECT_EQ(to_json(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(to_json(std::map<std::string, int>{}), "{}");
  // The expected order is fixed because std::map iterates by key, and the quote (0x22) sorts
  // before '2' (0x32).
  EXPECT_EQ(to_json(std::map<std::string, bool>{{"k\"1", true}, {"k2", false}}),
            R"({"k\"1":true,"k2":false})");
  EXPECT_EQ(to_json(std::optional<std::string>{}), "null");
  EXPECT_EQ(to_json(std::optional<std::string>{"x"}), R"("x")");
  EXPECT_EQ(to_json(nullptr), "null");
  // A string literal is a pointer that converts to bool implicitly; the quoted text shows that it
  // was taken as a string.
  EXPECT_EQ(to_json("p2p-sync"), R"("p2p-sync")");
  EXPECT_EQ(to_json(0.5), "0.5");
  EXPECT_EQ(to_json(std::nan("")), "null");
}

}  // namespace
}  // namespace quorbelle::ui
