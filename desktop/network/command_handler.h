#pragma once
// The network command handler: turns one NetworkCommand into node operations on
// the loop's task. It never waits: a command completes at once (a node call and,
// when it has a reply, the answer) or starts a request whose answer arrives later
// as a node event, leaving in a pending table what that answer must be matched
// with. Peer-set locks are only tried, once; a busy set counts as empty.
#include <string>
#include <string_view>

#include "desktop/network/loop_context.h"
#include "desktop/state/network_command.h"

namespace quorbelle::network {

// The most CIDs one thumbnail request carries (the most the codec accepts).
inline constexpr std::size_t kThumbsBatch = 500;

void handle_network_command(state::NetworkCommand command, LoopContext& loop);

// Sends one Vezuz query (its own file: g++ 12 sees a false "maybe uninitialized"
// in the member's request coroutine, a warning that file alone turns off).
RequestId send_lethe_query(p2p::node::LetheQueryBehaviour& member, const PeerId& peer,
                           wire::LetheQueryRequest request);

// The first `n` characters of `text` (whole characters; the whole text when
// shorter), as log lines show CIDs and group ids.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quorbelle::network
