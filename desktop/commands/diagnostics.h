#pragma once
// Diagnostics and system commands: js_debug_log (the page's own debug lines),
// export_logs (a copy of the log in the Downloads folder), reveal_in_explorer (the
// file manager on an item), get_config_value and set_config_value (the few
// settings the page keeps in the node).
#include <cstdint>
#include <string>
#include <string_view>

namespace quorbelle::desktop::commands {

class Dispatcher;

void register_diagnostics_commands(Dispatcher& dispatcher);

// The tag of exported file names: the last 8 characters of a peer id text longer
// than 12, else the whole text.
std::string peer_id_file_tag(std::string_view peer_id);

// "js_debug.log" grows to this size, then moves to "js_debug.log.1" (replacing the
// older one) and starts again.
inline constexpr std::uint64_t kJsDebugLogLimit = 10ull << 20;

}  // namespace quorbelle::desktop::commands
