#pragma once
// Lists cut from text, each with one fixed rule of what it keeps: the lines of a
// list file or datagram, those lines trimmed, the entries that do not name
// something, and the pieces between separators. Order is always the input's.
#include <string>
#include <string_view>
#include <vector>

namespace quorbelle {

// The text cut after every line feed, without it and a carriage return right
// before it; text after the last line feed is a last line when not empty. Empty
// lines are kept (callers choose what to skip).
std::vector<std::string_view> text_lines(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// Every line, trimmed, that is not empty once trimmed.
std::vector<std::string> trimmed_nonempty_lines(std::string_view text);

// The texts that do not contain `needle` (case-sensitive; an empty needle is in
// every text).
std::vector<std::string> lines_without(const std::vector<std::string>& texts, std::string_view needle);

// The non-empty pieces between `separator`s, untrimmed.
std::vector<std::string> split_nonempty(std::string_view text, char separator);

}  // namespace quorbelle
