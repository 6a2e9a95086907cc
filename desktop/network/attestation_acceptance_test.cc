// Attestations as the node takes them in: checked against the sender, recorded
// per content id with each attester's newest time, counted for the page, and held
// within their bounds however many keys a peer signs with.
#include "desktop/network/attestation_acceptance.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/crypto/ed25519.h"
#include "core/lethe/attestation.h"

namespace quorbelle::network {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kNow = 1'800'000'000 * kSecond;

std::string cid_of(int n) { return sha256_hex(Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)}); }

struct Signer {
  crypto::Ed25519KeyPair key = crypto::Ed25519KeyPair::generate();
  crypto::PeerId peer = crypto::PeerId::from_ed25519(key.public_key());

  wire::Attestation sign(const std::string& cid, std::uint64_t at) const { return lethe::sign_attestation_at(key, cid, at); }
};

class Acceptance : public ::testing::Test {
 protected:
  std::shared_ptr<state::Locked<AttestationMap>> table = std::make_shared<state::Locked<AttestationMap>>();
  std::shared_ptr<PendingAttestationCounts> pending = std::make_shared<PendingAttestationCounts>();

  std::size_t attesters(const std::string& cid) {
    return table->with([&](AttestationMap& t) { return t.count(cid) ? t.at(cid).size() : 0; });
  }
  std::optional<std::uint32_t> count(const std::string& cid) {
    return pending->with([&](auto& p) -> std::optional<std::uint32_t> {
      auto it = p.find(cid);
      return it == p.end() ? std::nullopt : std::optional(it->second);
    });
  }
};

TEST_F(Acceptance, TheAgeAndFutureLimitsAndTheSenderDecide) {
  AttestationBook book(table, pending);
  const Signer storage;
  const Signer third;
  const std::string cid = cid_of(1);
  struct Case {
    std::string name;
    wire::Attestation attestation;
    crypto::PeerId sender;
    bool accepted;
  };
  const wire::Attestation not_utf8 = lethe::sign_attestation_at(storage.key, std::string("\xff\xfe", 2), kNow);
  wire::Attestation tampered = storage.sign(cid, kNow);
  tampered.timestamp += 1;
  const std::vector<Case> cases = {
      {"299 s old", storage.sign(cid, kNow - 299 * kSecond), storage.peer, true},
      {"301 s old", storage.sign(cid, kNow - 301 * kSecond), storage.peer, false},
      {"30 s ahead", storage.sign(cid, kNow + 30 * kSecond), storage.peer, true},
      {"61 s ahead", storage.sign(cid, kNow + 61 * kSecond), storage.peer, false},
      {"replayed by a third node", storage.sign(cid, kNow), third.peer, false},
      {"content id not UTF-8", not_utf8, storage.peer, false},
      {"timestamp changed after signing", tampered, storage.peer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(book.accept(c.attestation, c.sender, kNow), c.accepted);
  }
  // Only the storage peer's own, in time, were recorded: one attester.
  EXPECT_EQ(attesters(cid), 1u);
  EXPECT_EQ(count(cid), std::optional<std::uint32_t>(1));
  EXPECT_EQ(table->with([](AttestationMap& t) { return t.size(); }), 1u);
}

TEST_F(Acceptance, AnAttesterKeepsItsNewestTimeAndAnOlderOneStillRefreshesTheCount) {
  AttestationBook book(table, pending);
  const Signer a;
  const std::string cid = cid_of(2);
  ASSERT_TRUE(book.accept(a.sign(cid, kNow), a.peer, kNow));
  pending->with([](auto& p) { p.clear(); });  // the pump took the batch
  EXPECT_TRUE(book.accept(a.sign(cid, kNow - 10 * kSecond), a.peer, kNow));
  EXPECT_EQ(table->with([&](AttestationMap& t) { return t.at(cid).at(a.peer.to_base58()).timestamp; }), kNow);
  EXPECT_EQ(count(cid), std::optional<std::uint32_t>(1));
}

TEST_F(Acceptance, ThreeAttestersCountThree) {
  AttestationBook book(table, pending);
  const std::string cid = cid_of(3);
  for (int i = 0; i < 3; ++i) {
    const Signer s;
    ASSERT_TRUE(book.accept(s.sign(cid, kNow), s.peer, kNow));
  }
  EXPECT_EQ(count(cid), std::optional<std::uint32_t>(3));
  EXPECT_EQ(attesters(cid), 3u);
}

// A peer making up keys for one content id: the table keeps the 64 newest
// attestations, the count never passes 64.
TEST_F(Acceptance, TenThousandThrowawayKeysOnOneContentIdKeepTheNewestSixtyFour) {
  AttestationBook book(table, pending);
  const std::string cid = cid_of(4);
  constexpr int kKeys = 10'000;
  for (int i = 0; i < kKeys; ++i) {
    const Signer s;
    // Times spread over the accepted 300 s, in an order that is not sorted.
    const std::uint64_t at = kNow - static_cast<std::uint64_t>((i * 7919) % kKeys) * 29'000'000;
    ASSERT_TRUE(book.accept(s.sign(cid, at), s.peer, kNow));
  }
  EXPECT_EQ(attesters(cid), 64u);
  EXPECT_EQ(count(cid), std::optional<std::uint32_t>(64));
  // The 64 newest of the times given: (i * 7919) % 10000 took every value once,
  // so the newest are the offsets 0 to 63.
  std::set<std::uint64_t> kept;
  table->with([&](AttestationMap& t) {
    for (const auto& [attester, a] : t.at(cid)) kept.insert(a.timestamp);
  });
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(*kept.begin(), kNow - 63 * 29'000'000ull);
  EXPECT_EQ(*kept.rbegin(), kNow);
}

// The same flood spread over content ids: both tables stay at their bound of
// content ids, keeping those updated last.
TEST_F(Acceptance, TenThousandThrowawayKeysOverManyContentIdsLeaveBothTablesAtTheirBound) {
  AttestationBook book(table, pending, AttestationBounds{.attesters_per_cid = 64, .cids = 1000});
  constexpr int kKeys = 10'000;
  for (int i = 0; i < kKeys; ++i) {
    const Signer s;
    ASSERT_TRUE(book.accept(s.sign(cid_of(i), kNow), s.peer, kNow));
  }
  EXPECT_EQ(table->with([](AttestationMap& t) { return t.size(); }), 1000u);
  EXPECT_EQ(pending->with([](auto& p) { return p.size(); }), 1000u);
  for (int i : {kKeys - 1000, kKeys - 1}) EXPECT_EQ(attesters(cid_of(i)), 1u) << i;
  EXPECT_EQ(attesters(cid_of(kKeys - 1001)), 0u);
  EXPECT_EQ(count(cid_of(0)), std::nullopt);

  // A content id updated again moves to the newest end: the next new one
  // displaces the oldest other.
  const Signer again;
  ASSERT_TRUE(book.accept(again.sign(cid_of(kKeys - 1000), kNow), again.peer, kNow));
  const Signer fresh;
  ASSERT_TRUE(book.accept(fresh.sign(cid_of(kKeys), kNow), fresh.peer, kNow));
  EXPECT_EQ(attesters(cid_of(kKeys - 1000)), 2u);
  EXPECT_EQ(attesters(cid_of(kKeys - 999)), 0u);
  EXPECT_EQ(table->with([](AttestationMap& t) { return t.size(); }), 1000u);
}

// The pump empties the batch every second; what it took is forgotten by the
// bound too, so the batch after it again holds up to the bound.
TEST_F(Acceptance, AfterThePumpTookTheBatchTheBoundCountsAfresh) {
  AttestationBook book(table, pending, AttestationBounds{.attesters_per_cid = 64, .cids = 3});
  auto add = [&](int n) {
    const Signer s;
    ASSERT_TRUE(book.accept(s.sign(cid_of(n), kNow), s.peer, kNow));
  };
  for (int i = 0; i < 3; ++i) add(i);
  std::map<std::string, std::uint32_t> taken;
  pending->with([&](auto& p) { taken.swap(p); });
  EXPECT_EQ(taken.size(), 3u);
  for (int i = 10; i < 14; ++i) add(i);
  std::map<std::string, std::uint32_t> batch = pending->get();
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch.count(cid_of(10)), 0u);
  for (int i = 11; i < 14; ++i) EXPECT_EQ(batch.count(cid_of(i)), 1u) << i;
}

TEST(RecencyOrderTest, TouchMovesAKeyToTheNewestEnd) {
  RecencyOrder order;
  for (const char* k : {"a", "b", "c"}) order.touch(k);
  order.touch("a");
  order.erase("b");
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(order.pop_oldest(), "c");
  EXPECT_EQ(order.pop_oldest(), "a");
  EXPECT_EQ(order.pop_oldest(), "");
}

}  // namespace
}  // namespace quorbelle::network
