#include "core/store/config_keys.h"

#include <charconv>

namespace quorbelle::store::config_keys {

std::string rep_first_seen_key(std::string_view group_id, std::string_view peer_id) {
  std::string key = "rep:first_seen:";
  key += group_id;
  key += ':';
  key += peer_id;
  return key;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  } else if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  auto magnitude = parse_unsigned(text);
  if (!magnitude || text.starts_with('+')) {
    return std::nullopt;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

bool parse_bool(std::string_view text) { return text == "true"; }

}  // namespace quorbelle::store::config_keys
