// The Vezuz commands between two real nodes on 127.0.0.1: S is a storage peer
// holding fragments (files in its Vezuz store and their rows), A switches its
// Vezuz role on with its ingest running as the network loop starts it. The shard listing travels over the lethe-query protocol, the
// fragments over the media protocol, and the availability check asks B again.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/file_io.h"
#include "core/base/sha256.h"
#include "core/lethe/storage.h"
#include "core/testing/log_capture.h"
#include "desktop/commands/lethe.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/network/lethe_callbacks.h"
#include "desktop/state/app_state.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;
using testing::CommandNode;
namespace fs = std::filesystem;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A fragment in a node's Vezuz store as its ingest leaves it: the file (and its MIME
// side file) at its root, and the row, unsharded as a node of a small network
// keeps it.
std::string hold_on(CommandNode& node, const std::string& body) {
  const std::string cid = sha256_hex(bytes_of(body));
  const fs::path root = lethe::lethe_root_for_cid(node.data_dir(), cid);
  const Bytes data = bytes_of(body);
  auto stored = lethe::store_lethe_fragment(root, cid, ByteView(data.data(), data.size()), "image/png");
  EXPECT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(node.store().lethe().save_lethe_fragment(cid, "image/png", body.size(), "", 0));
  return cid;
}

bool holds(CommandNode& node, const std::string& cid) {
  auto held = node.store().lethe().has_lethe_fragment(cid);
  return held && *held;
}

// A, a desktop node, and S, a storage node (its agent is not the desktop's, so
// A's identify handling files it in A's Vezuz registry as it would a volunteer),
// connected on one runtime.
class LetheNodesTest : public ::testing::Test {
 protected:
  LetheNodesTest() {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    runtime_ = std::make_unique<runtime::Runtime>(4);
    a_ = std::make_unique<CommandNode>(*runtime_, "Ana");
    s_ = std::make_unique<CommandNode>(*runtime_, "Vezuz", events::testing::EventNodeOptions{.agent_version = "quorbelle-vezuz/1"});
  }
  ~LetheNodesTest() override {
    ingest_.reset();
    s_.reset();
    a_.reset();
    runtime_.reset();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }
  CommandNode& A() { return *a_; }
  CommandNode& S() { return *s_; }

  // A's Vezuz ingest and loops, started as the network loop starts them, the
  // scan sender in A's ingest slot for the switch to hand to its scan and pass.
  void start_ingest_on_a() {
    state::AppState& a = A().state();
    network::LetheTaskInputs in{.network = a.network};
    in.store = a.store;
    in.data_dir = a.data_dir;
    in.config = lethe_config_source(a.lethe_config);
    in.app = std::shared_ptr<state::AppHandle>(&A().node().app(), [](state::AppHandle*) {});
    in.keypair = A().node().shared().node_keypair;
    in.ingest_pause_until_ms = a.ingest_pause_until_ms;
    in.sync_sources = sync_source_collector(a);
    in.executor = runtime_->executor();
    ingest_ = network::start_lethe_tasks(std::move(in));
    auto slot = a.lethe_ingest_slot;
    const auto fill = [](decltype(slot) s, runtime::Sender<lethe::IngestItem> scan) -> runtime::Task<bool> {
      auto guard = co_await s->lock();
      if (!guard) co_return false;
      **guard = std::move(scan);
      co_return true;
    };
    const std::optional<bool> filled = A().run(fill(slot, ingest_->scan));
    ASSERT_TRUE(filled && *filled);
  }

  // Whether A's registry lists S.
  bool a_knows_s() {
    auto registry = A().state().lethe_registry;
    auto known = A().run([](decltype(registry) r, crypto::PeerId s) -> runtime::Task<bool> {
      auto guard = co_await r->lock();
      co_return guard && (**guard).contains(s);
    }(registry, S().node().peer()));
    return known && *known;
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<CommandNode> a_;
  std::unique_ptr<CommandNode> s_;
  std::optional<lethe::IngestHandle> ingest_;
};

TEST_F(LetheNodesTest, SwitchingOnListsAStoragePeersShardIngestsItAndThenCountsThatPeer) {
  LogCapture& log = LogCapture::instance();
  (void)log.take();
  const std::vector<std::string> bodies = {"lethe nodes: fragment one", "lethe nodes: fragment two",
                                           std::string(300'000, 'z') + "lethe nodes: a larger fragment"};
  std::vector<std::string> cids;
  for (const std::string& body : bodies) cids.push_back(hold_on(S(), body));
  const std::string unheld = sha256_hex(bytes_of("lethe nodes: held by nobody"));
  for (const std::string& cid : cids) ASSERT_FALSE(holds(A(), cid));

  ASSERT_TRUE(events::testing::connect(*runtime_, A().node(), S().node()));
  // Filed by A's identify handling, as a storage peer that connects is.
  ASSERT_TRUE(network::testing::wait_until([&] { return a_knows_s(); }));
  start_ingest_on_a();
  const CommandReply on = A().invoke("toggle_lethe", json{{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;

  // The pass (3 s after the switch) lists B's shard and hands each fragment to
  // the ingest, which fetches it from S.
  const bool ingested = network::testing::wait_until(
      [&] {
        for (const std::string& cid : cids) {
          if (!holds(A(), cid)) return false;
        }
        return true;
      },
      60s);
  const std::vector<std::string> lines = log.take();
  if (!ingested) {
    for (const std::string& line : lines) {
      if (line.find("LETHE") != std::string::npos || line.find("INGEST") != std::string::npos) ADD_FAILURE() << line;
    }
  }
  ASSERT_TRUE(ingested);
  EXPECT_EQ(count_containing(lines, "[LETHE-SYNC] pass complete: 3 enqueued, 3 unique CIDs seen, 3 total reported, "
                                    "0 errors"),
            1);
  for (std::size_t i = 0; i < cids.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = lethe::find_lethe_fragment(A().data_dir(), cids[i]) / cids[i].substr(0, 2) / cids[i];
    auto read = read_file(file);
    ASSERT_TRUE(read) << file;
    EXPECT_EQ(*read, bytes_of(bodies[i]));
  }
  EXPECT_EQ(A().node().payloads("lethe-fragment-stored").size(), cids.size());

  // The availability check finds no replica in the census and asks S, the
  // registry's peer covering every id: S holds the three, not the fourth.
  std::vector<std::string> asked = cids;
  asked.push_back(unheld);
  const CommandReply counted = A().invoke("check_lethe_availability", json{{"cids", asked}});
  ASSERT_TRUE(counted.ok) << counted.text;
  const json expected = {{cids[0], 1}, {cids[1], 1}, {cids[2], 1}, {unheld, 0}};
  EXPECT_EQ(json::parse(counted.text), expected);

}

}  // namespace
}  // namespace quorbelle::desktop::commands
