/*
 * Checks the store's rules on ownership, limits and expiry through its public calls. Limits are
 * either set very low, so that a few inserts fill the store, or left at their defaults and met
 * exactly. Time is passed in as a fixed instant plus an offset, so expiry can be tested to the
 * exact moment. Peer ids are random, so the expected order of providers is worked out by sorting
 * in the test itself.
 */
#include "p2p/kad/record_store.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using quorbelle::Bytes;
using quorbelle::runtime::TimePoint;

const TimePoint kNow(std::chrono::hours(1));

// Without a third argument the record never expires.
Record record(const std::string& key, const std::string& value, std::optional<TimePoint> expires = std::nullopt) {
  return Record{quorbelle::to_bytes(key), quorbelle::to_bytes(value), std::nullopt, expires};
}

// Expires a day after kNow, so these providers are still live in every read made at kNow.
ProviderRecord provider(const std::string& key, const PeerId& peer) {
  return ProviderRecord{quorbelle::to_bytes(key), peer, kNow + 24h, {}};
}

TEST(KadRecordStore, PeersNeverReplaceOrEvictOurOwnRecords) {
  auto local = PeerId::random();
  StoreConfig config;
  // Three places are enough to pass through each state: room left, full with peers' records, and
  // full with only our own.
  config.max_records = 3;
  RecordStore store(local, config);
  ASSERT_TRUE(store.put_local(record("grp:ours", "mine")));
  // A peer's put for our key is refused and changes nothing.
  auto refused = store.put_remote(record("grp:ours", "theirs", kNow + 1h));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::kPermissionDenied);
  EXPECT_EQ(store.get(quorbelle::to_bytes("grp:ours"), kNow)->value, quorbelle::to_bytes("mine"));
  // Peers' records are still taken, and replaced by later puts of peers.
  ASSERT_TRUE(store.put_remote(record("grp:a", "1", kNow + 2h)));
  ASSERT_TRUE(store.put_remote(record("grp:a", "2", kNow + 2h)));
  // The store is now full with one record of ours, grp:a expiring in 2 h and grp:b in 1 h.
  ASSERT_TRUE(store.put_remote(record("grp:b", "1", kNow + 1h)));
  EXPECT_EQ(store.get(quorbelle::to_bytes("grp:a"), kNow)->value, quorbelle::to_bytes("2"));
  // Full: a peer's new key is refused; ours makes room by dropping the peers'
  // record that expires first.
  auto full = store.put_remote(record("grp:c", "1", kNow + 1h));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), kMaxRecordsText);
  // grp:b goes because 1 h is sooner than 2 h. The count stays at 3: one out, one in.
  ASSERT_TRUE(store.put_local(record("grp:ours2", "mine")));
  EXPECT_EQ(store.record_count(), 3u);
  EXPECT_FALSE(store.get(quorbelle::to_bytes("grp:b"), kNow));
  // This pushes out grp:a, the last record from a peer, so nothing is left to evict.
  ASSERT_TRUE(store.put_local(record("grp:ours3", "mine")));
  // Now all three are ours: a fourth of ours has nowhere to go, nor has a peer's.
  EXPECT_FALSE(store.put_local(record("grp:ours4", "mine")));
  EXPECT_FALSE(store.put_remote(record("grp:d", "1", kNow + 1h)));
  EXPECT_EQ(store.record_count(), 3u);
  // Our own put of a key a peer stored turns it into ours.
  RecordStore other(local, {});
  ASSERT_TRUE(other.put_remote(record("k", "theirs", kNow + 1h)));
  ASSERT_TRUE(other.put_local(record("k", "mine")));
  EXPECT_TRUE(other.is_local(quorbelle::to_bytes("k")));
  EXPECT_FALSE(other.put_remote(record("k", "theirs again", kNow + 1h)));
}

TEST(KadRecordStore, ValueBoundAndExpiry) {
  RecordStore store(PeerId::random(), {});
  Record big = record("k", "");
  // Exactly the default limit, which is still accepted. One byte more is refused, for peers and
  // for the node alike.
  big.value.resize(66560);
  EXPECT_TRUE(store.put_remote(big));
  big.value.push_back(0);
  auto refused = store.put_remote(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kValueTooLargeText);
  EXPECT_FALSE(store.put_local(big));
  // The refused puts left the earlier value in place.
  EXPECT_EQ(store.get(quorbelle::to_bytes("k"), kNow)->value.size(), 66560u);

  ASSERT_TRUE(store.put_remote(record("soon", "x", kNow + 1s)));
  EXPECT_TRUE(store.get(quorbelle::to_bytes("soon"), kNow));
  // A record is already expired at the very instant of its expiry. This read also removes it, so
  // it is not part of the count below.
  EXPECT_FALSE(store.get(quorbelle::to_bytes("soon"), kNow + 1s));
  ASSERT_TRUE(store.put_remote(record("later", "x", kNow + 10s)));
  // The sweep treats the boundary the same way: "later" goes at exactly 10 s.
  store.remove_expired(kNow + 10s);
  EXPECT_EQ(store.record_count(), 1u);  // "k" never expires
  EXPECT_EQ(store.remote_record_keys().size(), 1u);
  EXPECT_TRUE(store.local_record_keys().empty());
}

TEST(KadRecordStore, ProvidersPerKeyKeepTheClosest) {
  auto local = PeerId::random();
  RecordStore store(local, {});
  const std::string key = "media:abc";
  Key target = Key::from_bytes(quorbelle::to_bytes(key));
  std::vector<PeerId> peers;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(PeerId::random());
    // The peers arrive in random order of distance, so some are inserted in the middle, some push
    // out a farther one and some are turned away.
    store.add_remote_provider(provider(key, peers.back()));
  }
  // Whether peers[3] was kept does not matter: a kept one is replaced in place, and a dropped one
  // is farther than all 20 and is dropped again.
  store.add_remote_provider(provider(key, peers[3]));  // again: no second entry
  store.add_remote_provider(provider(key, local));     // ourselves from a peer: ignored
  auto got = store.providers(quorbelle::to_bytes(key), kNow);
  ASSERT_EQ(got.size(), 20u);
  std::sort(peers.begin(), peers.end(), [&](const PeerId& a, const PeerId& b) {
    return target.distance(Key::from_peer(a)) < target.distance(Key::from_peer(b));
  });
  // The list must match the nearest 20 of all 30 in order, as sorted independently above.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(got[i].provider, peers[i]);

  // Providing it ourselves: we come first and the farthest peer makes room.
  ASSERT_TRUE(store.add_local_provider(provider(key, local)));
  got = store.providers(quorbelle::to_bytes(key), kNow);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].provider, local);
  // Our entry takes place 0 and the 19 nearest peers, peers[0] to peers[18], take the rest.
  // peers[19] has been dropped.
  EXPECT_EQ(got[19].provider, peers[18]);
  EXPECT_EQ(store.provided_keys().size(), 1u);

  // Expired providers go.
  store.add_remote_provider(ProviderRecord{quorbelle::to_bytes("k2"), peers[0], kNow + 1s, {}});
  EXPECT_EQ(store.providers(quorbelle::to_bytes("k2"), kNow + 1s).size(), 0u);
  // The entry for k2 disappeared with its only provider, so only the first key is left.
  EXPECT_EQ(store.provider_key_count(), 1u);
}

TEST(KadRecordStore, ProviderBoundsHoldUnderAFlood) {
  StoreConfig config;
  config.max_provided_keys = 2;
  config.max_provider_keys = 4;
  auto local = PeerId::random();
  RecordStore store(local, config);
  ASSERT_TRUE(store.add_local_provider(provider("a", local)));
  ASSERT_TRUE(store.add_local_provider(provider("b", local)));
  ASSERT_TRUE(store.add_local_provider(provider("a", local)));  // again: no new key
  auto refused = store.add_local_provider(provider("c", local));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kMaxProvidedKeysText);

  auto peer = PeerId::random();
  // One peer announces 100 keys with 20 addresses each. Once four keys are held, new ones are
  // turned away and nothing is evicted, so key0 to key3 remain.
  for (int i = 0; i < 100; ++i) {
    ProviderRecord r = provider("key" + std::to_string(i), peer);
    for (int j = 0; j < 20; ++j) r.addresses.push_back(*Multiaddr::from_string("/ip4/10.0.0.1/tcp/" + std::to_string(j + 1)));
    store.add_remote_provider(std::move(r));
  }
  EXPECT_EQ(store.provider_key_count(), 4u);
  // The 20 addresses were cut to the default of 8 when the record was stored.
  EXPECT_EQ(store.providers(quorbelle::to_bytes("key0"), kNow).at(0).addresses.size(), 8u);
}

}  // namespace
}  // namespace p2p::kad
