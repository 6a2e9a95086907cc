/*
 * Builds a node inside the test process: the store first, then the swarm, the channels and the
 * handle, and last the loop, which takes them as inputs and runs as a coroutine on the node's
 * strand. The constructor returns only once start-up is over, so a test can use the node at once.
 * Listen addresses and shutdown go through on_strand(), which blocks the caller until the strand
 * has run the call.
 */
#include "desktop/network/testing/loop_fixture.h"

#include <stdexcept>

#include <boost/asio/ip/address_v4.hpp>

#include "core/crypto/ed25519.h"
#include "p2p/pnet/pnet.h"

namespace quorbelle::network::testing {

namespace {

// mDNS on the loopback only, on a port of these tests' own.
constexpr std::uint16_t kTestMdnsPort = 45377;

// Shares ownership of the flag and the promise, so they outlive a fixture that gave up waiting in
// stop().
runtime::Task<void> drive(std::shared_ptr<NetworkLoop> loop, std::shared_ptr<std::atomic<bool>> started,
                          std::shared_ptr<std::promise<void>> finished) {
  co_await loop->start_up();
  started->store(true);
  co_await loop->run();
  finished->set_value();
}

}  // namespace

LoopNode::LoopNode(runtime::Runtime& runtime, LoopNodeOptions options) {
  if (options.data_dir) path_ = *options.data_dir;
  auto opened = store::Store::open(path_ / "db");
  if (!opened) throw std::runtime_error(opened.error().message());
  store_ = std::move(*opened);

  p2p::node::NodeOptions node_options{p2p::pnet::PreSharedKey::compiled_default()};
  node_options.mdns.interface = boost::asio::ip::address_v4::loopback();
  node_options.mdns.port = options.mdns_port.value_or(kTestMdnsPort);
  if (options.protocol_version) node_options.identify_protocol_version = *options.protocol_version;
  if (options.node_on_clock) node_options.clock = options.clock;
  auto built = p2p::node::build_swarm_with_agent(runtime.executor(),
                                                 options.keypair ? *options.keypair : crypto::Ed25519KeyPair::generate(),
                                                 options.agent_version.value_or("quorbelle-desktop/test"), false,
                                                 options.nerve_sync, options.lethe_query,
                                                 std::move(node_options));
  if (!built) throw std::runtime_error(built.error().message());
  node_ = std::make_shared<p2p::node::Node>(std::move(*built));

  auto [command_tx, command_rx] = state::command_channel();
  auto [download_tx, download_rx] = runtime::unbounded_channel<state::DownloadRequest>();
  auto [seek_tx, seek_rx] = runtime::unbounded_channel<state::SeekHint>();
  // The loop is given only the command receiver; these two stay here, so a test can read the
  // download requests itself.
  download_rx_ = std::move(download_rx);
  seek_rx_ = std::move(seek_rx);
  runtime::Clock& handle_clock =
      options.handle_on_loop_clock && options.clock ? *options.clock : runtime::system_clock();
  network_.emplace(state::NetworkHandle::create(command_tx, download_tx, seek_tx, handle_clock));
  // Runs before the loop is spawned, so commands sent here wait in the channel until the loop
  // reads them.
  if (options.before_start) options.before_start(*network_);
  if (options.prepare_node) on_strand(strand(), [&] { options.prepare_node(*node_); });

  NetworkLoopInputs inputs{.node = node_, .data_dir = path_, .network = *network_};
  inputs.store = store_;
  inputs.command_rx = std::move(command_rx);
  inputs.command_tx = command_tx;
  inputs.clock = options.clock;
  inputs.background_tasks = std::move(options.background_tasks);
  // Port 0 lets the system pick free ports, so several nodes can run side by side; tcp_address()
  // reads back the one chosen.
  inputs.config.listen_addresses = {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"};
  inputs.event_handler =
      options.make_handler ? options.make_handler(store_, path_) : std::move(options.event_handler);
  loop_ = std::make_shared<NetworkLoop>(std::move(inputs));
  runtime::spawn_on(strand(), drive(loop_, started_, finished_));
  if (!wait_until([&] { return started(); })) throw std::runtime_error("the loop did not start");
}

LoopNode::~LoopNode() { stop(); }

void LoopNode::stop() {
  // A promise gives out its future only once, so a second pass, such as the destructor's after a
  // test's own stop(), would throw.
  if (stopped_) return;
  stopped_ = true;
  loop_->request_stop();
  (void)finished_->get_future().wait_for(std::chrono::seconds(20));
  // Runs even when the loop has not finished within 20 s. It waits for the strand, so calling
  // stop() on that strand would deadlock.
  on_strand(strand(), [&] { node_->swarm->shutdown(); });
}

p2p::Multiaddr LoopNode::tcp_address() const {
  auto addresses = on_strand(strand(), [&] { return node_->swarm->listen_addresses(); });
  for (const auto& a : addresses) {
    if (a.to_string().find("/tcp/") != std::string::npos) return *a.with_p2p(peer());
  }
  throw std::runtime_error("no TCP listener");
}

}  // namespace quorbelle::network::testing
