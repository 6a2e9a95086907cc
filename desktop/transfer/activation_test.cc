/*
 * Drives prepare_swarm_download against fake peers and checks which candidates are asked, in what
 * order, and what download or failure text comes back. A test builds a World, fills its sources of
 * candidates (attestations, recorded providers, user peers, the DHT), sometimes plants a side
 * record or part file on disk, and only then runs the activation with w.context(). The fake
 * swarm's record of META questions shows the path taken: an empty list where a side record was
 * resumed, the candidates in order where a sweep ran. Passing the node's own id as the hint, which
 * is ignored, leaves a test with just the candidates it set up.
 */
#include "desktop/transfer/activation.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/base/file_io.h"
#include "core/media/media_codecs.h"
#include "core/media/media_paths.h"
#include "core/wire/partial_meta.h"
#include "desktop/transfer/testing/world.h"

namespace quorbelle::desktop::transfer {
namespace {

using testing::FakePeer;
using testing::World;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

// The same default id comes back on each call, so a test can call this again to name the item it
// activated instead of keeping a variable.
std::string some_cid(char c = 'a') { return std::string(64, c); }

// std::get throws when the activation failed, so a test that expected a download stops here
// instead of reading a failure as one. The reference points into the result, which has to outlive
// its use.
const ActiveDownload& active(const ActivationResult& r) { return std::get<ActiveDownload>(r); }
// A download yields a fixed marker instead of an error, so the table of sweep cases can compare
// one string for both outcomes.
std::string failure(const ActivationResult& r) {
  if (auto* f = std::get_if<ActivationFailure>(&r)) return f->text;
  return "(activated)";
}

// The claimed size is independent of the one byte held, so a peer can claim 12 MiB or more than
// the size limit without the test allocating it.
FakePeer serving(std::uint64_t size, bool lethe = false) {
  FakePeer p;
  p.claimed_size = size;  // the META answer; chunks are not asked here
  p.file = Bytes(1, 0);
  p.from_lethe = lethe;
  return p;
}

// ASSERT_TRUE returns from this helper only, so the calling test runs on after a failed write. The
// media folder is made first because the record is written into it, and callers that add a part
// file rely on that too.
void write_record(World& w, const std::string& cid, const wire::PartialMeta& record) {
  std::filesystem::create_directories(w.dir.path() / "media");
  ASSERT_TRUE(write_file_atomic(*media::partmeta_path(w.dir.path(), cid), as_bytes(record.serialize())));
}

// The expected order is the hint, attesters from newest to oldest, recorded providers, then
// connected users.
TEST(Activation, CandidatesComeInTheirOrderAndTheHintGoesFirstUnlessKnown) {
  World w;
  const std::string cid = some_cid();
  const PeerId old_attester = w.swarm->add_peer(serving(12 * kMiB));
  const PeerId new_attester = w.swarm->add_peer(serving(12 * kMiB));
  const PeerId provider = w.swarm->add_peer(serving(12 * kMiB));
  const PeerId hint = w.swarm->add_peer(serving(12 * kMiB));
  const PeerId user = w.swarm->add_peer(serving(12 * kMiB));
  w.attestations->with([&](AttestationMap& m) {
    m[cid][old_attester.to_base58()].timestamp = 100;
    m[cid][new_attester.to_base58()].timestamp = 200;
    m[cid][w.own.to_base58()].timestamp = 300;  // never a candidate
  });
  // Two peers are named by more than one source: new_attester is also a recorded provider, and the
  // hint is also a connected user. Each must be asked once, at its earliest place.
  w.swarm->recorded_providers[cid] = {provider, new_attester};
  w.swarm->user_peers = {user, hint, w.own};

  auto fresh = w.run(prepare_swarm_download(w.context(), {hint, cid}));
  // Timestamp 200 puts new_attester before old_attester at 100. The node's own id is absent
  // although its attestation is the newest and it is also listed among the users.
  EXPECT_EQ(w.swarm->meta_asked(), (std::vector<PeerId>{hint, new_attester, old_attester, provider, user}));
  EXPECT_EQ(active(fresh).peers.front(), hint);  // first good answer: the hint, at the same latency

  // A hint the attestations list already keeps its place; the node's own id as
  // a hint is ignored.
  World w2;
  const PeerId a = w2.swarm->add_peer(serving(12 * kMiB));
  const PeerId b = w2.swarm->add_peer(serving(12 * kMiB));
  // Timestamp 2 makes a the newer attester, so b, although it is the hint, stays second.
  w2.attestations->with([&](AttestationMap& m) {
    m[cid][a.to_base58()].timestamp = 2;
    m[cid][b.to_base58()].timestamp = 1;
  });
  (void)w2.run(prepare_swarm_download(w2.context(), {b, cid}));
  EXPECT_EQ(w2.swarm->meta_asked(), (std::vector<PeerId>{a, b}));
  World w3;
  (void)w3.run(prepare_swarm_download(w3.context(), {w3.own, cid}));
  EXPECT_TRUE(w3.swarm->meta_asked().empty());
}

TEST(Activation, UserPeersAreWaitedForLongerWhileNothingIsKnown) {
  // Peers that take 1 s to be listed: within the 2 s of an empty list, beyond
  // the 0.3 s of a list that already has the hint.
  World empty;
  const PeerId late = empty.swarm->add_peer(serving(12 * kMiB));
  empty.swarm->user_peers = {late};
  empty.swarm->user_peers_latency = 1s;
  // With its own id as the hint the node knows no candidate, so the longer wait applies and the
  // peer listed after 1 s is still in time.
  auto r1 = empty.run(prepare_swarm_download(empty.context(), {empty.own, some_cid()}));
  EXPECT_EQ(empty.swarm->meta_asked(), std::vector<PeerId>{late});
  EXPECT_EQ(active(r1).peers, std::vector<PeerId>{late});

  World hinted;
  const PeerId hint = hinted.swarm->add_peer(serving(12 * kMiB));
  const PeerId late2 = hinted.swarm->add_peer(serving(12 * kMiB));
  hinted.swarm->user_peers = {late2};
  hinted.swarm->user_peers_latency = 1s;
  (void)hinted.run(prepare_swarm_download(hinted.context(), {hint, some_cid()}));
  EXPECT_EQ(hinted.swarm->meta_asked(), std::vector<PeerId>{hint});
  // The hint alone counts as a local candidate, so the DHT stays unasked even though the user list
  // came too late.
  EXPECT_EQ(hinted.swarm->dht_lookups(), 0u);
}

TEST(Activation, TheDhtIsAskedOnlyWithoutLocalCandidates) {
  World w;
  const std::string cid = some_cid();
  const PeerId found = w.swarm->add_peer(serving(12 * kMiB));
  // The node's own id among the DHT's providers must be filtered out, as it is from the local
  // sources.
  w.swarm->dht_providers[cid] = {found, w.own};
  auto r = w.run(prepare_swarm_download(w.context(), {w.own, cid}));
  EXPECT_EQ(w.swarm->dht_lookups(), 1u);
  EXPECT_EQ(active(r).peers, std::vector<PeerId>{found});

  World none;
  auto r2 = none.run(prepare_swarm_download(none.context(), {none.own, cid}));
  // With the DHT empty as well there is nobody to ask, and this text is the result instead of one
  // that counts tried peers.
  EXPECT_EQ(failure(r2), "no user peers connected");
}

// A case that activates must give a chunk count above 0. The default of 0 marks a refusal and
// selects the checks that no file was written.
struct SweepCase {
  const char* name;
  std::vector<FakePeer> peers;
  std::string expected;  // the failure text, or "(activated)"
  std::uint64_t chunks = 0;
};

TEST(Activation, TheMetaSweepEndsInTheTextThatSaysWhatToDo) {
  FakePeer not_found;
  not_found.meta_error = "not found";
  FakePeer silent = serving(12 * kMiB);
  silent.meta_silent = true;
  silent.latency = 0ms;
  FakePeer empty_file = serving(0);
  // One byte above the limit is the smallest size that has to be refused.
  FakePeer too_big = serving(media::kMaxMediaSize + 1);
  FakePeer preparing;
  preparing.meta_error = std::string(media::kMediaV2BeingPrepared);
  // The size cases sit on both sides of kChunkedMinSize (10,485,760 bytes): 12 MiB is chunked from
  // any source, while 3 MiB is chunked only when the answer says it comes from Vezuz. Chunk counts
  // round up, so at 2 MiB per chunk 3 MiB needs 2 chunks and 1,500,000 bytes need 1.
  const std::vector<SweepCase> cases = {
      {"all not found", {not_found, not_found, not_found}, "ALL_PEERS_NOT_FOUND (tried 3)"},
      {"size 0 counts as not found", {not_found, empty_file}, "ALL_PEERS_NOT_FOUND (tried 2)"},
      {"a time-out last", {not_found, not_found, silent}, "no peer has file (tried 3): meta request timed out"},
      {"being prepared", {preparing}, "being prepared by 1 of 1 peers: busy: being prepared, ask again"},
      {"being prepared outweighs not found", {not_found, preparing, not_found},
       "being prepared by 1 of 3 peers: busy: being prepared, ask again"},
      {"a size no file may have", {too_big}, fmt::format("no peer has file (tried 1): size {} above the limit of {}",
                                                         media::kMaxMediaSize + 1, media::kMaxMediaSize)},
      {"12 MiB from a media folder", {serving(12 * kMiB)}, "(activated)", 6},
      {"3 MiB from a media folder", {serving(3 * kMiB)}, "file too small for chunked transfer, use v1"},
      {"3 MiB from Vezuz", {serving(3 * kMiB, true)}, "(activated)", 2},
      {"1,500,000 bytes from Vezuz", {serving(1'500'000, true)}, "(activated)", 1},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::vector<PeerId> ids;
    for (const FakePeer& p : c.peers) ids.push_back(w.swarm->add_peer(p));
    // The peers are offered as connected users only, so their number is the count of tried peers
    // in the failure texts.
    w.swarm->user_peers = ids;
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {w.own, some_cid()}));
    EXPECT_EQ(failure(r), c.expected);
    if (c.chunks > 0) {
      EXPECT_EQ(active(r).chunk_count(), c.chunks);
      // The part file already has its full length when activation returns, before a single chunk
      // is stored.
      EXPECT_EQ(std::filesystem::file_size(active(r).part_path), active(r).total_size);
    } else {
      // Nothing was sized or written for a refused answer.
      EXPECT_FALSE(std::filesystem::exists(*media::part_file_path(w.dir.path(), some_cid())));
      EXPECT_FALSE(std::filesystem::exists(*media::partmeta_path(w.dir.path(), some_cid())));
    }
  }
}

TEST(Activation, AFirstSmallAnswerEndsTheSweepAtOnce) {
  World w;
  FakePeer slow = serving(1'500'000, true);
  slow.latency = 10s;
  const PeerId fast = w.swarm->add_peer(serving(1'500'000, true));
  w.swarm->user_peers = {fast, w.swarm->add_peer(slow)};
  const auto began = w.clock.now();
  ActivationResult r = w.run(prepare_swarm_download(w.context(), {w.own, some_cid()}));
  EXPECT_EQ(active(r).peers, std::vector<PeerId>{fast});
  // Waiting for the slow peer would take 10 s, and even the settle time after a good answer
  // (kMetaSettle, 1 s) would break this bound.
  EXPECT_LT(w.clock.now() - began, 1s);
}

TEST(Activation, APeerThatDisagreesOnTheSizeIsNotAskedForChunks) {
  World w;
  const PeerId first = w.swarm->add_peer(serving(12 * kMiB));
  FakePeer liar = serving(40 * kMiB);
  // The delays of 100 ms and 200 ms fix the order of the answers and keep both within the 1 s
  // settle time, so the second peer is dropped for its size and not for being late.
  liar.latency = 100ms;
  const PeerId other = w.swarm->add_peer(liar);
  FakePeer agree = serving(12 * kMiB);
  agree.latency = 200ms;
  const PeerId third = w.swarm->add_peer(agree);
  w.swarm->user_peers = {first, other, third};
  ActivationResult r = w.run(prepare_swarm_download(w.context(), {w.own, some_cid()}));
  EXPECT_EQ(active(r).total_size, 12 * kMiB);
  EXPECT_EQ(active(r).peers, (std::vector<PeerId>{first, third}));
  // Three peers answered but only two events are expected, as many as the peers kept.
  EXPECT_EQ(w.events("media-source").size(), 2u);
}

// Chunks are asked of the peers that answered for the item and of those known
// to hold it; a peer that is merely connected only when nobody is known to.
TEST(Activation, ChunksAreAskedOfThoseKnownToHoldTheItem) {
  const std::string cid = some_cid();
  FakePeer none;  // holds nothing: "not found"
  FakePeer slow_holder = serving(12 * kMiB);
  slow_holder.latency = 5s;  // answers after the sweep has settled
  {
    // The sender (the hint) answers; a DHT-less provider answers late; three
    // connected users hold nothing, one of them holds it but is known to nobody
    // and answers late.
    World w;
    const PeerId sender = w.swarm->add_peer(serving(12 * kMiB));
    const PeerId provider = w.swarm->add_peer(slow_holder);
    const PeerId u1 = w.swarm->add_peer(none), u2 = w.swarm->add_peer(none), u3 = w.swarm->add_peer(slow_holder);
    w.swarm->recorded_providers[cid] = {provider};
    w.swarm->user_peers = {u1, sender, u2, provider, u3};
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {sender, cid}));
    // Sender and provider are also in the user list, yet five questions go out, not seven:
    // duplicates are merged before the sweep.
    EXPECT_EQ(w.swarm->meta_asked().size(), 5u);
    // The provider and u3 behave alike, both answering after 5 s. Only the provider stays, because
    // it is recorded as a holder while u3 is merely connected.
    EXPECT_EQ(active(r).peers, (std::vector<PeerId>{sender, provider}));
  }
  {
    // A provider that says it holds nothing is not asked; a user that answers
    // for the item is.
    World w;
    const PeerId gone = w.swarm->add_peer(none);
    const PeerId answers = w.swarm->add_peer(serving(12 * kMiB));
    w.swarm->recorded_providers[cid] = {gone};
    w.swarm->user_peers = {gone, answers};
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {w.own, cid}));
    // The peer's own "not found" overrules the provider record that named it.
    EXPECT_EQ(active(r).peers, std::vector<PeerId>{answers});
  }
  {
    // A resume asks nobody first: the known holder only, when there is one...
    World w;
    const PeerId user = w.swarm->add_peer(serving(12 * kMiB));
    const PeerId provider = w.swarm->add_peer(serving(12 * kMiB));
    w.swarm->recorded_providers[cid] = {provider};
    w.swarm->user_peers = {user, provider};
    // No bytes received and no bitmap still make a compatible record, because its chunk size
    // matches. That is enough to take the resume path with every chunk missing.
    write_record(w, cid, {12 * kMiB, "video/mp4", 0, std::nullopt, kChunkSize});
    EXPECT_EQ(active(w.run(prepare_swarm_download(w.context(), {w.own, cid}))).peers, std::vector<PeerId>{provider});
  }
  {
    // ...and every connected user when nobody is known to hold it.
    World w;
    const PeerId u1 = w.swarm->add_peer(serving(12 * kMiB));
    const PeerId u2 = w.swarm->add_peer(serving(12 * kMiB));
    w.swarm->user_peers = {u1, u2};
    write_record(w, cid, {12 * kMiB, "video/mp4", 0, std::nullopt, kChunkSize});
    EXPECT_EQ(active(w.run(prepare_swarm_download(w.context(), {w.own, cid}))).peers, (std::vector<PeerId>{u1, u2}));
  }
}

TEST(Activation, ResumesEitherFormOfSideRecordWithoutAskingAnybody) {
  const std::string cid = some_cid();
  {
    World w;
    const PeerId p = w.swarm->add_peer(serving(20'000'000));
    w.swarm->user_peers = {p};
    // This form has no bitmap, only a count of bytes received from the start. At 2 MiB per chunk,
    // 5,000,000 bytes cover two whole chunks (4,194,304); the remaining 805,696 bytes are part of
    // a third, which counts as missing and is fetched again.
    write_record(w, cid, {20'000'000, "video/mp4", 5'000'000, std::nullopt, kChunkSize});
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {p, cid}));
    const ActiveDownload& d = active(r);
    EXPECT_TRUE(w.swarm->meta_asked().empty());
    ASSERT_EQ(d.chunk_count(), 10u);
    EXPECT_EQ(d.bitmap, (std::vector<bool>{true, true, false, false, false, false, false, false, false, false}));
    EXPECT_EQ(d.cursor, 2u);
    EXPECT_EQ(d.bytes_received, 2 * kChunkSize);
    EXPECT_EQ(d.mime_type, "video/mp4");
  }
  {
    World w;
    const PeerId p = w.swarm->add_peer(serving(20'000'000));
    std::vector<bool> flags(10, false);
    flags[0] = flags[9] = true;
    // The received count is 0 although the bitmap lists two chunks, so the expectations below hold
    // only if the bitmap decides.
    write_record(w, cid, {20'000'000, "video/webm", 0, media::bitmap_to_hex(flags), kChunkSize});
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {p, cid}));
    EXPECT_EQ(active(r).bitmap, flags);
    // Chunk 0 is stored, so the search for missing chunks starts at 1; the stored chunk 9 does not
    // move it.
    EXPECT_EQ(active(r).cursor, 1u);
    // The last chunk is short: 20,000,000 less nine chunks of 2 MiB leaves 1,125,632 bytes, so the
    // sum is 3,222,784 and not two full chunks.
    EXPECT_EQ(active(r).bytes_received, kChunkSize + (20'000'000 - 9 * kChunkSize));
  }
}

TEST(Activation, AnIncompatibleSideRecordIsDiscardedWithItsPartFile) {
  const std::string cid = some_cid();
  // The first record has a bitmap for another chunk size, so its flags would mark the wrong byte
  // ranges. The second names no chunk size at all, which leaves its progress without a unit.
  const std::vector<wire::PartialMeta> records = {
      {20'000'000, "video/mp4", 0, std::string("00"), 1'048'576},
      {20'000'000, "video/mp4", 0, std::nullopt, std::nullopt},
      // A size no download may have: nothing is sized from it.
      {media::kMaxMediaSize + 1, "video/mp4", 0, std::nullopt, kChunkSize},
  };
  for (const wire::PartialMeta& record : records) {
    World w;
    const PeerId p = w.swarm->add_peer(serving(12 * kMiB));
    write_record(w, cid, record);
    ASSERT_TRUE(write_file_atomic(*media::part_file_path(w.dir.path(), cid), Bytes(1000, 7)));
    ActivationResult r = w.run(prepare_swarm_download(w.context(), {p, cid}));
    // A question to the peer proves that the record was not resumed. The size and the empty bitmap
    // below then have to come from the peer's answer of 12 MiB, not from the record.
    EXPECT_EQ(w.swarm->meta_asked(), std::vector<PeerId>{p});
    EXPECT_EQ(active(r).total_size, 12 * kMiB);
    EXPECT_EQ(active(r).bitmap, std::vector<bool>(6, false));
  }
}

TEST(Activation, APartFileLongerThanTheItemIsLeftAsItIs) {
  World w;
  const std::string cid = some_cid();
  const PeerId p = w.swarm->add_peer(serving(12 * kMiB));
  std::filesystem::create_directories(w.dir.path() / "media");
  // There is no side record here, so activation goes through the sweep and meets a part file 1 MiB
  // longer than the item. The size check below shows that it is extended when needed but not cut.
  ASSERT_TRUE(write_file_atomic(*media::part_file_path(w.dir.path(), cid), Bytes(13 * kMiB, 1)));
  ActivationResult r = w.run(prepare_swarm_download(w.context(), {p, cid}));
  EXPECT_EQ(std::filesystem::file_size(active(r).part_path), 13 * kMiB);
}

TEST(Activation, NoPartFileIsGrownBeyondTheFreeSpace) {
  World w;
  // 5 MiB free is less than the 12 MiB the peer claims, so the refusal comes after a good META
  // answer.
  w.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(5 * kMiB); };
  const PeerId p = w.swarm->add_peer(serving(12 * kMiB));
  ActivationResult r = w.run(prepare_swarm_download(w.context(), {p, some_cid()}));
  EXPECT_EQ(failure(r), fmt::format("not enough disk space: {} bytes needed, {} free", 12 * kMiB, 5 * kMiB));
  // The part file exists but stays empty: it is opened before the space check and grown only after
  // it. This overload of file_size throws for a missing file, so the line also requires that the
  // file is there.
  EXPECT_EQ(std::filesystem::file_size(*media::part_file_path(w.dir.path(), some_cid())), 0u);
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
