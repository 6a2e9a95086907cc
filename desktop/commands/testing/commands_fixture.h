#pragma once
// The command tests' world: a real store in a temporary folder, a network handle
// whose loop is a recorder the test answers (the commands it received, scripted
// replies), a manual clock for every delay and time limit, a recorded event
// sink, and the dispatcher with its built bodies. Everything runs on one local
// loop that the test turns; HTTP work that goes to the blocking pool comes back
// to it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/crypto/peer_id.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/blocking_work.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::commands::testing {

using state::NetworkCommand;
using Reply = std::shared_ptr<std::optional<CommandReply>>;

class CommandsTest : public ::testing::Test {
 protected:
  explicit CommandsTest(std::size_t channel_capacity = state::kCommandChannelCapacity)
      : net(channel_capacity),
        key(crypto::Ed25519KeyPair::generate()),
        peer(crypto::PeerId::from_ed25519(key.public_key())) {
    auto opened = store::Store::open(dir / "db", {.processors = 2});
    EXPECT_TRUE(opened) << opened.error().message();
    store = std::shared_ptr<store::Store>(std::move(*opened));
    state::AppState::Inputs in{.network = *net.handle, .local_peer_id = peer};
    in.store = store;
    in.profile = wire::UserIdentity{peer.to_bytes(), "Ana", "", 1, {}};
    in.data_dir = dir.path();
    in.keypair_bytes = crypto::encode_private_key(key);
    in.content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
    app = std::make_unique<state::AppState>(std::move(in));
    dispatcher = std::make_unique<Dispatcher>(DispatchContext{
        .state = app.get(), .handle = &events, .executor = net.loop.executor(), .restart = {}});
    handler = dispatcher->invoke_handler();
  }

  // Work still on the blocking pool resumes on this loop: it is let come back
  // before the loop goes away.
  ~CommandsTest() override {
    EXPECT_TRUE(run_until([] { return blocking_work_in_flight() == 0; })) << "blocking work still running";
    while (net.loop.poll() > 0) {
    }
  }

  // Starts a call; its reply appears once the loop has run it to its end.
  Reply start(const std::string& name, const std::string& json) {
    return state::testing::start(net.loop, handler(name, json));
  }

  // Turns the loop (and waits for blocking work) until `done` holds; false after
  // ten seconds of real time.
  // The bound only ends a test that would never finish: a command that parses a
  // manifest of several MiB unoptimised took over 10 s beside a full parallel run.
  bool run_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (net.loop.poll() == 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }

  // Runs a call that needs nothing of the network loop to its reply.
  CommandReply call(const std::string& name, const std::string& json = "{}") {
    Reply reply = start(name, json);
    EXPECT_TRUE(run_until([&] { return reply->has_value(); })) << name << " did not answer";
    return reply->has_value() ? **reply : CommandReply::error("no answer");
  }

  // Answers every command as it arrives with `answer`, recording each.
  void serve(std::function<void(NetworkCommand&)> answer) {
    net.serve([this, answer = std::move(answer)](NetworkCommand& c) {
      received.emplace_back(c.name());
      if (auto* p = std::get_if<NetworkCommand::Publish>(&c.kind)) published.push_back({p->topic, p->data, {}});
      if (auto* s = std::get_if<NetworkCommand::Subscribe>(&c.kind)) subscribed.push_back(s->topic);
      if (auto* u = std::get_if<NetworkCommand::Unsubscribe>(&c.kind)) unsubscribed.push_back(u->topic);
      if (answer) answer(c);
      // A publish that asks whether it went out went out, unless `answer` said
      // otherwise first (a second answer is dropped).
      if (auto* p = std::get_if<NetworkCommand::Publish>(&c.kind); p && p->reply) (void)p->reply->send(Status{});
    });
  }
  // A loop that confirms every subscription and answers lookups with nothing.
  static void confirm_subscriptions(NetworkCommand& c) {
    if (auto* s = std::get_if<NetworkCommand::Subscribe>(&c.kind); s && s->reply)
      (void)s->reply->send(Status{});
    if (auto* f = std::get_if<NetworkCommand::FindGroupMembers>(&c.kind)) (void)f->reply.send({});
    if (auto* g = std::get_if<NetworkCommand::GetConnectedPeers>(&c.kind)) (void)g->reply.send({});
  }

  // Moves the manual clock in steps, turning the loop between them.
  void advance(std::chrono::milliseconds total,
               std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
      net.clock.advance(step);
      while (net.loop.poll() > 0) {
      }
    }
  }

  // Open to the tasks a test starts by hand.
 public:
  quorbelle::testing::TempDir dir;
  state::testing::HandleFixture net;
  crypto::Ed25519KeyPair key;
  crypto::PeerId peer;
  std::shared_ptr<store::Store> store;
  std::unique_ptr<state::AppState> app;
  state::testing::RecordingAppHandle events;
  std::unique_ptr<Dispatcher> dispatcher;
  shell::InvokeHandler handler;

  std::vector<std::string> received;
  std::vector<NetworkCommand::Publish> published;
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;
};

}  // namespace quorbelle::desktop::commands::testing
