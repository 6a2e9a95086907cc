#pragma once
// The network loop: the one task that owns the node for the life of the process.
// Start-up runs once (listeners, subscriptions, peer lists and dials, the public
// address), then one select takes, in a fixed priority, a network command, the
// 10 s statistics tick, a prepared reply, the 3 s duplicate-connection tick or a
// node event, handles that one item and records the pass in loop_progress_ms.
//
// Commands come first, but never for ever: after kCommandBurst commands in a row
// the other sources get their turn, so a steady stream of commands cannot starve
// the node's connections.
//
// The loop runs on the swarm's strand (spawn it with runtime::spawn_on on
// node->swarm->get_executor()); everything it owns is touched only there.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runtime/notify.h"
#include "core/store/store.h"
#include "core/ui/lethe_records.h"
#include "desktop/network/loop_context.h"
#include "desktop/network/loop_events.h"
#include "desktop/network/public_ip.h"
#include "desktop/state/locked.h"
#include "desktop/state/network_command.h"

namespace quorbelle::network {

inline constexpr auto kStatsInterval = std::chrono::seconds(10);
inline constexpr auto kDedupInterval = std::chrono::seconds(3);
// How often the groups without a gap are recorded as whole, the time a
// restart's gap starts from.
inline constexpr auto kWholeInterval = std::chrono::seconds(60);
inline constexpr std::size_t kCommandBurst = 256;

struct NetworkLoopConfig {
  // Both ports chosen by the system, on every IPv4 interface.
  std::vector<std::string> listen_addresses = {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"};
  // The compiled-in bootstrap servers: none (the user's lists are the way in).
  std::vector<std::string> builtin_bootstrap;
  std::vector<std::string> ip_echo_urls;
  platform::HttpLimits ip_echo_limits = network::ip_echo_limits();
  std::size_t command_burst = kCommandBurst;
};

struct NetworkLoopInputs {
  std::shared_ptr<p2p::node::Node> node;
  std::filesystem::path data_dir;
  state::NetworkHandle network;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<state::Locked<bool>> nerve_enabled;
  std::shared_ptr<state::Locked<std::string>> nerve_scope;
  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe_config;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status;
  state::CommandReceiver command_rx;
  // Held only to be cloned for the keepalive.
  state::CommandSender command_tx;
  // Monotonic milliseconds (runtime::monotonic_millis), written once per pass and
  // read by the watch threads; made when null.
  std::shared_ptr<std::atomic<std::uint64_t>> loop_progress_ms;
  // Time of the ticks, the handling times and the tables; the system clock when null.
  runtime::Clock* clock = nullptr;
  NetworkLoopConfig config;
  // Receives every node event after the loop settled its part; nothing more when empty.
  SwarmEventHandler event_handler;
  // Starts the Nostr discovery task (which runs on its own); "not in this build" when empty.
  std::function<void()> start_nostr_discovery;
  // Starters of the background tasks and the two watch threads, by the name the
  // loop logs them under; the loop calls each once, at its place in the start-up
  // order, and a name without a starter is logged "not in this build". A starter
  // captures the clones its task needs and returns at once.
  std::map<std::string, std::function<void()>, std::less<>> background_tasks;
  // The failure health of dialled peers, shared with the rendezvous loop; made when null.
  std::shared_ptr<state::Locked<PeerHealthTable>> peer_health;
};

class NetworkLoop {
 public:
  explicit NetworkLoop(NetworkLoopInputs inputs);
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  // The start-up steps, once.
  runtime::Task<void> start_up();
  // The select, for ever (in the process) or until request_stop().
  runtime::Task<void> run();
  // Ends run() after the item in hand; from any thread.
  void request_stop();

  const LoopStats& stats() const { return stats_; }
  PendingTables& pending() { return pending_; }
  LoopPeerTables& peers() { return peers_; }
  state::Locked<PeerHealthTable>& peer_health() { return *peer_health_; }
  const std::optional<std::string>& public_ip() const { return public_ip_; }
  runtime::UnboundedSender<PreparedReply> prepared_replies() const { return replies_tx_; }
  std::uint64_t loop_progress_ms() const { return progress_->load(); }
  LoopContext& context() { return context_; }

 private:
  void subscribe_directory_groups(bool log_each, bool nerve);
  void start_background_task(std::string_view name);
  void record_pass();
  void send_prepared_reply(PreparedReply reply);
  void dedup_connections();
  runtime::Task<void> node_event(p2p::SwarmEvent event);

  std::shared_ptr<p2p::node::Node> node_;
  std::filesystem::path data_dir_;
  state::NetworkHandle network_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<state::Locked<bool>> nerve_enabled_;
  std::shared_ptr<state::Locked<std::string>> nerve_scope_;
  std::shared_ptr<state::AsyncLocked<ui::LetheConfig>> lethe_config_;
  std::shared_ptr<state::Locked<ui::NetworkStatus>> network_status_;
  state::CommandReceiver command_rx_;
  state::CommandSender command_tx_;
  std::shared_ptr<std::atomic<std::uint64_t>> progress_;
  runtime::Clock& clock_;
  NetworkLoopConfig config_;
  SwarmEventHandler event_handler_;
  std::function<void()> start_nostr_discovery_;
  std::map<std::string, std::function<void()>, std::less<>> background_tasks_;

  PendingTables pending_;
  LoopPeerTables peers_;
  std::shared_ptr<state::Locked<PeerHealthTable>> peer_health_;
  ChunkSendBreaker breaker_;
  // Keep-alive holds on the connections of bootstrap and nerve peers.
  std::unordered_map<p2p::ConnectionId, std::shared_ptr<void>> infrastructure_kept_;
  LoopStats stats_;
  std::optional<std::string> public_ip_;
  runtime::UnboundedSender<PreparedReply> replies_tx_;
  runtime::Receiver<PreparedReply> replies_rx_;
  LoopContext context_;
  std::atomic<bool> stop_requested_{false};
  // Rings the swarm's event wake-up, on which the loop waits for every source.
  runtime::NotifyRinger wake_;
};

// Start-up and then the select, for the life of the process.
runtime::Task<void> run_network_loop(NetworkLoopInputs inputs);

}  // namespace quorbelle::network
