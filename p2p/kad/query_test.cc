/*
 * Runs DHT queries to their end without sockets or waiting, against a simulated set of peers held
 * in maps. A test starts a query on an engine, and a pump then takes the requests the engine hands
 * out, answers each from the maps, feeds the reply back and collects the events it causes. The
 * tests check those events and the log of messages each peer received. Where peers must fail, stay
 * silent or lie, the test runs its own loop instead of the pump. Time is an argument throughout,
 * so a timeout happens only when a test passes a later instant.
 */
#include "p2p/kad/query.h"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using quorbelle::Bytes;

// Any fixed instant would do. Deadlines and expiries are checked as offsets from it, which makes
// the expected values exact.
const TimePoint kNow(std::chrono::hours(1));

// Peers that exist only as data: each knows some others and may hold records
// and providers. A query of `local` is driven against them until it is done.
struct SimNet {
  PeerId local = PeerId::random();
  // Seeds are taken from the front of this list. The ids are random, so its order says nothing
  // about distance to a key.
  std::vector<PeerId> peers;
  // Each peer's own routing table, filled with every other peer in random order,
  // so that it knows its neighbourhood well and the far side thinly.
  std::map<PeerId, RoutingTable> tables;
  std::map<PeerId, std::map<Bytes, Bytes>> records;
  std::map<PeerId, std::map<Bytes, std::vector<PeerId>>> providers;
  std::set<PeerId> dead;
  // Every message handed to a peer, in order of delivery. Tests count puts and provider
  // announcements here, because the events alone do not show which peers were contacted.
  std::map<PeerId, std::vector<Message>> received;
  // The highest number of lookup requests seen waiting at once, over all calls of drive on this
  // net.
  std::size_t max_in_flight = 0;
  // The fixed seed governs only the shuffles below. Peer ids do not come from it, so no assertion
  // may depend on a particular layout of peers.
  std::mt19937 rng{7};

  explicit SimNet(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) peers.push_back(PeerId::random());
    // One address serves for every peer, since nothing is ever dialled and the answers leave
    // addresses out.
    const auto any = *Multiaddr::from_string("/ip4/127.0.0.1/tcp/1");
    for (const auto& p : peers) {
      auto& t = tables.emplace(p, RoutingTable(p)).first->second;
      auto order = peers;
      std::shuffle(order.begin(), order.end(), rng);
      for (const auto& o : order) t.add_address(o, any, true, kNow);
    }
  }

  // The reference result the engine is measured against: it sorts a copy of the whole list by
  // distance to the target, with none of the partial knowledge a real lookup has. With fewer than
  // n peers it returns them all, nearest first.
  static std::vector<PeerId> nearest(std::vector<PeerId> from, const Key& target, std::size_t n) {
    std::sort(from.begin(), from.end(), [&](const PeerId& a, const PeerId& b) {
      return target.distance(Key::from_peer(a)) < target.distance(Key::from_peer(b));
    });
    if (from.size() > n) from.erase(from.begin() + static_cast<std::ptrdiff_t>(n), from.end());
    return from;
  }

  // Plays the peer `to`. The request is logged before anything else, so even one that ends in a
  // timeout shows up in `received`. Every type starts with up to 20 nearer peers from that peer's
  // own table, and the branches below then add or remove what the type calls for.
  Result<Message> answer(const PeerId& to, const Message& req) {
    received[to].push_back(req);
    if (dead.count(to)) return Error(ErrorCode::kTimeout, "no answer");
    Message m;
    m.type = req.type;
    m.key = req.key;
    for (const auto& e : tables.at(to).closest(Key::from_bytes(req.key), 20)) m.closer_peers.push_back({e.peer, {}, {}});
    if (req.type == MessageType::kGetValue) {
      // A peer without the record still answers with its closer peers, which is what lets a lookup
      // move on past it.
      if (auto it = records[to].find(req.key); it != records[to].end()) {
        m.record = WireRecord{req.key, it->second, "", std::nullopt, std::nullopt};
      }
    } else if (req.type == MessageType::kGetProviders) {
      for (const auto& p : providers[to][req.key]) m.provider_peers.push_back({p, {}, {}});
    } else if (req.type == MessageType::kPutValue) {
      // A put is acknowledged by echoing the record. It is not written to `records`, so a later
      // get in the same net would not find it.
      m.record = req.record;
      m.closer_peers.clear();
    }
    return m;
  }

  QueryEngine engine(std::vector<PeerId> seeds, QueryConfig config = {}) {
    // The seeds are captured by value because the engine keeps calling this function after
    // engine() has returned. Each call sorts them for the target asked about, so a query with
    // several targets gets its own order for each.
    return QueryEngine(local, config, [seeds](const Key& target, std::size_t count) {
      std::vector<EntryView> out;
      for (const auto& p : nearest(seeds, target, count)) out.push_back({p, {}, false});
      return out;
    });
  }

  // Answers every request in order until the engine has nothing left to send.
  std::vector<OutboundQueryProgressed> drive(QueryEngine& e, QueryId id) {
    std::vector<OutboundQueryProgressed> events;
    std::deque<OutboundRequest> pending;
    // Polling comes before collecting events, so an event raised by the poll itself is picked up
    // in the same step.
    auto take = [&] {
      for (auto& r : e.poll(kNow)) pending.push_back(std::move(r));
      for (auto& ev : e.take_events()) events.push_back(std::move(ev));
      // Only this query's lookup requests count towards the parallelism. Puts and provider
      // announcements are left out because they belong to the storing phase, which the lookup
      // limit is not meant to measure here.
      std::size_t lookups = 0;
      for (const auto& r : pending) lookups += r.query == id && r.message.type != MessageType::kPutValue &&
                                               r.message.type != MessageType::kAddProvider;
      max_in_flight = std::max(max_in_flight, lookups);
    };
    // The first call fills the queue. A query that ends without sending anything leaves it empty,
    // and its events are still returned.
    take();
    while (!pending.empty()) {
      // Exactly one request is answered between two polls, so `pending` always holds the requests
      // still unanswered, and its size is a true measure of what is in flight.
      auto r = std::move(pending.front());
      pending.pop_front();
      // A message that expects no response is reported to the engine as a success, with the
      // message itself standing in for the reply. It never passes through answer(), so the next
      // line has to log it.
      auto reply = r.expects_response ? answer(r.peer, r.message) : Result<Message>(r.message);
      if (!r.expects_response) received[r.peer].push_back(r.message);
      e.on_response(r.query, r.peer, std::move(reply), kNow);
      take();
    }
    return events;
  }
};

// n must not exceed the number of peers, since the end iterator is computed without a check.
std::vector<PeerId> seeds_of(const SimNet& net, std::size_t n) {
  return std::vector<PeerId>(net.peers.begin(), net.peers.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(KadQuery, LookupFindsTheTwentyClosestWithThreeAtATime) {
  SimNet net(300);
  auto e = net.engine(seeds_of(net, 4));
  Bytes key = quorbelle::to_bytes("some key");
  auto id = e.get_closest_peers(key, kNow);
  auto events = net.drive(e, id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, id);
  EXPECT_TRUE(events[0].step.last);
  EXPECT_EQ(events[0].step.count, 1u);
  auto* ok = std::get_if<GetClosestPeersOk>(&events[0].result.outcome);
  ASSERT_TRUE(ok);
  // Comparing vectors checks the order as well as the members: the lookup, starting from 4 of 300
  // peers, must return the true 20 nearest, nearest first.
  EXPECT_EQ(ok->peers, SimNet::nearest(net.peers, Key::from_bytes(key), 20));
  EXPECT_LE(net.max_in_flight, 3u);
  // The upper bound alone would also hold for a lookup that asks one peer at a time, so this line
  // shows that requests really overlap.
  EXPECT_GT(net.max_in_flight, 1u);
  EXPECT_FALSE(e.is_running(id));
}

// The lookup may not end while a peer nearer than the k that answered is still
// being asked: its answer can name peers nearer than all of them.
TEST(KadQuery, LookupWaitsForANearerPeerStillBeingAsked) {
  const Key target = Key::from_bytes(quorbelle::to_bytes("t"));
  std::vector<PeerId> p;
  for (int i = 0; i < 4; ++i) p.push_back(PeerId::random());
  p = SimNet::nearest(p, target, 4);  // p[0] nearest
  ClosestPeersIter it(target, PeerId::random(), /*k=*/2, /*alpha=*/3, 100, 4);
  // p[0] is held back on purpose. The lookup can learn of it only from p[1]'s answer, which is the
  // case the test is about.
  for (std::size_t i = 1; i < 4; ++i) it.add_candidate(p[i], {});
  std::set<PeerId> asked;
  // With alpha 3 all three candidates can be out at once. They are gathered in a set, so the order
  // in which they are handed out is not tested.
  for (int i = 0; i < 3; ++i) asked.insert(*it.next_contact());
  ASSERT_EQ(asked, (std::set<PeerId>{p[1], p[2], p[3]}));
  it.on_success(p[3], {});
  it.on_success(p[2], {});
  // Two answers are in, but p[1] is nearer than both and still out.
  EXPECT_FALSE(it.next_contact());
  EXPECT_FALSE(it.finished());
  it.on_success(p[1], {{p[0], {}, {}}});
  // p[0] is nearer than everything seen so far and must be asked, although k=2 answers had already
  // arrived.
  EXPECT_EQ(it.next_contact(), p[0]);
  EXPECT_FALSE(it.finished());
  it.on_success(p[0], {});
  EXPECT_FALSE(it.next_contact());
  EXPECT_TRUE(it.finished());
  // All four peers answered, and only the nearest two are kept: p[2] and p[3], which made up the
  // first pair of answers, have been displaced.
  EXPECT_EQ(it.closest_succeeded(), (std::vector<PeerId>{p[0], p[1]}));
}

TEST(KadQuery, RecordFoundOnceThenCachedAtTheClosestPeerThatLackedIt) {
  SimNet net(200);
  Bytes key = quorbelle::to_bytes("grp:1");
  auto holders = SimNet::nearest(net.peers, Key::from_bytes(key), 20);
  // Only the fifth nearest holds it; nearer peers answer without it.
  net.records[holders[4]][key] = quorbelle::to_bytes("group");
  // Seeds far from the key, so that some peer answers before the holder does.
  std::vector<PeerId> seeds;
  // The 20 nearest peers are kept out of the seeds. Had the holder been a seed, it might have
  // answered first, leaving no peer known to lack the record and so nowhere to put the cache copy.
  for (const auto& p : net.peers) {
    if (seeds.size() < 5 && std::find(holders.begin(), holders.end(), p) == holders.end()) seeds.push_back(p);
  }
  auto e = net.engine(seeds);
  auto id = e.get_record(key, std::nullopt, kNow);
  auto events = net.drive(e, id);
  ASSERT_EQ(events.size(), 2u);
  auto* found = std::get_if<FoundRecord>(&events[0].result.outcome);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->peer, holders[4]);
  EXPECT_EQ(found->record.value, quorbelle::to_bytes("group"));
  // The simulated answer carries no time to live, so the record gets the full 24 hours counted
  // from the moment of receipt.
  EXPECT_EQ(found->record.expires, kNow + 24h);
  EXPECT_FALSE(events[0].step.last);
  auto* finished = std::get_if<FinishedWithNoAdditionalRecord>(&events[1].result.outcome);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(events[1].step.last);
  EXPECT_EQ(events[1].step.count, 2u);
  // One peer is named although many answered without the record, so the copy goes to a single
  // place.
  ASSERT_EQ(finished->peers.size(), 1u);
  // The cache copy went to that one peer, and to nobody else.
  const auto& cached_at = finished->peers[0];
  EXPECT_NE(cached_at, holders[4]);
  std::size_t puts = 0;
  for (const auto& [peer, msgs] : net.received) {
    for (const auto& m : msgs) {
      // The log also holds the lookup requests, which are not of interest here.
      if (m.type != MessageType::kPutValue) continue;
      ++puts;
      EXPECT_EQ(peer, cached_at);
      ASSERT_TRUE(m.record);
      EXPECT_EQ(m.record->value, quorbelle::to_bytes("group"));
    }
  }
  EXPECT_EQ(puts, 1u);
}

TEST(KadQuery, RecordLocalHitAndNotFound) {
  SimNet net(50);
  auto e = net.engine(seeds_of(net, 5));
  Record local{quorbelle::to_bytes("k"), quorbelle::to_bytes("v"), std::nullopt, std::nullopt};
  // The node's own copy is passed in and answers the query at once: both events are there before
  // the first poll.
  auto id = e.get_record(local.key, local, kNow);
  auto events = e.take_events();
  ASSERT_EQ(events.size(), 2u);
  // An absent peer marks a record that came from the node's own store and not from the network.
  EXPECT_EQ(std::get<FoundRecord>(events[0].result.outcome).peer, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<FinishedWithNoAdditionalRecord>(events[1].result.outcome));
  EXPECT_TRUE(events[1].step.last);
  EXPECT_FALSE(e.is_running(id));
  EXPECT_TRUE(e.poll(kNow).empty());

  // The same engine is used again, which also shows that the finished query left nothing behind to
  // disturb the next one.
  auto id2 = e.get_record(quorbelle::to_bytes("missing"), std::nullopt, kNow);
  auto events2 = net.drive(e, id2);
  ASSERT_EQ(events2.size(), 1u);
  auto* err = events2[0].result.error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, QueryError::Kind::kNotFound);
  EXPECT_EQ(err->to_string(), "the record was not found");
  // The error still names peers, so a caller can tell a missing record from a lookup that reached
  // nobody.
  EXPECT_FALSE(err->peers.empty());
}

TEST(KadQuery, PutRecordReachesTheClosestPeersAndCountsTheQuorum) {
  SimNet net(150);
  Record r{quorbelle::to_bytes("grp:2"), quorbelle::to_bytes("v"), PeerId::random(), kNow + 24h};
  auto e = net.engine(seeds_of(net, 5));
  auto id = e.put_record(r, QueryKind::kPutRecord, kNow);
  auto events = net.drive(e, id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result.kind, QueryKind::kPutRecord);
  EXPECT_EQ(std::get<KeyOk>(events[0].result.outcome).key, r.key);
  std::set<PeerId> got;
  for (const auto& [peer, msgs] : net.received) {
    for (const auto& m : msgs) {
      if (m.type == MessageType::kPutValue) {
        got.insert(peer);
        EXPECT_EQ(m.record->publisher, r.publisher);
        // The expiry is 24 h after the same kNow the message was built at, so the time left is
        // exactly 24 × 3600 = 86400 seconds.
        EXPECT_EQ(m.record->ttl_seconds, 86400u);
      }
    }
  }
  auto want = SimNet::nearest(net.peers, Key::from_bytes(r.key), 20);
  // Success needs only one peer by default, yet the record must still reach all 20 nearest, and no
  // others.
  EXPECT_EQ(got, std::set<PeerId>(want.begin(), want.end()));

  // Nobody takes it: the quorum fails, naming the peers that stored it (none).
  SimNet quiet(40);
  auto e2 = quiet.engine(seeds_of(quiet, 5));
  auto id2 = e2.put_record(r, QueryKind::kPutRecord, kNow);
  // Peers answer lookups but every put fails.
  std::vector<OutboundQueryProgressed> events2;
  // drive() cannot be used here, because answer() accepts every put. This loop answers the lookup
  // requests as usual and fails only the puts, so the query gets as far as storing before it goes
  // wrong.
  for (auto reqs = e2.poll(kNow); !reqs.empty(); reqs = e2.poll(kNow)) {
    for (auto& q : reqs) {
      Result<Message> reply = q.message.type == MessageType::kPutValue
                                  ? Result<Message>(Error(ErrorCode::kClosed, "reset"))
                                  : quiet.answer(q.peer, q.message);
      e2.on_response(q.query, q.peer, std::move(reply), kNow);
    }
  }
  events2 = e2.take_events();
  ASSERT_EQ(events2.size(), 1u);
  EXPECT_EQ(events2[0].id, id2);
  ASSERT_TRUE(events2[0].result.error());
  EXPECT_EQ(events2[0].result.error()->kind, QueryError::Kind::kQuorumFailed);
  EXPECT_EQ(events2[0].result.error()->to_string(), "the quorum failed; needed 1 peers");

  // No peers at all.
  auto e3 = net.engine({});
  e3.put_record(r, QueryKind::kPutRecord, kNow);
  // Without seeds there is nobody to ask, so no request goes out and the query has already ended
  // with an error by the time the events are read.
  EXPECT_TRUE(e3.poll(kNow).empty());
  auto events3 = e3.take_events();
  ASSERT_EQ(events3.size(), 1u);
  EXPECT_EQ(events3[0].result.error()->kind, QueryError::Kind::kQuorumFailed);
}

TEST(KadQuery, ProvidersReportedOnceEachThenFinished) {
  SimNet net(120);
  Bytes key = quorbelle::to_bytes("media:x");
  auto near = SimNet::nearest(net.peers, Key::from_bytes(key), 20);
  auto p1 = PeerId::random();
  auto p2 = PeerId::random();
  net.providers[near[0]][key] = {p1};
  // p1 is named by two peers, so the second answer repeats a provider that may already have been
  // reported. It must appear in one event only.
  net.providers[near[1]][key] = {p1, p2};
  auto e = net.engine(seeds_of(net, 5));
  // The node itself is passed in as a provider known beforehand, which is why it is expected in
  // the results although no peer names it.
  auto id = e.get_providers(key, {net.local}, kNow);
  auto events = net.drive(e, id);
  std::set<PeerId> all;
  std::size_t count = 0;
  // The last event is the end marker and is checked separately. Writing the bound as i + 1 keeps
  // it correct for an empty list, where size() - 1 would wrap round to a huge value.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& fp = std::get<FoundProviders>(events[i].result.outcome);
    for (const auto& p : fp.providers) {
      EXPECT_TRUE(all.insert(p).second);
      ++count;
    }
    EXPECT_EQ(events[i].step.count, i + 1);
    EXPECT_FALSE(events[i].step.last);
  }
  EXPECT_EQ(all, (std::set<PeerId>{net.local, p1, p2}));
  EXPECT_EQ(count, 3u);
  // back() on an empty vector is undefined, so the test has to stop here if there are no events.
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().step.last);
  EXPECT_TRUE(std::holds_alternative<FinishedWithNoAdditionalRecord>(events.back().result.outcome));
}

TEST(KadQuery, StartProvidingSendsAddProviderAndNeedsOnePeer) {
  SimNet net(60);
  Bytes key = quorbelle::to_bytes("media:y");
  auto e = net.engine(seeds_of(net, 5));
  PeerInfo self{net.local, {*Multiaddr::from_string("/ip4/127.0.0.1/tcp/9")}, ConnectionType::kConnected};
  auto id = e.add_provider(key, self, QueryKind::kStartProviding, kNow);
  auto events = net.drive(e, id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<KeyOk>(events[0].result.outcome).key, key);
  std::size_t adds = 0;
  for (const auto& [peer, msgs] : net.received) {
    for (const auto& m : msgs) {
      if (m.type != MessageType::kAddProvider) continue;
      ++adds;
      ASSERT_EQ(m.provider_peers.size(), 1u);
      EXPECT_EQ(m.provider_peers[0].id, net.local);
    }
  }
  // Each of the 20 nearest peers gets one announcement, although a single one would be enough for
  // success.
  EXPECT_EQ(adds, 20u);

  auto lonely = net.engine({});
  lonely.add_provider(key, self, QueryKind::kStartProviding, kNow);
  lonely.poll(kNow);
  auto ev = lonely.take_events();
  ASSERT_EQ(ev.size(), 1u);
  // With no peers, announcing a provider ends in kNoPeers, whereas a put in the same situation
  // ends in kQuorumFailed.
  EXPECT_EQ(ev[0].result.error()->kind, QueryError::Kind::kNoPeers);
}

TEST(KadQuery, QueryLimitEndsAQueryWhosePeersNeverAnswer) {
  SimNet net(30);
  auto e = net.engine(seeds_of(net, 5));
  auto id = e.get_record(quorbelle::to_bytes("k"), std::nullopt, kNow);
  EXPECT_EQ(e.poll(kNow).size(), 3u);  // alpha requests, then silence
  // Five seeds are known, yet the three silent requests are not replaced by new ones, and one
  // second before the limit the query is still waiting.
  EXPECT_TRUE(e.poll(kNow + 59s).empty());
  EXPECT_EQ(e.next_deadline(), kNow + 60s);
  // The limit is inclusive: a poll at exactly 60 s ends the query. It takes a poll to do so, since
  // no timer runs in the test.
  e.poll(kNow + 60s);
  auto events = e.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, id);
  EXPECT_EQ(events[0].result.error()->kind, QueryError::Kind::kTimeout);
  EXPECT_EQ(events[0].result.error()->to_string(), "the request timed out");
  EXPECT_FALSE(e.is_running(id));
  // A late answer to a finished query changes nothing.
  e.on_response(id, net.peers[0], Message{}, kNow);
  EXPECT_TRUE(e.take_events().empty());
}

TEST(KadQuery, FloodOfMadeUpCloserPeersStaysBounded) {
  // Only the ids of this net are used. The replies are made up below and never come from its
  // routing tables.
  SimNet net(40);
  auto liar = net.peers[0];
  Bytes key = quorbelle::to_bytes("target");
  QueryConfig config;
  auto e = net.engine({liar}, config);
  auto id = e.get_closest_peers(key, kNow);
  std::size_t rounds = 0;
  std::size_t most = 0;
  for (auto reqs = e.poll(kNow); !reqs.empty(); reqs = e.poll(kNow)) {
    for (auto& r : reqs) {
      Message m{MessageType::kFindNode, key, {}, {}, {}};
      // The liar floods whenever it is asked. In even rounds every other peer does too, and in odd
      // rounds the others time out. Round 0 therefore starts with 400 invented peers, and later
      // rounds mix further floods with failures, so candidates are added and used up in turn.
      if (r.peer == liar || rounds % 2 == 0) {
        // Hundreds of peers nobody can reach, each with addresses.
        for (int i = 0; i < 400; ++i) {
          m.closer_peers.push_back(
              {PeerId::random(), std::vector<Multiaddr>(12, *Multiaddr::from_string("/ip4/10.1.1.1/tcp/1")), {}});
        }
        e.on_response(r.query, r.peer, std::move(m), kNow);
      } else {
        e.on_response(r.query, r.peer, Error(ErrorCode::kTimeout, "unreachable"), kNow);
      }
      // Sampled after each single reply, because a peak within a round could be gone again by the
      // time the round ends.
      most = std::max(most, e.candidate_count(id));
    }
    // Turns a query that never ends into a failed test instead of a hang: leaving here means
    // rounds is 2001, which the check below rejects.
    if (++rounds > 2000) break;
  }
  EXPECT_LE(most, config.max_candidates);
  EXPECT_GT(most, config.max_candidates / 2);  // the flood did reach the bound
  EXPECT_LT(rounds, 2000u);
  EXPECT_FALSE(e.is_running(id));
}

TEST(KadQuery, BootstrapWalksEveryTarget) {
  SimNet net(80);
  auto e = net.engine(seeds_of(net, 5));
  std::vector<PeerId> targets{net.local, PeerId::random(), PeerId::random()};
  auto id = e.bootstrap(targets, kNow);
  auto events = net.drive(e, id);
  // One event per target. This must stop the test on a mismatch, since the loop below indexes both
  // lists.
  ASSERT_EQ(events.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto& ok = std::get<BootstrapOk>(events[i].result.outcome);
    EXPECT_EQ(ok.peer, targets[i]);
    // Targets finish in the order given: with three of them the remaining counts are 2, 1 and 0,
    // and only the event with 0 is marked last.
    EXPECT_EQ(ok.num_remaining, 2 - i);
    EXPECT_EQ(events[i].step.count, i + 1);
    EXPECT_EQ(events[i].step.last, i == 2);
  }
}

}  // namespace
}  // namespace p2p::kad
