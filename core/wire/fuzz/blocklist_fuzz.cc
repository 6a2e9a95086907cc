// Any bytes as the blocklist document a nerve publishes: reading ends in entries
// or a clear error, and the entries written again as a document read the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/wire/blocklist_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorbelle::wire::parse_blocklist_document;
  auto entries = parse_blocklist_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) {
    if (entries.error().message().empty()) std::abort();
    return 0;
  }
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& e : *entries) doc.push_back({{"hash", e.hash}, {"type", e.type}, {"category", e.category}});
  auto again = parse_blocklist_document(doc.dump());
  if (!again || *again != *entries) std::abort();
  return 0;
}
