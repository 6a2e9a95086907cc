/*
 * Turns text into a list of trimmed, non-empty lines, from memory or from a file.
 */
#include "desktop/state/list_file.h"

#include "core/base/file_io.h"

namespace quorbelle::desktop::state {
namespace {

// A fixed ASCII set keeps the result independent of the locale and accepts negative char values,
// which std::isspace does not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> list_file_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // For "a\n" the last pass has pos equal to the size, which substr allows; it yields an empty
  // line that is dropped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    if (!line.empty()) lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> read_list_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return {};
  return list_file_lines(*text);
}

}  // namespace quorbelle::desktop::state
