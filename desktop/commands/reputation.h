#pragma once
// Helpers of the reputation commands, apart for their tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbelle::desktop::commands {

// The setting that holds when this node first saw a peer in a group.
std::string first_seen_key(std::string_view group_id, std::string_view peer_id);
// A signed decimal number of Unix seconds: an optional "+" or "-", then digits
// only, within 64 bits; nothing for any other text.
std::optional<std::int64_t> parse_unix_seconds(std::string_view text);
// Days from `first_seen` to `now` as a real number; 0 when first_seen is not
// before now.
double days_between(std::int64_t first_seen, std::int64_t now);

}  // namespace quorbelle::desktop::commands
