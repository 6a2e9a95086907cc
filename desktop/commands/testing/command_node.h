#pragma once
// Whole nodes for command tests: a real network loop on 127.0.0.1 with its own
// store, data folder and event handling (events::testing::EventNode), wrapped in
// the AppState a running application builds around it and the dispatcher with
// every built body. A test invokes commands by name with JSON arguments, as the
// page does, and sees what the other nodes receive. TwoNodeWorld puts two of them
// together as the two-node command suites use them, once per test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/runtime.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/events/testing/events_fixture.h"

namespace quorbelle::media::server {
class MediaServer;
}

namespace quorbelle::desktop::commands::testing {

class CommandNode {
 public:
  // `display_name` becomes the profile's name.
  CommandNode(runtime::Runtime& runtime, std::string display_name,
              events::testing::EventNodeOptions options = {});
  ~CommandNode();
  CommandNode(const CommandNode&) = delete;
  CommandNode& operator=(const CommandNode&) = delete;

  events::testing::EventNode& node() { return *node_; }
  state::AppState& state() { return *state_; }
  const DispatchContext& context() const { return context_; }
  store::Store& store() { return node_->store(); }
  const std::filesystem::path& data_dir() const { return node_->data_dir(); }

  // The command's answer, or an error answer "no answer within <limit>".
  CommandReply invoke(std::string_view name, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts the node's download scheduler as the application does (the items of
  // its network handle's download queue, "media-ready" to its page); it is
  // stopped with the node.
  void start_downloads();

  // Runs a task on the shared runtime and waits for it (at most `limit`).
  template <class T>
  std::optional<T> run(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  runtime::Runtime& runtime_;
  std::unique_ptr<events::testing::EventNode> node_;
  std::unique_ptr<state::AppState> state_;
  DispatchContext context_;
  std::unique_ptr<Dispatcher> dispatcher_;
  struct Downloads;
  std::unique_ptr<Downloads> downloads_;
};

// The groups both nodes of a TwoNodeWorld hold and have joined.
inline const std::string kWorldGroup(64, 'a');
inline constexpr std::string_view kWorldGroupName = "Vacaciones 2026";
inline const std::string kWorldOtherGroup(64, 'b');
inline constexpr std::string_view kWorldOtherGroupName = "Otro";

// Two command nodes on 127.0.0.1 on one runtime, A ("Ana") and B ("Bea"), set up
// as two running applications that share groups would be: both hold and have
// joined kWorldGroup and kWorldOtherGroup, they are connected and in each other's
// DHT routing table (so provider records travel between them), and B runs its
// download scheduler and its local media server, whose missing HLS segments go to
// B's on-demand fetch through the HLS-fetch worker. `files()` is a folder outside
// both data folders, for the files a test hands to a node as the page would.
//
// Tests of one binary share one world (`shared()`): bringing two nodes up costs
// more than most of their tests, and nothing a test leaves behind there (stored
// messages and files, a blocklist entry of its own content) changes what another
// one checks, as long as each test names its own files.
class TwoNodeWorld {
 public:
  TwoNodeWorld();
  ~TwoNodeWorld();
  TwoNodeWorld(const TwoNodeWorld&) = delete;
  TwoNodeWorld& operator=(const TwoNodeWorld&) = delete;

  // The world of this test binary, made by the first test that asks for it and
  // taken down after the binary's last test.
  static TwoNodeWorld& shared();

  // Whether every step of the set-up worked; otherwise what failed.
  bool up() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  runtime::Runtime& runtime() { return *runtime_; }
  CommandNode& a() { return *a_; }
  CommandNode& b() { return *b_; }
  const std::filesystem::path& files() const { return files_.path(); }
  // The port of B's media server on 127.0.0.1.
  std::uint16_t b_media_port() const;
  // Forgets the page events both nodes recorded so far.
  void forget_events();

 private:
  bool step(bool ok, std::string_view what);

  std::unique_ptr<runtime::Runtime> runtime_;
  quorbelle::testing::TempDir files_;
  std::unique_ptr<CommandNode> a_;
  std::unique_ptr<CommandNode> b_;
  std::shared_ptr<media::server::MediaServer> b_server_;
  std::string failure_;
};

// The base of a suite on the binary's shared world: each test starts with the
// world up and the page events of both nodes forgotten.
class TwoNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world().up()) << world().failure();
    world().forget_events();
  }
  static TwoNodeWorld& world() { return TwoNodeWorld::shared(); }
  static CommandNode& A() { return world().a(); }
  static CommandNode& B() { return world().b(); }
};

template <class T>
std::optional<T> CommandNode::run(runtime::Task<T> task, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::pair<std::mutex, std::optional<T>>>();
  runtime::spawn(runtime_.executor(),
                 [](runtime::Task<T> t,
                    std::shared_ptr<std::pair<std::mutex, std::optional<T>>> out) -> runtime::Task<void> {
                   T value = co_await std::move(t);
                   std::lock_guard guard(out->first);
                   out->second.emplace(std::move(value));
                 }(std::move(task), slot));
  const bool done = network::testing::wait_until(
      [&] {
        std::lock_guard guard(slot->first);
        return slot->second.has_value();
      },
      limit);
  if (!done) return std::nullopt;
  std::lock_guard guard(slot->first);
  return std::move(slot->second);
}

}  // namespace quorbelle::desktop::commands::testing
