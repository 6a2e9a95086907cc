/*
 * Runs complete network nodes in a test and lets it watch what their event handler does. An
 * EventNode hands one HandlerShared to the swarm event handler, whose app handle is a
 * RecordingApp, so what the handler emits lands in a locked list that the tests poll. Tests
 * usually build nodes, connect them, join a topic and then wait for events or log lines. The waits
 * poll a condition up to a limit and report failure as false.
 */
#include "desktop/events/testing/events_fixture.h"

#include <algorithm>

#include "core/testing/log_capture.h"
#include "desktop/events/swarm_events.h"

namespace quorbelle::events::testing {

using quorbelle::testing::LogCapture;

Status RecordingApp::emit(std::string_view event, std::string payload) {
  std::lock_guard guard(lock_);
  if (failing_) return Error(ErrorCode::kClosed, "the page is gone");
  // The time is taken under the lock, so stamps never decrease along the list.
  events_.push_back({std::string(event), std::move(payload), std::chrono::steady_clock::now()});
  return {};
}

std::vector<RecordingApp::Event> RecordingApp::events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::size_t RecordingApp::count() const {
  std::lock_guard guard(lock_);
  return events_.size();
}

void RecordingApp::clear() {
  std::lock_guard guard(lock_);
  events_.clear();
}

void RecordingApp::fail_emits(bool fail) {
  std::lock_guard guard(lock_);
  failing_ = fail;
}

// The shared handles are filled before the LoopNode is built, and the same key pair goes to both,
// so handler and node have one identity.
EventNode::EventNode(runtime::Runtime& runtime, EventNodeOptions options)
    : keypair_(options.keypair ? *options.keypair : crypto::Ed25519KeyPair::generate()),
      app_(std::make_shared<RecordingApp>()),
      shared_(std::make_shared<HandlerShared>()) {
  shared_->app_handle = app_;
  shared_->executor = runtime.executor();
  shared_->node_keypair = std::make_shared<const crypto::Ed25519KeyPair>(keypair_);
  network::testing::LoopNodeOptions loop_options;
  loop_options.clock = options.clock;
  loop_options.handle_on_loop_clock = options.handle_on_loop_clock;
  loop_options.node_on_clock = options.node_on_clock;
  loop_options.agent_version = options.agent_version;
  loop_options.protocol_version = options.protocol_version;
  loop_options.nerve_sync = options.nerve_sync;
  loop_options.keypair = keypair_;
  loop_options.data_dir = options.data_dir;
  // Port 0: a port of the node's own, to which nobody else sends (test binaries
  // run side by side must not find each other's nodes either).
  if (!options.lan_discovery) loop_options.mdns_port = 0;
  // The store belongs to the node, so it reaches the shared handles only here; it is set before
  // `prepare` runs, which may therefore use or replace it. The lambda holds `this`, which stays
  // valid because an EventNode cannot be copied.
  loop_options.make_handler = [this, prepare = std::move(options.prepare)](
                                  const std::shared_ptr<store::Store>& store, const std::filesystem::path&) {
    shared_->store = store;
    if (prepare) prepare(*shared_);
    return make_swarm_event_handler(shared_);
  };
  node_ = std::make_unique<network::testing::LoopNode>(runtime, std::move(loop_options));
}

std::vector<std::string> EventNode::payloads(std::string_view name) const {
  std::vector<std::string> out;
  // events() returns a copy, so moving payloads out leaves the recording intact.
  for (auto& e : app_->events()) {
    if (e.name == name) out.push_back(std::move(e.payload));
  }
  return out;
}

// Events recorded before the call count too; clear() first to wait for a new one.
bool EventNode::wait_for_event(std::string_view name, std::optional<std::string> payload,
                               std::chrono::milliseconds limit) const {
  return wait_until(
      [&] {
        auto got = payloads(name);
        if (!payload) return !got.empty();
        return std::find(got.begin(), got.end(), *payload) != got.end();
      },
      limit);
}

bool connect(runtime::Runtime& runtime, EventNode& a, EventNode& b) {
  auto has = [](const std::vector<PeerId>& peers, const PeerId& p) {
    return std::find(peers.begin(), peers.end(), p) != peers.end();
  };
  // A refused dial is one already under way (mDNS may have started it).
  (void)runtime.block_on(a.network().dial_address_confirmed(b.loop_node().tcp_address()));
  return wait_until([&] { return has(runtime.block_on(a.network().get_connected_peers()), b.peer()); }) &&
         wait_until([&] { return has(runtime.block_on(b.network().get_connected_peers()), a.peer()); });
}

bool join_topic(runtime::Runtime& runtime, std::vector<EventNode*> nodes, const std::string& topic, bool with_mesh) {
  for (EventNode* n : nodes) {
    if (!runtime.block_on(n->network().subscribe_topic_confirmed(topic))) return false;
  }
  // Every node knows each of its connected fellows as a subscriber of the topic
  // (and, when asked, has at least one of them in its mesh).
  auto ready = [&](EventNode& n) {
    // Router and swarm are read on the node's own strand, where they may not change midway. With a
    // and b connected and c isolated, c has no fellows and is ready at once, even with
    // `with_mesh`.
    return on_strand(n.loop_node().strand(), [&] {
      auto& node = n.loop_node().node();
      const auto& router = node.behaviour.gossipsub->router();
      const auto known = router.topic_peers(topic);
      bool fellows = false;
      for (EventNode* other : nodes) {
        if (other == &n || !node.swarm->is_connected(other->peer())) continue;
        fellows = true;
        if (std::find(known.begin(), known.end(), other->peer()) == known.end()) return false;
      }
      return !with_mesh || !fellows || !router.mesh_peers(topic).empty();
    });
  };
  // Each poll starts again from the first node, so success needs all of them ready in one pass.
  return wait_until([&] {
    for (EventNode* n : nodes) {
      if (!ready(*n)) return false;
    }
    return true;
  });
}

// Taking lines drains the shared capture, so keep passing the same `seen`: a line drained into
// another vector is not found here. Lines from earlier calls still match.
bool logged(std::vector<std::string>& seen, std::string_view text) {
  for (auto& line : LogCapture::instance().take()) seen.push_back(std::move(line));
  return quorbelle::testing::count_containing(seen, text) > 0;
}

bool wait_for_log(std::vector<std::string>& seen, std::string_view text, std::chrono::milliseconds limit) {
  return wait_until([&] { return logged(seen, text); }, limit);
}

}  // namespace quorbelle::events::testing
