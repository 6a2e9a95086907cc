/*
 * Cuts text in one forward pass from separator to separator. trimmed_nonempty_lines chains
 * text_lines and trim_unicode_space, which decodes one UTF-8 code point at a time from either end
 * and stops at the first that is not white space. Returned views point into the caller's text,
 * which must outlive them; returned strings are copies.
 */
#include "core/base/text_lines.h"

#include <cstdint>
#include <optional>

namespace quorbelle {

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point whose UTF-8 form starts at `at`, and its length; nothing for a
// byte that starts no well-formed sequence (such bytes are never space).
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  // A continuation byte (0x80 to 0xBF) cannot lead a sequence and gets length 0.
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload bits: for E3 80 80 it is 0x0F, leaving 3, and two
  // shifts by six make U+3000.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return std::pair<char32_t, std::size_t>{c, length};
}

// The start of the code point that ends right before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, the most a four-byte sequence
  // has.
  std::size_t at = end - 1;
  while (at > 0 && end - at < 4 && (static_cast<std::uint8_t>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a line feed, end is npos and substr takes all the rest.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // Text that ended in this line feed is now empty, so the loop stops without adding an empty
    // last line.
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    auto c = decode_at(text, first);
    if (!c || !is_unicode_space(c->first)) break;
    first += c->second;
  }
  std::size_t last = text.size();
  while (last > first) {
    std::size_t start = previous_start(text, last);
    auto c = decode_at(text, start);
    // The code point must end exactly at last. For a space followed by a stray 0x80,
    // previous_start lands on the space, whose single byte ends too early; without this check the
    // broken byte would be trimmed too.
    if (!c || start + c->second != last || !is_unicode_space(c->first)) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::vector<std::string> trimmed_nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : text_lines(text)) {
    auto trimmed = trim_unicode_space(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::vector<std::string> lines_without(const std::vector<std::string>& texts, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (text.find(needle) == std::string::npos) out.push_back(text);
  }
  return out;
}

std::vector<std::string> split_nonempty(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto at = text.find(separator);
    auto piece = text.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace quorbelle
