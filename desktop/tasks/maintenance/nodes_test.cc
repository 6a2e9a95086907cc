// The maintenance tasks between real nodes on 127.0.0.1: each a network loop
// with its own node, store and folder (and, where the task needs it, the whole
// swarm event handler), the tasks on a manual clock that the test runs forward
// while the nodes talk in real time.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "core/testing/log_capture.h"
#include "core/wire/chat_message.h"
#include "core/wire/group.h"
#include "desktop/events/testing/events_fixture.h"
#include "desktop/network/command_handler.h"
#include "desktop/network/loop_events.h"
#include "desktop/network/testing/loop_fixture.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/tasks/maintenance/announcements.h"
#include "desktop/tasks/maintenance/dht_republish.h"
#include "desktop/tasks/maintenance/media_health.h"
#include "p2p/tcp/dial_filter.h"

namespace quorbelle::desktop::tasks {
namespace {

using namespace std::chrono_literals;
using network::testing::LoopNode;
using network::testing::LoopNodeOptions;
using network::testing::wait_until;
using state::testing::RecordingAppHandle;
namespace node = p2p::node;

// What a node's handler saw: gossip by topic, and the pin requests it was sent.
struct Seen {
  std::mutex lock;
  std::vector<std::pair<std::string, Bytes>> gossip;
  std::vector<wire::PinRequest> pins;

  std::vector<wire::GossipEnvelope> envelopes(const std::string& topic) {
    std::lock_guard guard(lock);
    std::vector<wire::GossipEnvelope> out;
    for (const auto& [t, data] : gossip) {
      if (t != topic) continue;
      // The test's own probes are no envelopes of a type.
      auto e = wire::GossipEnvelope::decode(data);
      if (e && e->envelope_type != 0) out.push_back(*e);
    }
    return out;
  }
  bool saw_data(const std::string& topic, const Bytes& data) {
    std::lock_guard guard(lock);
    return std::find(gossip.begin(), gossip.end(), std::make_pair(topic, data)) != gossip.end();
  }
  std::set<std::string> pinned() {
    std::lock_guard guard(lock);
    std::set<std::string> out;
    for (const auto& p : pins) out.insert(p.cid);
    return out;
  }
};

network::SwarmEventHandler recording_handler(std::shared_ptr<Seen> seen) {
  return [seen](p2p::SwarmEvent event, network::LoopContext& loop) -> runtime::Task<void> {
    if (auto* b = std::get_if<p2p::BehaviourEvent>(&event)) {
      if (auto* g = b->behaviour == "gossipsub" ? std::any_cast<p2p::gossipsub::Event>(&b->event) : nullptr) {
        if (auto* m = std::get_if<p2p::gossipsub::Message>(g)) {
          std::lock_guard guard(seen->lock);
          seen->gossip.emplace_back(m->topic, m->data);
        }
      }
      if (b->behaviour == "pin_request") {
        if (auto* e = std::any_cast<node::PinRequestBehaviour::Event>(&b->event)) {
          if (auto* m = std::get_if<node::PinRequestBehaviour::Message>(e)) {
            if (auto* in = std::get_if<node::PinRequestBehaviour::InboundRequest>(&m->message)) {
              std::lock_guard guard(seen->lock);
              seen->pins.push_back(in->request);
            }
          }
        }
      }
    }
    network::settle_peer_bookkeeping(event, loop);
    network::answer_unserved_request(event, loop);
    co_return;
  };
}

wire::Group group(std::string id, std::string name) {
  wire::Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.created_at = 1'700'000'000;
  return g;
}

std::string cid_of(char c) { return std::string(64, c); }

void add_media_message(store::Store& store, const std::string& cid) {
  wire::ChatMessage m;
  m.id = "m-" + cid.substr(0, 6);
  m.group_id = "g";
  m.timestamp = 1;
  m.media_cid = cid;
  ASSERT_TRUE(store.messages().insert_message(m));
}

class Nodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
    (void)quorbelle::testing::LogCapture::instance().take();
  }
  // The tasks the test started on the runtime stop before the manual clock they
  // sleep on goes (it is destroyed first): one that woke up to find it gone would
  // sleep on freed memory.
  void TearDown() override {
    runtime.stop();
    ::unsetenv(p2p::tcp::kAllowLoopbackEnv);
  }

  void connect(LoopNode& a, LoopNode& b) {
    ASSERT_TRUE(runtime.block_on(a.network().dial_address_confirmed(b.tcp_address())));
    ASSERT_TRUE(wait_until([&] { return connected(a, b) && connected(b, a); }));
    runtime.block_on(a.network().kad_add_address(b.peer(), b.tcp_address().without_p2p()));
    runtime.block_on(b.network().kad_add_address(a.peer(), a.tcp_address().without_p2p()));
  }
  bool connected(LoopNode& from, LoopNode& to) {
    const auto peers = runtime.block_on(from.network().get_connected_peers());
    return std::find(peers.begin(), peers.end(), to.peer()) != peers.end();
  }
  // Runs the tasks' clock forward a second at a time, giving the nodes real time
  // in between, until `done` holds (false after `limit` of task time). With
  // `asleep`, each second waits first until that many tasks sleep on the clock:
  // a lookup over the real network then takes no task time, however slow the
  // machine, and `limit` counts the tasks' own schedule alone.
  bool run_tasks_until(const std::function<bool()>& done, runtime::Duration limit = 900s, std::size_t asleep = 0) {
    for (runtime::Duration t{}; t < limit; t += 1s) {
      if (done()) return true;
      if (!wait_until([&] { return clock.sleepers() >= asleep; }, 60s)) return false;
      clock.advance(1s);
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  TaskTime time() { return TaskTime{.clock = &clock}; }

  runtime::Runtime runtime{4};
  runtime::ManualClock clock;
};

// A's groups and media become findable by B, B counts both as members of the
// group they share, and A's re-announcement reaches B on the right topics.
TEST_F(Nodes, RecordsProvidersMemberCountsAndAnnouncementsReachThePeer) {
  auto b_seen = std::make_shared<Seen>();
  LoopNode a(runtime);
  LoopNode b(runtime, {.event_handler = recording_handler(b_seen)});
  connect(a, b);

  const std::string shared_id = cid_of('1');
  const std::string placeholder_id = cid_of('2');
  ASSERT_TRUE(a.store()->groups().save_group(group(shared_id, "Fotos")));
  ASSERT_TRUE(a.store()->groups().save_group(group(placeholder_id, "grupo_ab12")));
  ASSERT_TRUE(b.store()->groups().save_group(group(shared_id, "Fotos")));
  const std::string media = cid_of('c');
  std::filesystem::create_directories(a.data_dir() / "media");
  std::ofstream(a.data_dir() / "media" / media) << "the bytes";
  add_media_message(*a.store(), media);

  // B follows both group topics; A learns of it before anything is announced.
  for (const auto& id : {shared_id, placeholder_id}) {
    ASSERT_TRUE(runtime.block_on(b.network().subscribe_topic_confirmed(wire::group_topic(id))));
  }
  for (const auto& topic : {wire::group_topic(shared_id), wire::group_topic(placeholder_id), wire::directory_topic()}) {
    int n = 0;
    ASSERT_TRUE(wait_until([&] {
      const Bytes probe{'p', static_cast<std::uint8_t>(n++ % 200)};
      a.network().publish_to_topic(topic, probe);
      std::this_thread::sleep_for(20ms);
      return b_seen->saw_data(topic, probe);
    }));
  }


  auto b_app = std::make_shared<RecordingAppHandle>();
  auto b_counts = std::make_shared<MemberCounts>();
  runtime::spawn(runtime.executor(), run_dht_republish(a.store(), a.network(), time()));
  runtime::spawn(runtime.executor(), run_media_provider_announce(a.store(), a.network(), a.data_dir(), time()));
  runtime::spawn(runtime.executor(), run_membership_announce(a.store(), a.network(), time()));
  runtime::spawn(runtime.executor(), run_membership_announce(b.store(), b.network(), time()));
  runtime::spawn(runtime.executor(), run_directory_reannounce(a.store(), a.network(), a.peer().to_bytes(), time()));
  runtime::spawn(runtime.executor(), run_member_count_refresh(b.store(), b.network(), b_app, b_counts, time()));

  // Both membership records (35 s) are in the DHT before B's first refresh (50 s).
  ASSERT_TRUE(run_tasks_until([&] {
    return runtime.block_on(b.network().find_group_members(shared_id)).count(a.peer()) == 1;
  }, 49s));
  const auto before_refresh = runtime.block_on(b.network().find_group_members(shared_id));
  ASSERT_EQ(before_refresh.size(), 2u);
  // The member count of the shared group becomes 2 in that refresh.
  auto count = [&] { return b_counts->with([&](auto& m) { return m.count(shared_id) ? m.at(shared_id) : 0; }); };
  ASSERT_TRUE(run_tasks_until([&] { return count() == 2; }, 60s)) << "count " << count();
  auto updated = [&] {
    int n = 0;
    for (const auto& e : b_app->events()) n += e.name == "group-members-updated" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(run_tasks_until([&] { return updated() >= 1; }, 5s));
  EXPECT_EQ(updated(), 1);

  // The group record, put at 60 s.
  const std::string key = wire::group_record_key(shared_id);
  std::optional<wire::Group> record;
  ASSERT_TRUE(run_tasks_until([&] {
    auto lookup = runtime.block_on(b.network().dht_get_record(Bytes(key.begin(), key.end())));
    if (!lookup) return false;
    auto found = runtime.block_on(lookup->recv());
    if (found && found->has_value()) record = **found;
    return record.has_value();
  }, 120s));
  EXPECT_EQ(record->name, "Fotos");

  // The provider records of A's file and of A's membership.
  const auto media_providers = runtime.block_on(b.network().find_media_providers(media));
  EXPECT_EQ(media_providers.count(a.peer()), 1u);
  const auto members = runtime.block_on(b.network().find_group_members(shared_id));
  EXPECT_EQ(members.count(a.peer()), 1u);

  // The re-announcement (45 s): GroupAnnounce of both groups on the directory,
  // GroupMeta only on the topic of the group with a real name.
  ASSERT_TRUE(wait_until([&] { return b_seen->envelopes(wire::directory_topic()).size() >= 2; }));
  // A last message on the placeholder group's topic, published after the
  // re-announcement: once it is in, a GroupMeta there would have been too.
  const Bytes sentinel{'e', 'n', 'd'};
  a.network().publish_to_topic(wire::group_topic(placeholder_id), sentinel);
  ASSERT_TRUE(wait_until([&] { return b_seen->saw_data(wire::group_topic(placeholder_id), sentinel); }));
  std::set<std::string> announced;
  for (const auto& e : b_seen->envelopes(wire::directory_topic())) {
    EXPECT_EQ(e.envelope_type, 8);
    EXPECT_EQ(e.sender_peer_id, a.peer().to_bytes());
    announced.insert(wire::Group::decode(e.payload).value().id);
  }
  EXPECT_EQ(announced, (std::set<std::string>{shared_id, placeholder_id}));
  const auto meta = b_seen->envelopes(wire::group_topic(shared_id));
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].envelope_type, 7);
  EXPECT_TRUE(b_seen->envelopes(wire::group_topic(placeholder_id)).empty());
}

// A group made after the first count, then joined by a second node, as the
// group commands do it (saved, its topic followed, the membership announced):
// within a minute of the join both nodes count both members, and both pages are
// told. The newcomer counts its new group one step after it appears; the
// creator hears of the newcomer through its subscription to the group's topic.
TEST_F(Nodes, BothSidesCountAJoinWithinAMinute) {
  struct Side {
    std::shared_ptr<MemberChanges> changes = std::make_shared<MemberChanges>();
    std::shared_ptr<MemberCounts> counts = std::make_shared<MemberCounts>();
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    std::uint64_t count(const std::string& id) const {
      return counts->with([&](auto& m) { return m.count(id) ? m.at(id) : 0; });
    }
    std::size_t told() const {
      std::size_t n = 0;
      for (const auto& e : app->events()) n += e.name == kGroupMembersUpdatedEvent ? 1 : 0;
      return n;
    }
  };
  Side creator_side, joiner_side;
  auto with_changes = [](const Side& side) {
    return events::testing::EventNodeOptions{
        .prepare = [changes = side.changes](events::HandlerShared& s) { s.member_changes = changes; }};
  };
  events::testing::EventNode creator(runtime, with_changes(creator_side));
  events::testing::EventNode joiner(runtime, with_changes(joiner_side));
  ASSERT_TRUE(events::testing::connect(runtime, creator, joiner));
  runtime.block_on(creator.network().kad_add_address(joiner.peer(), joiner.loop_node().tcp_address().without_p2p()));
  runtime.block_on(joiner.network().kad_add_address(creator.peer(), creator.loop_node().tcp_address().without_p2p()));
  for (auto [node, side] : {std::pair{&creator, &creator_side}, std::pair{&joiner, &joiner_side}}) {
    runtime::spawn(runtime.executor(), run_member_count_refresh(node->loop_node().store(), node->network(), side->app,
                                                                side->counts, time(), side->changes));
  }
  // The first count (50 s) finds no group on either side.
  constexpr std::size_t kTasks = 2;
  ASSERT_TRUE(run_tasks_until([&] { return creator_side.told() == 1 && joiner_side.told() == 1; }, 55s, kTasks));

  const std::string id = cid_of('7');
  const wire::Group made = group(id, "Amigos");
  auto take_part = [&](events::testing::EventNode& node) {
    ASSERT_TRUE(node.store().groups().save_group(made));
    ASSERT_TRUE(runtime.block_on(node.network().subscribe_topic_confirmed(wire::group_topic(id))));
    runtime.block_on(node.network().provide_group_membership(id));
  };
  ASSERT_NO_FATAL_FAILURE(take_part(creator));
  ASSERT_TRUE(run_tasks_until([&] { return creator_side.count(id) == 1; }, 60s, kTasks)) << creator_side.count(id);
  const std::size_t told_before = creator_side.told();

  ASSERT_NO_FATAL_FAILURE(take_part(joiner));
  // The refresh counts again one 15 s step after it hears of the newcomer,
  // which in real time is enough for the newcomer's record to reach the DHT.
  // Here a step is a fraction of a second of real time, so the task clock stands
  // still until the creator has both heard of the join and can find the record.
  const auto creator_heard = [&] {
    return creator_side.changes->with([&](auto& changed) { return changed.contains(id); });
  };
  ASSERT_TRUE(wait_until([&] {
    return creator_heard() && runtime.block_on(creator.network().find_group_members(id)).size() == 2;
  }, 60s)) << "the creator heard of the join: " << creator_heard();
  ASSERT_TRUE(run_tasks_until([&] { return creator_side.count(id) == 2 && joiner_side.count(id) == 2; }, 60s, kTasks))
      << "creator counts " << creator_side.count(id) << ", joiner counts " << joiner_side.count(id);
  // The pages are told once a group's count is followed by the pause between
  // lookups, a step the clock may not have taken yet when the count is seen.
  EXPECT_TRUE(run_tasks_until([&] { return creator_side.told() > told_before && joiner_side.told() >= 2; }, 60s,
                              kTasks))
      << "the creator's page was told " << creator_side.told() << " times (" << told_before
      << " before the join), the joiner's " << joiner_side.told();
}

// Three nodes: A measures its media, U is an ordinary user, N a nerve. Replicas
// come from real provider records of connected peers; the nerve holds but does
// not count; at-risk media reach the nerve as pin requests, deleted ones no more.
TEST_F(Nodes, MediaHealthCountsUserReplicasAndAsksTheNerveToPinWhatIsAtRisk) {
  auto n_seen = std::make_shared<Seen>();
  LoopNode a(runtime);
  LoopNode u(runtime);
  LoopNode n(runtime, {.event_handler = recording_handler(n_seen), .nerve_sync = true});
  connect(a, u);
  connect(a, n);
  connect(u, n);

  const std::string only_a = cid_of('a'), a_and_u = cid_of('b'), only_nerve = cid_of('d');
  for (const auto& cid : {only_a, a_and_u, only_nerve}) add_media_message(*a.store(), cid);
  runtime.block_on(a.network().provide_media(only_a));
  runtime.block_on(a.network().provide_media(a_and_u));
  runtime.block_on(u.network().provide_media(a_and_u));
  runtime.block_on(n.network().provide_media(only_nerve));
  ASSERT_TRUE(wait_until([&] {
    return runtime.block_on(a.network().find_media_providers(a_and_u)).size() == 2 &&
           runtime.block_on(a.network().find_media_providers(only_nerve)).count(n.peer()) == 1;
  }));
  // A knows N as a nerve (identify of the nerve-sync protocol puts it there).
  a.network().nerve_peer_ids->with([&](state::StringSet& s) { s.insert(n.peer().to_base58()); });

  auto health = std::make_shared<HealthMap>();
  auto app = std::make_shared<RecordingAppHandle>();
  runtime::spawn(runtime.executor(), run_media_health_check(MediaHealthInputs{.network = a.network(),
                                                                              .store = a.store(),
                                                                              .app = app,
                                                                              .nerve_peers = a.network().nerve_peer_ids,
                                                                              .health = health,
                                                                              .local_peer = a.peer()},
                                                            time()));
  ASSERT_TRUE(run_tasks_until([&] { return n_seen->pinned().size() == 3; }, 120s));
  auto entry = [&](const std::string& cid) { return health->with([&](auto& m) { return m.at(cid); }); };
  EXPECT_EQ(entry(only_a).replicas, 1u);
  EXPECT_EQ(entry(only_a).holders, std::vector<std::string>{a.peer().to_base58()});
  EXPECT_EQ(entry(a_and_u).replicas, 2u);
  EXPECT_EQ(entry(a_and_u).holders.size(), 2u);
  EXPECT_EQ(entry(only_nerve).replicas, 0u);
  EXPECT_EQ(entry(only_nerve).holders, std::vector<std::string>{n.peer().to_base58()});
  EXPECT_EQ(n_seen->pinned(), (std::set<std::string>{only_a, a_and_u, only_nerve}));

  // The user deletes the file that only A held: the next pass no longer asks for it.
  ASSERT_TRUE(a.store()->messages().delete_message("g", "m-" + only_a.substr(0, 6)));
  const std::size_t before = [&] {
    std::lock_guard guard(n_seen->lock);
    return n_seen->pins.size();
  }();
  ASSERT_TRUE(run_tasks_until([&] {
    std::lock_guard guard(n_seen->lock);
    return n_seen->pins.size() >= before + 2;
  }, 400s));
  std::this_thread::sleep_for(300ms);
  std::lock_guard guard(n_seen->lock);
  std::set<std::string> second(
      [&] {
        std::set<std::string> s;
        for (std::size_t i = before; i < n_seen->pins.size(); ++i) s.insert(n_seen->pins[i].cid);
        return s;
      }());
  EXPECT_EQ(second, (std::set<std::string>{a_and_u, only_nerve}));
  EXPECT_FALSE(health->with([&](auto& m) { return m.count(only_a) != 0; }));
}

}  // namespace
}  // namespace quorbelle::desktop::tasks
