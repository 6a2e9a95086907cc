#pragma once
// Small pieces every group and message command shares: the answers they give,
// how ids appear in log lines, settings read with a fallback, and the
// registration of the built command bodies in the dispatcher.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/wire/message_order.h"
#include "desktop/commands/dispatcher.h"

namespace quorbelle::store {
class Store;
}

namespace quorbelle::desktop::commands {

inline constexpr std::string_view kGroupsTarget = "quorbelle_desktop::commands::groups";
inline constexpr std::string_view kMessagesTarget = "quorbelle_desktop::commands::messages";
inline constexpr std::string_view kReputationTarget = "quorbelle_desktop::commands::reputation";

// The first `n` bytes of an id, the whole id when it is shorter: how log lines
// name groups and messages.
std::string_view first_chars(std::string_view text, std::size_t n);

inline CommandReply json_answer(std::string json) { return CommandReply::value(std::move(json)); }
inline CommandReply null_answer() { return CommandReply::value("null"); }
inline CommandReply error_answer(const Error& error) { return CommandReply::error(error.message()); }

// A setting, or nothing when it is absent or cannot be read.
std::optional<std::string> setting_or_none(store::Store& store, std::string_view key);

// Where the message that `message` answers stands in its group, when this node
// holds it: a reply is stamped to follow it.
std::optional<wire::MessageKey> answered_key(store::Store& store, const wire::ChatMessage& message);

// The state a command body works on; the dispatcher has checked it is there.
inline state::AppState& app_state(const DispatchContext& ctx) { return *ctx.state; }

// Registration of the built bodies, one call per area (called by the
// dispatcher's constructor).
void register_message_commands(Dispatcher& dispatcher);
void register_group_commands(Dispatcher& dispatcher);
void register_directory_commands(Dispatcher& dispatcher);
void register_moderation_commands(Dispatcher& dispatcher);
void register_reputation_commands(Dispatcher& dispatcher);
void register_storage_commands(Dispatcher& dispatcher);
void register_nerve_commands(Dispatcher& dispatcher);
void register_node_list_commands(Dispatcher& dispatcher);
void register_lethe_commands(Dispatcher& dispatcher);
void register_album_commands(Dispatcher& dispatcher);
void register_media_fetch_commands(Dispatcher& dispatcher);
void register_media_access_commands(Dispatcher& dispatcher);
void register_media_delete_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
