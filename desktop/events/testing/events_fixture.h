#pragma once
// Whole nodes for the handler's tests: each is a real network loop on 127.0.0.1
// with its own store and data folder, running handle_swarm_event, whose page
// events are recorded. Helpers connect nodes and let them join a topic.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/ed25519.h"
#include "desktop/events/handler_context.h"
#include "desktop/network/testing/loop_fixture.h"
#include "desktop/state/app_handle.h"

namespace quorbelle::events::testing {

using network::testing::on_strand;
using network::testing::wait_until;

// The page as the tests see it: every emitted event, in order.
class RecordingApp final : public state::AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  Status emit(std::string_view event, std::string payload) override;
  std::vector<Event> events() const;
  // How many were emitted, without copying them.
  std::size_t count() const;
  // Forgets what was emitted so far (tests sharing nodes start afresh).
  void clear();
  // From now on every emit fails (and records nothing), or works again.
  void fail_emits(bool fail);

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
  bool failing_ = false;
};

struct EventNodeOptions {
  // Changes to the shared handles before the loop starts.
  std::function<void(HandlerShared&)> prepare;
  runtime::Clock* clock = nullptr;
  // Whether the node finds the others by mDNS (and dials them); without it the
  // node's mDNS is on a port of its own, so only the test's dials connect nodes.
  bool lan_discovery = false;
  // The network handle, and the tasks that sleep on it, on `clock` as well.
  bool handle_on_loop_clock = false;
  // The swarm (its idle timeout among its limits) on `clock` as well.
  bool node_on_clock = false;
  // What the node's identify announces, when not the desktop application's.
  std::optional<std::string> agent_version;
  std::optional<std::string> protocol_version;
  // Whether the node speaks nerve sync, as a nerve does.
  bool nerve_sync = false;
  // The node's identity (a restarted node keeps its own); a fresh one when empty.
  std::optional<crypto::Ed25519KeyPair> keypair;
  // Its data folder, kept by the test for a restart; a fresh one when empty.
  std::optional<std::filesystem::path> data_dir;
};

class EventNode {
 public:
  EventNode(runtime::Runtime& runtime, EventNodeOptions options = {});
  EventNode(const EventNode&) = delete;
  EventNode& operator=(const EventNode&) = delete;

  network::testing::LoopNode& loop_node() { return *node_; }
  state::NetworkHandle& network() { return node_->network(); }
  const PeerId& peer() const { return node_->peer(); }
  const crypto::Ed25519KeyPair& keypair() const { return keypair_; }
  store::Store& store() { return *node_->store(); }
  const std::filesystem::path& data_dir() const { return node_->data_dir(); }
  HandlerShared& shared() { return *shared_; }
  RecordingApp& app() { return *app_; }

  // The events named `name` recorded so far.
  std::vector<std::string> payloads(std::string_view name) const;
  // Waits until an event named `name` was emitted (with `payload`, when given).
  bool wait_for_event(std::string_view name, std::optional<std::string> payload = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  crypto::Ed25519KeyPair keypair_;
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<HandlerShared> shared_;
  std::unique_ptr<network::testing::LoopNode> node_;
};

// Dials `b` from `a` and waits until each lists the other.
bool connect(runtime::Runtime& runtime, EventNode& a, EventNode& b);
// Subscribes every node to `topic` and waits until each one knows every node it
// is connected to as a subscriber and has a mesh for the topic, so that a
// publish reaches them all.
bool join_topic(runtime::Runtime& runtime, std::vector<EventNode*> nodes, const std::string& topic,
                bool with_mesh = false);

// Lines logged since the last call are added to `seen`; whether one holds `text`.
bool logged(std::vector<std::string>& seen, std::string_view text);
bool wait_for_log(std::vector<std::string>& seen, std::string_view text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quorbelle::events::testing
