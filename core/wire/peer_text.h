#pragma once
// Short forms of peer ids for logs and the page.
#include <string>
#include <string_view>

namespace quorbelle::wire {

// The id unchanged when it has at most 16 characters, otherwise its first 8
// characters, "..." and its last 6.
std::string short_peer_id(std::string_view peer_id);

}  // namespace quorbelle::wire
