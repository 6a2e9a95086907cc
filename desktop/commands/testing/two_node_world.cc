// The two-node world of the command suites, apart from CommandNode so that a
// target using single nodes needs neither the media server nor the fetch workers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/media/server/media_server.h"
#include "core/wire/group.h"
#include "desktop/commands/media_fetch.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/maintenance/fetch_workers.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::commands::testing {

bool TwoNodeWorld::step(bool ok, std::string_view what) {
  if (!ok && failure_.empty()) failure_ = "the two-node world did not come up: " + std::string(what);
  return ok;
}

TwoNodeWorld::TwoNodeWorld() {
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  runtime_ = std::make_unique<runtime::Runtime>(4);
  a_ = std::make_unique<CommandNode>(*runtime_, "Ana");
  b_ = std::make_unique<CommandNode>(*runtime_, "Bea");
  for (CommandNode* n : {a_.get(), b_.get()}) {
    for (const auto& [id, name] :
         {std::pair{kWorldGroup, kWorldGroupName}, std::pair{kWorldOtherGroup, kWorldOtherGroupName}}) {
      wire::Group g;
      g.id = id;
      g.name = std::string(name);
      if (!step(n->store().groups().save_group(g).has_value(), "saving a group")) return;
    }
  }
  b_->start_downloads();
  if (!step(events::testing::connect(*runtime_, a_->node(), b_->node()), "connecting A and B")) return;
  // Each in the other's routing table, as known application peers are once
  // they have met: provider records and lookups go between the two.
  runtime_->block_on(a_->node().network().kad_add_address(
      b_->node().peer(), b_->node().loop_node().tcp_address().without_p2p()));
  runtime_->block_on(b_->node().network().kad_add_address(
      a_->node().peer(), a_->node().loop_node().tcp_address().without_p2p()));
  for (const std::string& id : {kWorldGroup, kWorldOtherGroup}) {
    if (!step(events::testing::join_topic(*runtime_, {&a_->node(), &b_->node()}, wire::group_topic(id)),
              "joining a group's topic"))
      return;
  }

  // B's media server; what it cannot find goes to B's on-demand fetch.
  auto [hls_tx, hls_rx] = runtime::unbounded_channel<std::string>();
  media::server::MediaServerContext context;
  context.store = b_->node().shared().store;
  context.data_dir = b_->data_dir();
  context.hls_cache = b_->state().hls_cache;
  context.hls_fetch_tx = hls_tx;
  auto listener = media::server::MediaListener::bind_loopback();
  if (!step(listener.has_value(), "binding B's media server")) return;
  auto server = media::server::MediaServer::start(*runtime_, std::move(*listener), std::move(context));
  if (!step(server.has_value(), "starting B's media server")) return;
  b_server_ = std::move(*server);
  state::AppState* b_state = &b_->state();
  state::AppHandle* b_app = &b_->node().app();
  tasks::OnDemandFetch fetch = [b_state, b_app](std::string cid) {
    return fetch_media_on_demand_now(b_app, std::move(cid), std::string(), std::nullopt, *b_state);
  };
  runtime::spawn(runtime_->executor(), tasks::run_hls_fetch_worker(std::move(hls_rx), std::move(fetch)));
}

TwoNodeWorld::~TwoNodeWorld() {
  if (b_server_) b_server_->stop();
  b_server_.reset();
  b_.reset();
  a_.reset();
  runtime_.reset();
  ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
}

std::uint16_t TwoNodeWorld::b_media_port() const { return b_server_ ? b_server_->port() : 0; }

void TwoNodeWorld::forget_events() {
  a_->node().app().clear();
  b_->node().app().clear();
}

namespace {

TwoNodeWorld* g_world = nullptr;

// Takes the binary's world down once its last test has run.
class WorldTeardown final : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_world;
    g_world = nullptr;
  }
};

}  // namespace

TwoNodeWorld& TwoNodeWorld::shared() {
  if (g_world == nullptr) {
    g_world = new TwoNodeWorld();
    // Registered while the tests run, it is still torn down after the last one.
    ::testing::AddGlobalTestEnvironment(new WorldTeardown);
  }
  return *g_world;
}

}  // namespace quorbelle::desktop::commands::testing
