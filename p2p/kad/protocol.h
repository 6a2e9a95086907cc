#pragma once
// The Kademlia protocol id of this network, on its own so that the node's list of
// identifiers can name it without pulling in the behaviour.
namespace p2p::kad {

inline constexpr const char* kProtocol = "/qrbl3/kad/1.0.0";

}  // namespace p2p::kad
