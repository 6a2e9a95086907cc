#include "desktop/commands/command_support.h"

#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"

namespace quorbelle::desktop::commands {

std::string_view first_chars(std::string_view text, std::size_t n) { return text.substr(0, n); }

std::optional<std::string> setting_or_none(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::filesystem::path configured_media_root(store::Store& store, const std::filesystem::path& data_dir) {
  return media::media_root_dir(data_dir, setting_or_none(store, store::config_keys::kMediaCustomPath));
}

}  // namespace quorbelle::desktop::commands
