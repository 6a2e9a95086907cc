#include "p2p/node/node.h"

#include <atomic>
#include <chrono>

#include "core/runtime/runtime.h"
#include "p2p/node/swarm_trace.h"
#include "p2p/swarm/node_settings.h"
#include "p2p/swarm/secure_upgrader.h"
#include "p2p/tcp/dial_filter.h"

namespace p2p::node {

namespace runtime = quorbelle::runtime;

SwarmConfig node_swarm_config() {
  SwarmConfig c = node_swarm_settings();
  c.poll_observer = &swarm_poll_trace();
  return c;
}

namespace {

Task<void> census_every_minute(runtime::Clock& clock) {
  // The interval's first tick is immediate and does nothing; ticks missed while
  // the process was busy are skipped, not caught up.
  constexpr auto kInterval = std::chrono::seconds(60);
  auto next = clock.now() + kInterval;
  for (;;) {
    Status slept = co_await clock.sleep_until(next);
    if (!slept) co_return;
    tcp::census_local_subnets();
    auto now = clock.now();
    next += kInterval;
    while (next <= now) next += kInterval;
  }
}

}  // namespace

bool start_subnet_census(const boost::asio::any_io_executor& executor) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  runtime::spawn(executor, census_every_minute(runtime::system_clock()));
  return true;
}

Result<Node> build_swarm_with_agent(const boost::asio::any_io_executor& executor, const Ed25519KeyPair& identity,
                                    std::optional<std::string> agent_version, bool enable_relay_server,
                                    bool enable_nerve_sync, bool enable_lethe_query, NodeOptions options) {
  // The transports first (reading the system's resolver configuration may fail),
  // then the relay client, whose transport dials and listens on circuit addresses
  // beside the others and whose behaviour is the member that serves the circuits
  // relays open, then the members.
  relay::ClientConfig relay_config;
  relay_config.clock = options.clock;
  auto [relay_transport, relay_client] = relay::new_client(relay_config);
  TcpSwarmOptions swarm_options;
  swarm_options.psk = options.psk;
  swarm_options.swarm = node_swarm_config();
  swarm_options.swarm.clock = options.clock;
  swarm_options.yamux.max_streams = 1024;
  swarm_options.quic = true;
  swarm_options.dial_filter = [](const Multiaddr& address) { return tcp::dial_filter_allows(address); };
  auto swarm = build_tcp_swarm(executor, identity, std::move(swarm_options), std::move(relay_transport));
  if (!swarm) return swarm.error();

  NodeSwitches switches{enable_relay_server, enable_nerve_sync, enable_lethe_query};
  if (!options.mdns.clock) options.mdns.clock = options.clock;
  ReachabilityOptions reachability{options.clock, options.autonat_only_global_ips};
  auto behaviour = build_node_behaviour(identity, std::move(agent_version), std::move(relay_client), switches,
                                        executor, options.mdns, reachability,
                                        std::move(options.identify_protocol_version));
  if (!behaviour) return behaviour.error();
  behaviour->attach(**swarm);

  tcp::census_local_subnets();
  start_subnet_census(executor);
  return Node{std::move(*swarm), std::move(*behaviour)};
}

}  // namespace p2p::node
