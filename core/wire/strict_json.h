#pragma once
// JSON parsing for side records whose readers must refuse a key given twice.
// A DOM parse keeps only one of two equal keys, so the text is read through the
// SAX interface and the keys repeated in the outermost object are reported.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace quorbelle::wire {

struct StrictJson {
  nlohmann::json value;
  // Keys of the outermost object that occurred more than once, in order of
  // their second occurrence.
  std::vector<std::string> repeated_keys;
  // For each value directly inside the outermost one (an array's elements, an
  // object's members, in order): the keys repeated in it when it is an object.
  std::vector<std::vector<std::string>> child_repeated_keys;
};

// The whole text as one JSON value with nothing but whitespace after it;
// kInvalidData with the parser's description otherwise.
Result<StrictJson> parse_strict_json(std::string_view text);

// Helpers for record readers: a value of the expected type, or an error naming
// the key and what was expected, in the style "invalid type: {found}, expected
// {wanted} at `key`".
std::string json_type_text(const nlohmann::json& value);
Error json_invalid_type(const nlohmann::json& value, std::string_view expected, std::string_view key);
Result<std::uint64_t> json_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view key);
Result<std::string> json_string(const nlohmann::json& value, std::string_view key);
Result<std::vector<std::string>> json_string_list(const nlohmann::json& value, std::string_view key);

}  // namespace quorbelle::wire
