/*
 * Filters lists item by item, keeping input order and duplicates: whatever does not parse or has
 * the wrong type is dropped without an error, so a result may be shorter than its input, or empty.
 */
#include "desktop/network/collections.h"

#include <nlohmann/json.hpp>

#include "core/base/text_lines.h"

namespace quorbelle::network {

std::vector<p2p::Multiaddr> parse_multiaddr_lines(std::string_view text) {
  std::vector<p2p::Multiaddr> out;
  for (auto line : text_lines(text)) {
    if (line.empty()) continue;
    auto address = p2p::Multiaddr::from_string(line);
    if (address) out.push_back(std::move(*address));
  }
  return out;
}

std::vector<std::string> json_string_items(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (value.is_string()) out.push_back(value.get<std::string>());
  }
  return out;
}

}  // namespace quorbelle::network
