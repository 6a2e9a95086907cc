#pragma once
// Test nodes for circuits on 127.0.0.1: a relay node with the relay side, and
// peers whose swarms dial TCP (behind an optional dial filter, as the node puts
// its own in front of TCP) and circuit addresses.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/relay/client.h"
#include "p2p/relay/server.h"
#include "p2p/request_response/node_testing.h"
#include "p2p/swarm/echo_behaviour.h"

namespace p2p::relay::testing {

inline constexpr const char* kEcho = "/test/echo/1.0.0";

struct CircuitPeer {
  explicit CircuitPeer(boost::asio::io_context& io, ClientConfig config = {},
                       FilteredTransport::Filter filter = nullptr, SwarmConfig swarm_config = {})
      : io_context(io), peer(PeerId::random()) {
    auto [relay_transport, behaviour] = new_client(config);
    client = behaviour;
    std::unique_ptr<Transport> tcp = std::make_unique<tcp::TcpTransport>(io.get_executor());
    if (filter) tcp = std::make_unique<FilteredTransport>(std::move(tcp), std::move(filter));
    std::vector<std::unique_ptr<Transport>> transports;
    transports.push_back(std::move(tcp));
    transports.push_back(std::move(relay_transport));
    swarm = Swarm::create(io.get_executor(), peer, std::make_unique<TransportChoice>(std::move(transports)),
                          std::make_shared<p2p::testing::PlainUpgrader>(peer), std::move(swarm_config));
    swarm->add_behaviour(client);
    swarm->add_behaviour(std::make_shared<EchoBehaviour>(std::vector<std::string>{kEcho}));
  }
  ~CircuitPeer() { p2p::testing::drop_swarm(io_context, swarm); }
  // Listens on a port of 127.0.0.1 and returns its address.
  Multiaddr listen_direct() {
    auto before = swarm->listen_addresses();
    (void)swarm->listen_on(*Multiaddr::from_string("/ip4/127.0.0.1/tcp/0"));
    for (const auto& a : swarm->listen_addresses()) {
      if (std::find(before.begin(), before.end(), a) == before.end()) return a;
    }
    return {};
  }

  boost::asio::io_context& io_context;
  PeerId peer;
  std::shared_ptr<ClientBehaviour> client;
  std::shared_ptr<Swarm> swarm;
};

struct RelayNode : p2p::testing::TestNode {
  explicit RelayNode(boost::asio::io_context& io, ServerConfig config = {}, SwarmConfig swarm_config = {})
      : TestNode(io, true, std::nullopt, std::move(swarm_config)) {
    server = std::make_shared<Server>(config);
    swarm->add_behaviour(server);
  }
  Multiaddr listen_address() const {
    auto a = dial_address();
    a.push(Component::bare(proto::kP2pCircuit));
    return a;
  }
  Multiaddr to(const PeerId& destination) const {
    auto a = listen_address();
    a.push(Component::p2p(destination));
    return a;
  }
  std::shared_ptr<Server> server;
};

// Drives a swarm so that its events do not pile up, handing each to `seen` when
// given. Started in the swarm's own scope, which ends it at shutdown; it holds no
// handle, or the swarm would never shut down.
inline quorbelle::io::Task<void> drain(Swarm* swarm, std::function<void(const SwarmEvent&)> seen = nullptr) {
  for (;;) {
    auto event = co_await swarm->next_event();
    if (seen) seen(event);
  }
}

}  // namespace p2p::relay::testing
