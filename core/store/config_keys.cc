/*
 * Joins group and peer ids into one key and reads typed values from setting text; numbers go to
 * the decimal parsers, whose empty result leaves the default to the reader.
 */
#include "core/store/config_keys.h"

#include "core/base/decimal.h"

namespace quorbelle::store::config_keys {

std::string rep_first_seen_key(std::string_view group_id, std::string_view peer_id) {
  std::string key = "rep:first_seen:";
  key += group_id;
  key += ':';
  key += peer_id;
  return key;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) { return parse_decimal_u64(text); }

std::optional<std::int64_t> parse_signed(std::string_view text) { return parse_decimal_i64(text); }

bool parse_bool(std::string_view text) { return text == "true"; }

}  // namespace quorbelle::store::config_keys
