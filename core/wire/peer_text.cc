/*
 * Shortens long peer ids for display; a shortened id is always 8 + 3 + 6 = 17 characters.
 */
#include "core/wire/peer_text.h"

namespace quorbelle::wire {

std::string short_peer_id(std::string_view peer_id) {
  if (peer_id.size() <= 16) return std::string(peer_id);
  std::string out;
  out.reserve(17);
  out.append(peer_id.substr(0, 8));
  out.append("...");
  out.append(peer_id.substr(peer_id.size() - 6));
  return out;
}

}  // namespace quorbelle::wire
