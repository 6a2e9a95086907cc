/*
 * Checks NetworkHandle from the caller's side, using a fixture that holds the receiving ends of
 * its channels, a task loop and a clock the tests advance by hand. A test plays the network loop
 * in one of three ways: it installs a handler with serve, reads the waiting commands with drain or
 * try_recv, or closes the channel with stop_loop. Calls expected to finish go through run; calls
 * expected to wait go through start or start_void, and poll must then follow each change of clock
 * or channel before the result is looked at. One table of request cases is run under a closed
 * channel, a dropped reply and an expired limit. FakePeers answers the whole-file fetches and
 * records who was asked for what.
 */
#include "desktop/state/network_handle.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/log_capture.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::state {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using testing::HandleFixture;
using testing::start;
using testing::start_void;
using C = NetworkCommand;

// Gives a stable id per index: the static list grows on demand, so peer(1) is the same random id
// in each test of the process. Returning by value matters, because a later call with a higher
// index may reallocate the list.
PeerId peer(int n) {
  static std::vector<PeerId> peers;
  while (static_cast<int>(peers.size()) <= n) peers.push_back(PeerId::random());
  return peers[n];
}

// The parse result is dereferenced unchecked, so the literal has to stay a valid multiaddress.
Multiaddr addr() { return *Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001"); }

TEST(CommandChannelTest, HoldsAMillionCommandsInOrder) {
  auto [tx, rx] = command_channel();
  EXPECT_EQ(tx.capacity(), 1'000'000u);
  ASSERT_TRUE(tx.try_send(C{C::Keepalive{}}));
  ASSERT_TRUE(tx.try_send(C{C::Publish{"t", {1}}}));
  EXPECT_EQ(rx.try_recv()->name(), "Keepalive");
  EXPECT_EQ(rx.try_recv()->name(), "Publish");
  // The names are looked up by number, so inserting or reordering commands shifts them and fails
  // here. 44 stands just past CatchUpWake and must give the placeholder instead of reading beyond
  // the table.
  EXPECT_EQ(network_command_name(39), "CloseZombieConnection");
  EXPECT_EQ(network_command_name(40), "StopProvidingGroupMembership");
  EXPECT_EQ(network_command_name(41), "RemoveExternalAddress");
  EXPECT_EQ(network_command_name(42), "HistoryPageTaken");
  EXPECT_EQ(network_command_name(43), "CatchUpWake");
  EXPECT_EQ(network_command_name(44), "?");
  EXPECT_EQ(network_command_name(21), "ListByShard");
}

// Two writers append to the watched list (the send path and the loop's scan of
// the store): one entry per CID, the first one kept, in insertion order, and every
// copy of the handle sees the same list.
TEST(WatchedPiecesTest, OneEntryPerCidFirstKeptSharedByCopies) {
  HandleFixture f(2);
  // Appending through both the handle and its copy shows that they write to one list, not to two
  // lists that happen to start equal.
  NetworkHandle copy = *f.handle;
  EXPECT_TRUE(f.handle->watch_piece({"aa", "image/png", 10, true}));
  EXPECT_TRUE(copy.watch_piece({"bb", "video/mp4", 0, false}));
  // The repeated CID comes with another type, size and flag, so overwriting or merging the first
  // entry would show in the field checks below.
  EXPECT_FALSE(copy.watch_piece({"aa", "image/jpeg", 99, false}));
  auto list = f.handle->watched_pieces->get();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].cid, "aa");
  EXPECT_EQ(list[0].media_type, "image/png");
  EXPECT_EQ(list[0].size, 10u);
  EXPECT_TRUE(list[0].own);
  EXPECT_EQ(list[1].cid, "bb");
}

// --- Send modes.

TEST(SendModesTest, PublishOnAFullChannelIsDroppedAtOnceWithTheWarning) {
  // The argument is the capacity of the command channel, so the third publish is the first to find
  // it full.
  HandleFixture f(2);
  auto& log = quorbelle::testing::LogCapture::instance();
  // The log capture is one shared instance. Taking its lines here throws away what earlier code
  // logged, so the counts below cover this test alone.
  log.take();
  f.handle->publish_to_topic("a", {1});
  f.handle->publish_to_topic("b", {2});
  f.handle->publish_to_topic("c", {3});  // no room: lost, the caller carries on
  auto lines = log.take();
  // The words before the colon are the same for a full and a closed channel; the reason after it
  // tells the two apart, so both checks match the whole text.
  EXPECT_EQ(quorbelle::testing::count_containing(lines, "[NET] Publish dropped (channel full): no available capacity"),
            1);
  auto queued = f.drain();
  // The oldest messages keep their places: "a" and "b" are still queued, and "c" has not pushed
  // either of them out.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<C::Publish>(queued[1].kind).topic, "b");

  f.stop_loop();
  f.handle->publish_to_topic("d", {4});
  EXPECT_EQ(quorbelle::testing::count_containing(log.take(), "[NET] Publish dropped (channel full): channel closed"), 1);
}

// Contrasts with publishing: with a capacity of one and the slot taken, a dial suspends its caller
// until the slot is free.
TEST(SendModesTest, OtherCommandsWaitForRoom) {
  HandleFixture f(1);
  f.handle->publish_to_topic("fill", {});
  auto done = start_void(f.loop, f.handle->dial_peer(peer(1)));
  f.loop.poll();
  // An hour on the fixture's clock shows that this wait has no limit, unlike the ten seconds of
  // request_media_from_all.
  f.clock.advance(1h);
  f.loop.poll();
  EXPECT_FALSE(*done);  // still waiting, as long as it takes
  // Taking the filler out frees the single slot. The waiting send does not complete inside
  // try_recv; it needs the next poll to run.
  EXPECT_EQ(f.commands.try_recv()->name(), "Publish");
  f.loop.poll();
  EXPECT_TRUE(*done);
  auto queued = f.drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<C::DialPeer>(queued[0].kind).peer, peer(1));
}

TEST(SendModesTest, RequestMediaFromAllGivesUpAfterTenSeconds) {
  HandleFixture f(1);
  auto& log = quorbelle::testing::LogCapture::instance();
  f.handle->publish_to_topic("fill", {});
  log.take();
  auto done = start_void(f.loop, f.handle->request_media_from_all("cid"));
  // This poll brings the call to its wait for room before the clock moves, so the ten seconds are
  // counted from here.
  f.loop.poll();
  // Probes both sides of the limit: at 9,999 ms the call still waits, and one millisecond later,
  // at exactly 10 s, it has given up.
  f.clock.advance(9999ms);
  f.loop.poll();
  EXPECT_FALSE(*done);
  f.clock.advance(1ms);
  f.loop.poll();
  EXPECT_TRUE(*done);
  EXPECT_EQ(quorbelle::testing::count_containing(
                log.take(), "[NET] RequestMediaFromAll timed out after 10s (network thread saturated)"),
            1);
  auto queued = f.drain();
  ASSERT_EQ(queued.size(), 1u);  // only the filler: the request never got in
  EXPECT_EQ(queued[0].name(), "Publish");
}

TEST(SendModesTest, RequestMediaFromAllGetsInWhenRoomComesInTime) {
  HandleFixture f(1);
  f.handle->publish_to_topic("fill", {});
  auto done = start_void(f.loop, f.handle->request_media_from_all("cid"));
  f.loop.poll();
  // Half of the limit passes before the slot is freed, so the call has to notice room that appears
  // during its wait and not just at its start.
  f.clock.advance(5s);
  (void)f.commands.try_recv();
  f.loop.poll();
  EXPECT_TRUE(*done);
  auto queued = f.drain();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<C::RequestMediaFromAll>(queued[0].kind).cid, "cid");
}

// A closed channel is reported with its own warning, and run finishes without the clock being
// advanced, so closure does not have to wait for the ten-second limit.
TEST(SendModesTest, RequestMediaFromAllOnAClosedChannelLogsTheClosure) {
  HandleFixture f;
  auto& log = quorbelle::testing::LogCapture::instance();
  log.take();
  f.stop_loop();
  f.loop.run(f.handle->request_media_from_all("cid"));
  EXPECT_EQ(quorbelle::testing::count_containing(log.take(), "[NET] RequestMediaFromAll failed (channel closed): channel closed"),
            1);
}

// --- Failure defaults of every request.

struct RequestCase {
  // Added to the failure messages, since one loop runs the whole table and a bare mismatch would
  // not say which request it came from.
  std::string name;
  // Runs the request and describes its result.
  std::function<Task<std::string>(const NetworkHandle&)> call;
  // Written in the text form that call produces: "err:" and the message for a result, a count such
  // as "0" for a list or set, "none" for no answer, "false" for a refusal.
  std::string failure;  // the documented default
  std::optional<runtime::Duration> limit;  // its own time limit, if it has one
};

// Leaving out the limit marks a request without a time limit of its own, which the limit test then
// skips.
void add(std::vector<RequestCase>& cases, std::string name, std::function<Task<std::string>(const NetworkHandle&)> call,
         std::string failure, std::optional<runtime::Duration> limit = std::nullopt) {
  cases.push_back(RequestCase{std::move(name), std::move(call), std::move(failure), limit});
}

// Turns an outcome into text, so requests with different result types can be compared with one
// expected string per case.
std::string describe(const Status& st) { return st ? "ok" : "err:" + st.error().message(); }
template <class T>
std::string describe_result(const Result<T>& r) {
  return r ? "ok" : "err:" + r.error().message();
}

// The lambdas are coroutines without captures, so a suspended one does not refer back to its
// closure. It does hold the handle by reference, so the fixture has to outlive the task. A new
// request that answers its caller belongs in this table, where the tests below pick it up.
std::vector<RequestCase> request_cases() {
  std::vector<RequestCase> cases;
  add(cases, "subscribe_topic_confirmed",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     co_return describe(co_await h.subscribe_topic_confirmed("t"));
                   },
                   "err:Network task dropped");
  add(cases, "dial_address_confirmed",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     co_return describe(co_await h.dial_address_confirmed(addr()));
                   },
                   "err:Network task dropped");
  add(cases, "dht_get_record",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.dht_get_record(to_bytes("grp:x"));
                     co_return describe_result(r);
                   },
                   "err:Network task dropped");
  add(cases, "get_connected_peers",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.get_connected_peers();
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "get_listen_addrs",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.get_listen_addrs();
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "get_listen_and_external_addrs",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.get_listen_and_external_addrs();
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "get_user_peers",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.get_user_peers();
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "query_replication",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     std::vector<PeerId> peers(1, peer(1));  // no braced list: g++ 12 cannot keep one in a frame
                     auto r = co_await h.query_replication(std::move(peers), "g");
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "request_media_v2_meta",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.request_media_v2_meta(peer(1), "c");
                     co_return describe_result(r);
                   },
                   "err:Network task dropped");
  add(cases, "lethe_list_by_shard",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.lethe_list_by_shard(peer(1), "ab", 8, 0, 100);
                     co_return describe_result(r);
                   },
                   "err:Network task dropped");
  add(cases, "lethe_has_cids",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     // Two CIDs are asked for, so an empty flag list could not pass as a matching
                     // answer.
                     std::vector<std::string> cids(2, "a");
                     auto r = co_await h.lethe_has_cids(peer(1), std::move(cids));
                     co_return r ? "flags" : "none";
                   },
                   "none", 5s);
  add(cases, "lethe_probe",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     const bool r = co_await h.lethe_probe(peer(1));
                     co_return r ? "true" : "false";
                   },
                   "false", 5s);
  add(cases, "lethe_notify",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     const bool r = co_await h.lethe_notify(peer(1), "c", "image/png", 10);
                     co_return r ? "true" : "false";
                   },
                   "false", 6s);
  add(cases, "request_media_v2_chunk",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.request_media_v2_chunk(peer(1), "c", 0, 10);
                     co_return describe_result(r);
                   },
                   "err:Network task dropped");
  add(cases, "find_media_providers",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.find_media_providers("c");
                     co_return std::to_string(r.size());
                   },
                   "0");
  add(cases, "find_group_members",
                   [](const NetworkHandle& h) -> Task<std::string> {
                     auto r = co_await h.find_group_members("g");
                     co_return std::to_string(r.size());
                   },
                   "0");
  return cases;
}

// The clock is never advanced here, so requests with a limit must also end because the channel is
// closed, not because their time ran out. Each case gets its own fixture, as a stopped loop would
// carry over to the next.
TEST(RequestFailureTest, EveryRequestGivesItsDefaultWhenTheLoopIsGone) {
  for (const RequestCase& c : request_cases()) {
    HandleFixture f;
    f.stop_loop();
    auto result = start(f.loop, c.call(*f.handle));
    f.loop.poll();
    ASSERT_TRUE(result->has_value()) << c.name << " did not finish at once";
    EXPECT_EQ(**result, c.failure) << c.name;
  }
}

// Here the command does reach the loop. Once the handler returns, the command is destroyed
// together with its reply sender, and that alone must end the caller's wait.
TEST(RequestFailureTest, EveryRequestGivesItsDefaultWhenTheLoopDropsTheReply) {
  for (const RequestCase& c : request_cases()) {
    HandleFixture f;
    std::vector<std::string> seen;
    f.serve([&](NetworkCommand& cmd) { seen.emplace_back(cmd.name()); });  // dropped unanswered
    auto result = start(f.loop, c.call(*f.handle));
    f.loop.poll();
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(**result, c.failure) << c.name;
    // Exactly one command arrived, which shows that the request got into the channel and was not
    // sent again after its reply was dropped.
    EXPECT_EQ(seen.size(), 1u) << c.name;
  }
}

TEST(RequestFailureTest, LimitedRequestsGiveTheirDefaultWhenTheLimitPasses) {
  for (const RequestCase& c : request_cases()) {
    if (!c.limit) continue;
    HandleFixture f;
    // Holding the commands keeps their reply senders alive. If they were destroyed, the requests
    // would end through the dropped reply and the limit would go untested.
    std::vector<NetworkCommand> kept;  // replies kept, never answered
    f.serve([&](NetworkCommand& cmd) { kept.push_back(std::move(cmd)); });
    auto result = start(f.loop, c.call(*f.handle));
    f.loop.poll();
    // Stops one millisecond short of the limit, at 4,999 ms for a 5 s request and 5,999 ms for
    // lethe_notify; the step below then lands exactly on it.
    f.clock.advance(*c.limit - 1ms);
    f.loop.poll();
    EXPECT_FALSE(result->has_value()) << c.name << " ended before its limit";
    f.clock.advance(1ms);
    f.loop.poll();
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ(**result, c.failure) << c.name;
  }
}

TEST(RequestFailureTest, UnlimitedRequestsWaitAsLongAsTheLoopKeepsTheReply) {
  HandleFixture f;
  std::vector<NetworkCommand> kept;
  f.serve([&](NetworkCommand& cmd) { kept.push_back(std::move(cmd)); });
  auto peers = start(f.loop, f.handle->get_connected_peers());
  f.loop.poll();
  f.clock.advance(24h);
  f.loop.poll();
  // A whole day has passed and the request is still open, because its reply sender lives on in
  // kept. The answer sent next must still reach the caller.
  EXPECT_FALSE(peers->has_value());
  (void)std::get<C::GetConnectedPeers>(kept[0].kind).reply.send({peer(3)});
  f.loop.poll();
  ASSERT_TRUE(peers->has_value());
  EXPECT_EQ(**peers, std::vector<PeerId>{peer(3)});
}

// --- Answers.

TEST(RequestAnswerTest, ConfirmedRequestsPassOnTheLoopsErrorText) {
  HandleFixture f;
  // One handler serves both requests and tells them apart by the command type. The subscription is
  // refused and the dial accepted, so the loop's text and its success are both seen to come
  // through.
  f.serve([](NetworkCommand& cmd) {
    if (auto* s = std::get_if<C::Subscribe>(&cmd.kind)) {
      // The reply is optional because the plain and the confirmed method share one command type;
      // here it must be filled in, or there would be nothing to answer through.
      ASSERT_TRUE(s->reply.has_value());
      (void)s->reply->send(Error(ErrorCode::kInvalidArgument, "topic refused"));
    } else if (auto* d = std::get_if<C::Dial>(&cmd.kind)) {
      ASSERT_TRUE(d->reply.has_value());
      (void)d->reply->send(Status{});
    }
  });
  EXPECT_EQ(describe(f.loop.run(f.handle->subscribe_topic_confirmed("t"))), "err:topic refused");
  EXPECT_EQ(describe(f.loop.run(f.handle->dial_address_confirmed(addr()))), "ok");
}

// No handler is installed, so the commands stay in the channel and can be inspected. An empty
// reply field is what tells the loop that nobody is waiting for the outcome.
TEST(RequestAnswerTest, UnconfirmedSubscribeAndDialCarryNoReply) {
  HandleFixture f;
  f.loop.run(f.handle->subscribe_topic("t"));
  f.loop.run(f.handle->dial_address(addr()));
  auto queued = f.drain();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_FALSE(std::get<C::Subscribe>(queued[0].kind).reply.has_value());
  EXPECT_FALSE(std::get<C::Dial>(queued[1].kind).reply.has_value());
}

TEST(RequestAnswerTest, GetRecordAnswersWithAReceiverBeforeTheLookupEnds) {
  HandleFixture f;
  // Keeps the sending end of the second channel outside the handler, so the lookup stays open
  // after the request itself has been answered.
  std::optional<runtime::OneshotSender<std::optional<wire::Group>>> lookup;
  f.serve([&](NetworkCommand& cmd) {
    auto& get = std::get<C::GetRecord>(cmd.kind);
    EXPECT_EQ(get.key, to_bytes("grp:abc"));
    auto [tx, rx] = runtime::oneshot<std::optional<wire::Group>>();
    lookup.emplace(std::move(tx));
    (void)get.reply.send(std::move(rx));
  });
  // Two stages are involved: the request ends as soon as the receiver is handed over, while the
  // group arrives later on that receiver. run can therefore finish here although nothing has been
  // looked up yet.
  auto receiver = f.loop.run(f.handle->dht_get_record(to_bytes("grp:abc")));
  ASSERT_TRUE(receiver);
  auto group = start(f.loop, receiver->recv());
  f.loop.poll();
  EXPECT_FALSE(group->has_value());
  wire::Group g;
  g.id = "abc";
  (void)lookup->send(g);
  f.loop.poll();
  // The result is layered: has_value says the task has ended, **group that the sender answered,
  // and ***group holds the optional group whose id is read next.
  ASSERT_TRUE(group->has_value() && **group);
  EXPECT_EQ((***group)->id, "abc");
}

TEST(RequestAnswerTest, HasCidsKeepsOnlyAnAnswerWithOneFlagPerCid) {
  HandleFixture f;
  // Captured by reference, so assigning a new value between the runs changes what the same handler
  // replies.
  Bytes answer;
  f.serve([&](NetworkCommand& cmd) {
    auto& has = std::get<C::HasCids>(cmd.kind);
    (void)has.reply.send(answer);
  });
  // Two flags for three CIDs cannot be matched up by position, so the whole answer is discarded
  // instead of being used in part.
  answer = {1, 0};
  EXPECT_FALSE(f.loop.run(f.handle->lethe_has_cids(peer(1), {"a", "b", "c"})).has_value());
  answer = {1, 0, 1};
  auto flags = f.loop.run(f.handle->lethe_has_cids(peer(1), {"a", "b", "c"}));
  ASSERT_TRUE(flags);
  EXPECT_EQ(*flags, (Bytes{1, 0, 1}));
  answer = {};
  EXPECT_TRUE(f.loop.run(f.handle->lethe_probe(peer(1))));  // any answer, even empty
}

TEST(RequestAnswerTest, AHasCidsThatFailedOnTheWayIsNoAnswer) {
  HandleFixture f;
  // A reply is sent, but it holds no flags at all. This differs from an empty list of flags, which
  // lethe_probe accepts as a sign of life.
  f.serve([](NetworkCommand& cmd) { (void)std::get<C::HasCids>(cmd.kind).reply.send(std::nullopt); });
  EXPECT_FALSE(f.loop.run(f.handle->lethe_probe(peer(1))));
  // Asking for no CIDs is the telling case: zero flags would fit zero CIDs, so a failure mistaken
  // for an empty answer would pass the length check and show up here.
  EXPECT_FALSE(f.loop.run(f.handle->lethe_has_cids(peer(1), {})).has_value());
}

TEST(RequestAnswerTest, NotifyIsTrueOnlyWhenAccepted) {
  HandleFixture f;
  // Read by the handler at the moment it answers, so flipping it between the calls turns the
  // refusal into an acceptance.
  bool accept = false;
  std::vector<C::Notify> seen;
  f.serve([&](NetworkCommand& cmd) {
    auto& n = std::get<C::Notify>(cmd.kind);
    (void)n.reply.send(accept);
    // The fields are copied into a new command with an empty reply, because n refers to a command
    // that is gone by the time the checks run.
    seen.push_back(C::Notify{n.peer, n.cid, n.mime, n.size, {}});
  });
  EXPECT_FALSE(f.loop.run(f.handle->lethe_notify(peer(1), "c", "video/mp4", 77)));
  accept = true;
  EXPECT_TRUE(f.loop.run(f.handle->lethe_notify(peer(1), "c", "video/mp4", 77)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].mime, "video/mp4");
  EXPECT_EQ(seen[1].size, 77u);
}

// None of these methods awaits an answer, so they finish with no handler installed. The commands
// are then drained in call order, which is why the checks go by index.
TEST(RequestAnswerTest, FireAndForgetMethodsBuildTheirCommand) {
  HandleFixture f;
  f.loop.run(f.handle->request_thumbs(peer(1), "g", {"a", "b"}));
  f.loop.run(f.handle->pin_requests({{"c", 3}}));
  f.loop.run(f.handle->request_sync_page(peer(2), "g", 55));
  f.loop.run(f.handle->kad_add_address(peer(1), addr()));
  f.loop.run(f.handle->dht_put_record("grp:g", {9}));
  auto q = f.drain();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(std::get<C::RequestThumbs>(q[0].kind).cids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::get<C::PinRequests>(q[1].kind).items, (std::vector<PinItem>{{"c", 3}}));
  EXPECT_EQ(std::get<C::RequestSyncPage>(q[2].kind).after_ts, 55u);
  EXPECT_EQ(std::get<C::KadAddAddress>(q[3].kind).addr, addr());
  EXPECT_EQ(std::get<C::PutRecord>(q[4].kind).key, "grp:g");
}

// --- Whole-file fetch.

// A stand-in for peers behind the loop: each has a file (or fails).
struct FakePeers {
  // Given as the answer to GetUserPeers, and so the order in which a fetch goes on after its
  // preferred peer.
  std::vector<PeerId> user_peers;
  std::map<PeerId, std::uint64_t> meta_size;  // absent: META fails
  std::map<PeerId, Bytes> files;
  // Makes a peer cut its chunks short while its META stays correct, which gives a fetch a length
  // mismatch to detect.
  std::map<PeerId, std::uint32_t> short_chunks;  // answer this many bytes fewer
  // Keeps the order of the requests across peers, so tests can check who was asked first, who was
  // asked twice and which byte ranges were wanted.
  std::vector<std::pair<PeerId, std::string>> asked;  // (peer, "meta" | "offset+length")

  // Answers the three commands a fetch sends. Any other command gets no reply, and its caller
  // falls back to the default for a dropped one.
  void answer(NetworkCommand& cmd) {
    if (auto* users = std::get_if<C::GetUserPeers>(&cmd.kind)) {
      (void)users->reply.send(user_peers);
    } else if (auto* meta = std::get_if<C::MediaV2Meta>(&cmd.kind)) {
      asked.emplace_back(meta->peer, "meta");
      auto it = meta_size.find(meta->peer);
      if (it == meta_size.end()) {
        (void)meta->reply.send(Error(ErrorCode::kIo, "Timeout"));
      } else {
        (void)meta->reply.send(MediaMeta{"image/jpeg", it->second});
      }
    } else if (auto* chunk = std::get_if<C::MediaV2Chunk>(&cmd.kind)) {
      asked.emplace_back(chunk->peer, fmt::format("{}+{}", chunk->offset, chunk->length));
      const Bytes& file = files[chunk->peer];
      const std::uint32_t cut = short_chunks.count(chunk->peer) ? short_chunks[chunk->peer] : 0;
      // The end is capped at the file size and pulled back by the cut. For a 10-byte file, offset
      // 0, length 10 and a cut of 1, it is min(10, 9) = 9, so nine bytes are sent where ten were
      // asked.
      const auto end = std::min<std::uint64_t>(file.size(), chunk->offset + chunk->length - cut);
      (void)chunk->reply.send(Bytes(file.begin() + static_cast<std::ptrdiff_t>(chunk->offset),
                              file.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  }
};

Bytes pattern_bytes(std::size_t n) {
  Bytes b(n);
  // The i / 7 term is what makes chunks differ. i * 31 alone repeats every 256 bytes and would be
  // identical in each 2 MiB chunk; with it, the first chunk starts with 0 and the second with
  // 299593 mod 256 = 73, so swapped chunks are noticed.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
  return b;
}

TEST(FetchMediaV2Test, FetchesAFiveMebibyteFileInTwoMebibyteChunks) {
  HandleFixture f;
  FakePeers peers;
  // 5 MiB is 5,242,880 bytes: two full chunks of 2,097,152 and a remainder of 1,048,576, so the
  // last request must ask for less than a full chunk.
  const Bytes file = pattern_bytes(5 * 1024 * 1024);
  peers.meta_size[peer(1)] = file.size();
  peers.files[peer(1)] = file;
  f.serve([&](NetworkCommand& cmd) { peers.answer(cmd); });
  auto fetched = f.loop.run(fetch_media_v2(*f.handle, "cid", peer(1)));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->data, file);
  EXPECT_EQ(fetched->mime, "image/jpeg");
  std::vector<std::string> asked;
  for (auto& [p, what] : peers.asked) asked.push_back(what);
  // META comes first because its size decides the ranges. The offsets then run on without gap or
  // overlap, and the last range ends exactly at the file size.
  EXPECT_EQ(asked, (std::vector<std::string>{"meta", "0+2097152", "2097152+2097152", "4194304+1048576"}));
}

// The loop answers here, but with an empty list of user peers, and no preferred peer is given.
// With no candidate there is no candidate's error to return, hence a text of its own.
TEST(FetchMediaV2Test, WithoutAnyPeerFailsWithNoPeersToAsk) {
  HandleFixture f;
  FakePeers peers;
  f.serve([&](NetworkCommand& cmd) { peers.answer(cmd); });
  auto fetched = f.loop.run(fetch_media_v2(*f.handle, "cid", std::nullopt));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "no peers to ask");
}

TEST(FetchMediaV2Test, CandidatesFailInTurnAndTheLastErrorIsReturned) {
  HandleFixture f;
  FakePeers peers;
  peers.user_peers = {peer(1), peer(2), peer(3)};  // peer 1 is also the preferred one
  // Each candidate fails at a different point: peer 1 with its claimed size, peer 2 with its
  // chunk, and peer 3, which has no entry in meta_size, already at META.
  peers.meta_size[peer(1)] = 0;                    // "unexpected size 0"
  peers.meta_size[peer(2)] = 10;
  peers.files[peer(2)] = pattern_bytes(10);
  peers.short_chunks[peer(2)] = 1;  // "chunk len mismatch 9 vs 10"
  f.serve([&](NetworkCommand& cmd) { peers.answer(cmd); });
  auto fetched = f.loop.run(fetch_media_v2(*f.handle, "cid", peer(1)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "Timeout");  // peer 3's META failure, the last one
  // Four requests: META to peers 1, 2 and 3, and one chunk to peer 2. A fifth would mean that peer
  // 1 was asked again as a user peer or that a chunk was wanted for a size of 0.
  ASSERT_EQ(peers.asked.size(), 4u);
  EXPECT_EQ(peers.asked[0].first, peer(1));  // asked once, first
  EXPECT_EQ(peers.asked[1].first, peer(2));
  EXPECT_EQ(peers.asked[2], (std::pair<PeerId, std::string>{peer(2), "0+10"}));
  EXPECT_EQ(peers.asked[3].first, peer(3));

  // With a single candidate its error is also the last one, which brings out the texts that peer
  // 3's failure covered above.
  peers.user_peers = {peer(1)};
  auto size_zero = f.loop.run(fetch_media_v2(*f.handle, "cid", std::nullopt));
  ASSERT_FALSE(size_zero);
  EXPECT_EQ(size_zero.error().message(), "unexpected size 0");
  peers.user_peers = {peer(2)};
  auto short_chunk = f.loop.run(fetch_media_v2(*f.handle, "cid", std::nullopt));
  ASSERT_FALSE(short_chunk);
  EXPECT_EQ(short_chunk.error().message(), "chunk len mismatch 9 vs 10");
}

TEST(FetchMediaV2Test, AClaimedSizeAboveFiftyGibibytesIsRefusedBeforeAnyChunk) {
  HandleFixture f;
  FakePeers peers;
  // One byte over the limit, 53,687,091,201. The size is the peer's own claim, so it has to be
  // refused before memory is set aside or chunks are requested for it.
  peers.meta_size[peer(1)] = kMaxFetchSize + 1;
  f.serve([&](NetworkCommand& cmd) { peers.answer(cmd); });
  auto fetched = f.loop.run(fetch_media_v2(*f.handle, "cid", peer(1)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "unexpected size 53687091201");
  // The single entry is the META request; no chunk request followed it.
  EXPECT_EQ(peers.asked.size(), 1u);
}

TEST(FetchMediaV2Test, ALoopThatIsGoneFailsWithNetworkTaskDropped) {
  HandleFixture f;
  f.stop_loop();
  // With the loop gone the list of user peers comes back empty, so the preferred peer is the sole
  // candidate and its failed META supplies the error.
  auto fetched = f.loop.run(fetch_media_v2(*f.handle, "cid", peer(1)));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "Network task dropped");
}

TEST(LookupCidProvidersTest, PairsTheCidWithItsProvidersOrNone) {
  HandleFixture f;
  f.serve([](NetworkCommand& cmd) {
    auto& find = std::get<C::FindMediaProviders>(cmd.kind);
    // For another CID the reply is dropped with the command, so the lookup of "unknown" gets the
    // empty default instead of waiting.
    if (find.cid == "known") (void)find.reply.send(PeerSet{peer(4)});
  });
  auto known = f.loop.run(lookup_cid_providers("known", *f.handle));
  EXPECT_EQ(known.first, "known");
  EXPECT_EQ(known.second, PeerSet{peer(4)});
  auto unknown = f.loop.run(lookup_cid_providers("unknown", *f.handle));
  EXPECT_TRUE(unknown.second.empty());
}

// --- Bookkeeping.

TEST(ProviderCacheTest, AnEntryIsFreshForJustUnder300Seconds) {
  HandleFixture f;
  NetworkHandle& h = *f.handle;
  h.record_media_provider("A", peer(1));
  // At an age of 299 s the entry still counts; the further second makes it exactly 300 s old,
  // which is already stale.
  f.clock.advance(299s);
  EXPECT_EQ(h.media_providers("A"), std::vector<PeerId>{peer(1)});
  f.clock.advance(1s);
  EXPECT_TRUE(h.media_providers("A").empty());
  // Reading does not clean up. The table is looked at directly, because media_providers gives the
  // same empty list for a stale entry and for a missing one.
  EXPECT_EQ(h.media_provider_cache->with([](auto& m) { return m.size(); }), 1u);  // stale, left in place
  h.record_media_provider("B", peer(2));
  EXPECT_EQ(h.media_provider_cache->with([](auto& m) { return m.count("A"); }), 0u);  // dropped by any recording
}

TEST(ProviderCacheTest, ANewRecordingRefreshesEveryPeerOfTheEntry) {
  HandleFixture f;
  NetworkHandle& h = *f.handle;
  h.record_media_provider("A", peer(1));
  f.clock.advance(200s);
  // Freshness belongs to the entry, not to each peer. This recording at t + 200 restarts the 300 s
  // for peer 1 as well, and naming peer 1 again must not list it twice.
  h.record_media_provider("A", PeerSet{peer(2), peer(1)});
  f.clock.advance(299s);  // t + 499
  auto both = h.media_providers("A");
  // Compared as sets since the order is unspecified; the size check after it catches a duplicate
  // that the conversion to a set would hide.
  EXPECT_EQ(PeerSet(both.begin(), both.end()), (PeerSet{peer(1), peer(2)}));
  EXPECT_EQ(both.size(), 2u);
  f.clock.advance(1s);  // t + 500
  EXPECT_TRUE(h.media_providers("A").empty());
}

TEST(ProviderCacheTest, AnEmptySetRefreshesTheEntry) {
  HandleFixture f;
  NetworkHandle& h = *f.handle;
  h.record_media_provider("A", peer(1));
  f.clock.advance(250s);
  // Adds no peer but still renews the time. At t + 500 the entry is 250 s old and fresh; counted
  // from the first recording it would be 500 s old and stale.
  h.record_media_provider("A", PeerSet{});
  f.clock.advance(250s);
  EXPECT_EQ(h.media_providers("A"), std::vector<PeerId>{peer(1)});
  h.record_media_provider("new", PeerSet{});
  EXPECT_TRUE(h.media_providers("new").empty());
}

TEST(PeerLastSeenTest, SeenWithinIsStrictlyLessThanTheWindow) {
  HandleFixture f;
  NetworkHandle& h = *f.handle;
  // A peer that was never marked has no entry and counts as not seen, whatever the window.
  EXPECT_FALSE(h.peer_seen_within(peer(1), 45s));
  h.mark_peer_seen(peer(1));
  f.clock.advance(44999ms);
  EXPECT_TRUE(h.peer_seen_within(peer(1), 45s));
  f.clock.advance(1ms);
  EXPECT_FALSE(h.peer_seen_within(peer(1), 45s));
  h.mark_peer_seen(peer(1));  // overwrites
  // The clock has not moved since the second mark, so the age is zero and even a 1 ms window
  // holds. Had the first time been kept, the age would be 45 s.
  EXPECT_TRUE(h.peer_seen_within(peer(1), 1ms));
}

// Writes go through the copy and reads through the original, so a table that was copied instead of
// shared would appear empty here.
TEST(BookkeepingTest, CopiesOfTheHandleShareEveryTable) {
  HandleFixture f;
  NetworkHandle copy = *f.handle;
  copy.record_media_provider("A", peer(1));
  copy.mark_peer_seen(peer(2));
  copy.mark_media_requested("A");
  EXPECT_EQ(f.handle->media_providers("A"), std::vector<PeerId>{peer(1)});
  EXPECT_TRUE(f.handle->peer_seen_within(peer(2), 1s));
  EXPECT_TRUE(f.handle->media_requested->with([](auto& s) { return s.contains("A"); }));
}

TEST(DownloadQueueTest, QueuesOneItemPerCidInOrder) {
  HandleFixture f;
  std::vector<std::string> cids = {"c1", "c2", "c3"};
  // An empty list of CIDs must put nothing on the queue, not an item with an empty CID.
  queue_downloads_from_peer(*f.handle, peer(1), {});
  EXPECT_EQ(f.downloads.size(), 0u);
  queue_downloads_from_peer(*f.handle, peer(1), cids);
  for (const auto& cid : cids) {
    auto item = f.downloads.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->peer, peer(1));
    EXPECT_EQ(item->cid, cid);
  }
  f.downloads.reset();  // the scheduler is gone: nothing happens, nothing is reported
  queue_downloads_from_peer(*f.handle, peer(1), cids);
}

}  // namespace
}  // namespace quorbelle::desktop::state
