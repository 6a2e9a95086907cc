/*
 * Reads settings and answered messages from the store for the commands, folding a failed read into
 * an empty result.
 */
#include "desktop/commands/command_support.h"

#include "core/store/store.h"

namespace quorbelle::desktop::commands {

// The result points into the caller's characters and must not outlive them.
std::string_view first_chars(std::string_view text, std::size_t n) { return text.substr(0, n); }

std::optional<std::string> setting_or_none(store::Store& store, std::string_view key) {
  auto value = store.settings().get_config(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<wire::MessageKey> answered_key(store::Store& store, const wire::ChatMessage& message) {
  if (message.reply_to_id.empty()) return std::nullopt;
  auto answered = store.messages().get_message(message.group_id, message.reply_to_id);
  // The outer test catches a failed read, the inner one an id not found in this group.
  if (!answered || !*answered) return std::nullopt;
  return wire::key_of(**answered);
}

}  // namespace quorbelle::desktop::commands
