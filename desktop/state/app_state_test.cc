/*
 * Checks the state object that the desktop app starts from: its initial values, the moderation
 * switch read from stored settings, and the sharing of its members between copies. A fixture opens
 * a real store in a temporary directory, and the tests build a state from fixed inputs on top of
 * it. Members behind an awaited lock are read by small coroutines run on a local loop; the others
 * are read directly.
 */
#include "desktop/state/app_state.h"

#include <gtest/gtest.h>

#include "core/store/config_keys.h"
#include "core/testing/temp_dir.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::state {
namespace {

using testing::HandleFixture;

// Throws when the store cannot open, because the fatal assertions of gtest return from the
// function and so cannot stand in a constructor.
struct StateFixture {
  StateFixture() {
    auto opened = store::Store::open(dir / "db");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::shared_ptr<store::Store>(std::move(*opened));
  }

  // Builds a new state on each call, but every one shares this fixture's store and network handle.
  // The moderation flag comes from the store at call time, so a setting must be written before
  // this call to show up in the state.
  AppState make_state() {
    return AppState(AppState::Inputs{
        .network = *handles.handle,
        .store = store,
        .profile = wire::UserIdentity{{1, 2}, "anon_00000000", "", 10, {}},
        .data_dir = dir.path(),
        .nerve_enabled = true,
        .mnemonic = "abandon ability",
        .nostr_relay_endpoints = {"wss://relay.one", "wss://relay.two"},
        .hls_cache = nullptr,
        .lethe_config = ui::LetheConfig{true, 50, {"ab"}, 8, 0},
        .lethe_registry = {},
        .content_filter = nullptr,
        .moderation_enabled = read_moderation_switch(*store),
        .keypair_bytes = {8, 1, 18},
        .local_peer_id = peer,
        .media_server_port = 45123,
        .identity_is_new = true,
    });
  }

  // Members are destroyed in reverse order, so the directory is declared first and is removed only
  // after the fixture has let go of the store whose files lie in it.
  quorbelle::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  HandleFixture handles;
  PeerId peer = PeerId::random();
};

TEST(AppStateTest, StartsWithTheFixedInitialValues) {
  StateFixture f;
  AppState state = f.make_state();
  const ui::NetworkStatus status = state.network_status->get();
  EXPECT_EQ(status.nat_status, "Desconocido");
  EXPECT_EQ(status.hole_punch_detail, "");
  EXPECT_EQ(status.ip_stack, "Detectando...");
  EXPECT_EQ(status.upnp_status, "pending");
  EXPECT_EQ(status.upnp_detail, "Esperando puertos...");
  EXPECT_EQ(status.nostr_status, "Conectando...");
  EXPECT_TRUE(status.strategies.empty() && status.bootstrap_entries.empty() && status.nerve_entries.empty() &&
              status.mdns_entries.empty());
  EXPECT_EQ(status.direct_connections + status.relay_connections + status.relay_peer_circuits +
                status.nostr_peers_discovered,
            0u);
  EXPECT_FALSE(status.hole_punch_attempted || status.hole_punch_success || status.hole_punch_failed ||
               status.relay_active || status.relay_reservation_only);

  EXPECT_FALSE(state.current_group->get().has_value());
  EXPECT_EQ(state.nerve_scope->get(), "all");
  EXPECT_TRUE(state.nerve_enabled->get());
  // Three values are added into one check; a nonzero value in one of them is enough to fail it.
  EXPECT_EQ(state.shared_value_a->load() + state.foreground_until_ms->load() + state.shared_value_c->load(), 0u);
  EXPECT_FALSE(state.cancel_all_downloads->load());
  EXPECT_TRUE(state.moderation_enabled->load());
  EXPECT_EQ(*state.keypair_bytes, (Bytes{8, 1, 18}));
  EXPECT_EQ(state.local_peer_id, f.peer);
  EXPECT_EQ(state.media_server_port, 45123);
  EXPECT_TRUE(state.identity_is_new);
  // The input was null, so the filter found here was made by the state itself, and it blocks
  // nothing yet.
  ASSERT_NE(state.content_filter, nullptr);
  EXPECT_FALSE(state.content_filter->read([](const ContentFilter& c) { return c.is_blocked_sha256("x"); }));

  runtime::LocalLoop loop;
  // The state is passed as an argument rather than captured: a coroutine keeps its parameters in
  // its frame, while captures stay in the lambda object and die with it.
  auto relays = loop.run([](AppState& s) -> runtime::Task<std::vector<RelayEntry>> {
    auto guard = co_await s.nostr_relays->lock();
    co_return **guard;
  }(state));
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_EQ(relays[1].endpoint, "wss://relay.two");
  EXPECT_EQ(relays[1].status, "pending");
  EXPECT_EQ(relays[1].detail, "");
  auto mnemonic = loop.run([](AppState& s) -> runtime::Task<std::string> {
    auto guard = co_await s.mnemonic->lock();
    co_return **guard;
  }(state));
  EXPECT_EQ(mnemonic, "abandon ability");
}

TEST(AppStateTest, TheModerationSwitchIsOnUnlessSetToSomethingOtherThanTrue) {
  StateFixture f;
  EXPECT_TRUE(read_moderation_switch(*f.store));  // absent
  // The comparison is exact and case-sensitive. A stored empty string counts as set and turns the
  // switch off, unlike a missing key.
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {"", false}, {"1", false}};
  for (const auto& [text, on] : cases) {
    ASSERT_TRUE(f.store->settings().set_config(store::config_keys::kModerationFilterEnabled, text));
    EXPECT_EQ(read_moderation_switch(*f.store), on) << text;
  }
}

TEST(AppStateTest, CopiedMembersAreTheSameObjects) {
  StateFixture f;
  AppState state = f.make_state();
  // Copying the member copies a pointer, so the address inserted through the copy is found through
  // the state.
  auto nerve_urls = state.nerve_urls;  // what a task is handed
  nerve_urls->with([](StringSet& urls) { urls.insert("http://10.0.0.1:8080"); });
  EXPECT_TRUE(state.nerve_urls->with([](StringSet& urls) { return urls.contains("http://10.0.0.1:8080"); }));
  // The handle is copied by value, yet a peer marked through the copy is seen through the
  // fixture's original, so the copies share their record of seen peers.
  NetworkHandle handle = state.network;
  handle.mark_peer_seen(f.peer);
  EXPECT_TRUE(f.handles.handle->peer_seen_within(f.peer, std::chrono::seconds(1)));
}

}  // namespace
}  // namespace quorbelle::desktop::state
