#pragma once
// Real network loops for tests: each owns a node on 127.0.0.1 (TCP and QUIC, mDNS on
// the loopback only), a store in a temporary folder and its command channel, and
// runs on the node's strand of a shared runtime until the fixture stops it.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/post.hpp>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/network/network_loop.h"

namespace quorbelle::network::testing {

// Waits (polling every 10 ms) until `done()` holds or `limit` passes; the answer.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs `fn` on `executor` (a node's strand) and returns its result to the caller.
template <class F>
auto on_strand(const runtime::Executor& executor, F fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::promise<std::conditional_t<std::is_void_v<R>, int, R>> result;
  boost::asio::post(executor, [&] {
    if constexpr (std::is_void_v<R>) {
      fn();
      result.set_value(0);
    } else {
      result.set_value(fn());
    }
  });
  if constexpr (std::is_void_v<R>) {
    (void)result.get_future().get();
  } else {
    return result.get_future().get();
  }
}

struct LoopNodeOptions {
  runtime::Clock* clock = nullptr;  // the loop's clock; the system clock when null
  // Whether the network handle (its time limits, and the tasks that sleep on it)
  // runs on `clock` too rather than on the system clock.
  bool handle_on_loop_clock = false;
  // Whether the swarm (its idle timeout among its limits) runs on `clock` too.
  bool node_on_clock = false;
  SwarmEventHandler event_handler;
  // The node's identity; a fresh one when empty.
  std::optional<crypto::Ed25519KeyPair> keypair;
  // Makes the handler from the node's own store and data directory, when given
  // (in place of event_handler).
  std::function<SwarmEventHandler(const std::shared_ptr<store::Store>&, const std::filesystem::path&)> make_handler;
  // Commands to queue before the loop starts, given the handle.
  std::function<void(state::NetworkHandle&)> before_start;
  // The port of the node's mDNS; the tests' shared one (every node hears every
  // other) when empty.
  std::optional<std::uint16_t> mdns_port;
  // What the node's identify announces; the desktop application's when empty.
  std::optional<std::string> agent_version;
  std::optional<std::string> protocol_version;
  // Whether the node speaks nerve sync, as a nerve does.
  bool nerve_sync = false;
  // Whether the node speaks the Vezuz query protocol (every build does; a peer
  // without it fails every Vezuz request at once).
  bool lethe_query = true;
  // A data folder the test keeps (a node started again on it is the same node
  // after a restart); a fresh one of its own when empty.
  std::optional<std::filesystem::path> data_dir;
  // Node operations to run on its strand before the loop starts.
  std::function<void(p2p::node::Node&)> prepare_node;
  // The loop's starters of background tasks and watch threads, by name.
  std::map<std::string, std::function<void()>, std::less<>> background_tasks;
};

class LoopNode {
 public:
  LoopNode(runtime::Runtime& runtime, LoopNodeOptions options = {});
  ~LoopNode();
  LoopNode(const LoopNode&) = delete;
  LoopNode& operator=(const LoopNode&) = delete;

  const PeerId& peer() const { return node_->swarm->local_peer_id(); }
  // The node's TCP listen address with its /p2p part.
  p2p::Multiaddr tcp_address() const;
  state::NetworkHandle& network() { return *network_; }
  NetworkLoop& loop() { return *loop_; }
  p2p::node::Node& node() { return *node_; }
  const runtime::Executor& strand() const { return node_->swarm->get_executor(); }
  const std::filesystem::path& data_dir() const { return path_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  // The loop finished its start-up.
  bool started() const { return started_->load(); }
  runtime::Receiver<state::DownloadRequest>& downloads() { return download_rx_; }

  // Ends the loop and shuts the node down; called by the destructor.
  void stop();

 private:
  quorbelle::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<p2p::node::Node> node_;
  std::optional<state::NetworkHandle> network_;
  runtime::Receiver<state::DownloadRequest> download_rx_;
  runtime::Receiver<state::SeekHint> seek_rx_;
  std::shared_ptr<NetworkLoop> loop_;
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::promise<void>> finished_ = std::make_shared<std::promise<void>>();
  bool stopped_ = false;
};

}  // namespace quorbelle::network::testing
