/*
 * Starts a lethe query to one peer and returns the id its outcome will carry.
 */
#include "desktop/network/command_handler.h"

namespace quorbelle::network {

RequestId send_lethe_query(p2p::node::LetheQueryBehaviour& member, const PeerId& peer,
                           wire::LetheQueryRequest request) {
  return member.send_request(peer, std::move(request));
}

}  // namespace quorbelle::network
