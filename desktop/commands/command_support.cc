#include "desktop/commands/command_support.h"

#include "core/store/store.h"

namespace quorbelle::desktop::commands {

std::string_view first_chars(std::string_view text, std::size_t n) { return text.substr(0, n); }

std::optional<std::string> setting_or_none(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace quorbelle::desktop::commands
