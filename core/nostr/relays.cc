/*
 * Supplies the relay list, either from the setting's JSON text or from the built-in array, and
 * writes that array in the format the setting uses. Reading back what default_relays_setting
 * writes therefore gives the built-in list again.
 */
#include "core/nostr/relays.h"

#include <nlohmann/json.hpp>

#include "core/nostr/event.h"

namespace quorbelle::nostr {

std::vector<std::string> default_nostr_relays() {
  return {DEFAULT_NOSTR_RELAYS.begin(), DEFAULT_NOSTR_RELAYS.end()};
}

std::string default_relays_setting() {
  std::string out = "[";
  for (std::size_t i = 0; i < DEFAULT_NOSTR_RELAYS.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, DEFAULT_NOSTR_RELAYS[i]);
  }
  out += ']';
  return out;
}

std::vector<std::string> relays_from_setting(const std::optional<std::string>& text) {
  if (!text) return default_nostr_relays();
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_array() || value.empty()) return default_nostr_relays();
  std::vector<std::string> relays;
  for (const auto& item : value) {
    // One entry that is not a string discards the entries already collected, so the result never
    // mixes a partial setting with the defaults.
    if (!item.is_string()) return default_nostr_relays();
    relays.push_back(item.get<std::string>());
  }
  return relays;
}

}  // namespace quorbelle::nostr
