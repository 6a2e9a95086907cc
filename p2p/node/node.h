#pragma once
// The application's node: the swarm on TCP (private network, Noise, yamux) and
// QUIC v1, both behind the dial filter and DNS resolution, and on circuits through
// relays (Noise and yamux), with every member of NodeBehaviour, the
// node's connection settings and the poll tracing; and the census of local
// subnets that the dial filter reads, kept up to date every 60 s.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/crypto/ed25519.h"
#include "p2p/node/identifiers.h"
#include "p2p/node/node_behaviour.h"
#include "p2p/pnet/pnet.h"
#include "p2p/swarm/swarm.h"

namespace p2p::node {

struct Node {
  std::shared_ptr<Swarm> swarm;
  NodeBehaviour behaviour;
};

struct NodeOptions {
  // The private network's key: every node of the network holds the same one, and
  // TCP connections with a node that holds another fail.
  pnet::PreSharedKey psk;
  // Time source of the swarm's limits; the process clock when null.
  quorbelle::runtime::Clock* clock = nullptr;
  // Where mDNS listens and asks: the LAN's group on port 5353 through the
  // system's interface by default; tests and tools point it at the loopback.
  mdns::Config mdns;
  // AutoNAT with peers at global IP addresses only; tests on the loopback turn it off.
  bool autonat_only_global_ips = true;
  // The protocol version identify announces; the application's own unless a test
  // plays a node of another network.
  std::string identify_protocol_version = std::string(kIdentifyProtocolVersion);
};

// The node's swarm settings and connection limits.
SwarmConfig node_swarm_config();

// Builds the node for `identity` on `executor` (the swarm's strand is made from
// it). Also runs the subnet census once and starts its task (once per process).
Result<Node> build_swarm_with_agent(const boost::asio::any_io_executor& executor, const Ed25519KeyPair& identity,
                                    std::optional<std::string> agent_version, bool enable_relay_server,
                                    bool enable_nerve_sync, bool enable_lethe_query, NodeOptions options);

// Starts the census task on `executor` unless one was started before in this
// process; true when this call started it. The task takes a census every 60 s, the
// first 60 s after the call (the builder takes one itself before).
bool start_subnet_census(const boost::asio::any_io_executor& executor);

}  // namespace p2p::node
