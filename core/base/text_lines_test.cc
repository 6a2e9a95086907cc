#include "core/base/text_lines.h"

#include <gtest/gtest.h>

namespace quorbelle {
namespace {

using Strings = std::vector<std::string>;

TEST(TextLinesTest, LinesAndTrimmedLines) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> lines = {
      {"a\r\n\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {"a\rb\n", {"a\rb"}},  // a lone carriage return stays
      {"a\r\r\n", {"a\r"}},  // only one before the line feed goes
      {"", {}},
      {"\n", {""}},
  };
  for (const auto& [text, expected] : lines) {
    SCOPED_TRACE(text);
    EXPECT_EQ(text_lines(text), expected);
  }
  EXPECT_EQ(trimmed_nonempty_lines(" a \n\n\t\nb"), (Strings{"a", "b"}));
  // Unicode spaces (no-break, ideographic, em space) are trimmed too; inner ones stay.
  EXPECT_EQ(trimmed_nonempty_lines("\u00a0x y\u3000\n\u2003\n"), (Strings{"x y"}));
  // A broken UTF-8 byte is not space and stays.
  EXPECT_EQ(trimmed_nonempty_lines(" \xe2\x80 "), (Strings{"\xe2\x80"}));
}

TEST(TextLinesTest, LinesWithoutAndSplit) {
  EXPECT_EQ(lines_without({"/p2p/QmAbc", "/p2p/qmabc", "x"}, "QmAbc"), (Strings{"/p2p/qmabc", "x"}));
  EXPECT_EQ(lines_without({"a", "b"}, ""), Strings{});
  EXPECT_EQ(split_nonempty(",a,,b,", ','), (Strings{"a", "b"}));
  EXPECT_EQ(split_nonempty(" a \n b", '\n'), (Strings{" a ", " b"}));
  EXPECT_EQ(split_nonempty("", ','), Strings{});
  EXPECT_EQ(split_nonempty(",,,", ','), Strings{});
}

}  // namespace
}  // namespace quorbelle
