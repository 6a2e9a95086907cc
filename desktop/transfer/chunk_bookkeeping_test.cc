/*
 * Tests how a download keeps its books: the choice of missing chunks, what one answer does to the
 * peers, the bitmap and the part file, and when the side record falls due. Answers go through the
 * Download fixture, whose apply() runs apply_chunk_result on real files in a temporary folder.
 * That call leaves the side record alone, so a test that wants one calls record_written_chunks
 * itself. The failure and unrecorded counts carry over from answer to answer, so the order of
 * calls within a test matters.
 */
#include "desktop/transfer/chunk_bookkeeping.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/file_io.h"
#include "core/media/part_files.h"
#include "core/testing/log_capture.h"
#include "core/testing/temp_dir.h"
#include "core/wire/partial_meta.h"
#include "desktop/state/testing/state_fixture.h"
#include "desktop/transfer/testing/fake_swarm.h"

namespace quorbelle::desktop::transfer {
namespace {

using quorbelle::testing::count_containing;
using quorbelle::testing::LogCapture;

TEST(PickMissingChunks, WrapsRoundFromTheStart) {
  const std::vector<bool> flags = {true, false, true, false, false};
  struct Case {
    std::uint64_t start, max;
    std::vector<std::uint64_t> expected;
  };
  // Start 4 with max 3 visits 4, 0, 1, 2, 3 and passes over the stored 0 and 2, which gives 4, 1,
  // 3: the order is that of the walk, not ascending.
  for (const Case& c : std::vector<Case>{{3, 2, {3, 4}},
                                         {4, 3, {4, 1, 3}},
                                         {7, 1, {3}},  // 7 mod 5 = 2, which is stored
                                         {0, 10, {1, 3, 4}},
                                         {1, 0, {}}}) {
    EXPECT_EQ(pick_missing_chunks(flags, c.start, c.max), c.expected) << c.start << "/" << c.max;
  }
  EXPECT_TRUE(pick_missing_chunks({true, true}, 0, 5).empty());
  // With no chunks the count is zero, so the start cannot be reduced modulo the count.
  EXPECT_TRUE(pick_missing_chunks({}, 0, 5).empty());
}

// An active download of `size` bytes whose part file and side record live in a
// temporary folder, with two peers.
struct Download {
  explicit Download(std::uint64_t size) {
    std::filesystem::create_directories(dir.path() / "media");
    d.cid = std::string(64, 'c');
    d.part_path = *media::part_file_path(dir.path(), d.cid);
    d.partmeta_path = *media::partmeta_path(dir.path(), d.cid);
    d.total_size = size;
    d.mime_type = "video/mp4";
    // One flag per chunk, with a short last chunk counted: 5,000,000 bytes make three.
    d.bitmap.assign(media::chunk_count(size, kChunkSize), false);
    d.file = std::move(*PartFile::open(d.part_path));
    // The file has its full length from the outset, so a chunk can go to its own offset before the
    // ones ahead of it arrive.
    EXPECT_TRUE(d.file.set_size(size));
    d.peers = {a, b};
  }
  bool apply(std::uint64_t index, const PeerId& peer, ChunkOutcome outcome) {
    return apply_chunk_result(d, index, peer, std::move(outcome), kChunkSize, &app);
  }
  // Declared first and so destroyed last: the folder outlives d and the part file it holds.
  quorbelle::testing::TempDir dir;
  ActiveDownload d;
  PeerId a = PeerId::random();
  PeerId b = PeerId::random();
  state::testing::RecordingAppHandle app;
};

TEST(ApplyChunkResult, FiveTimeOutsInARowRemoveAPeer) {
  // Takes out what earlier tests logged, so that the count at the end covers this test alone.
  LogCapture::instance().take();
  Download dl(20 * kChunkSize);
  // Four is one short of kPeerFailureLimit, so the peer must still be listed with its count.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(dl.apply(0, dl.a, ChunkTimedOut{}));
  EXPECT_EQ(dl.d.peers.size(), 2u);
  EXPECT_EQ(dl.d.failures.at(dl.a), 4u);
  EXPECT_FALSE(dl.apply(0, dl.a, ChunkTimedOut{}));
  EXPECT_EQ(dl.d.peers, std::vector<PeerId>{dl.b});
  // The count goes with the peer, so no old failures wait for it should it be listed again.
  EXPECT_EQ(dl.d.failures.count(dl.a), 0u);
  EXPECT_EQ(count_containing(LogCapture::instance().take(),
                             "[MEDIA-SWARM] Removing peer " + dl.a.to_base58() + " after 5 timeouts"),
            1);
}

TEST(ApplyChunkResult, AStoredChunkClearsTheCount) {
  Download dl(20 * kChunkSize);
  const Bytes chunk = testing::pattern_bytes(kChunkSize);
  EXPECT_FALSE(dl.apply(0, dl.a, ChunkTimedOut{}));
  EXPECT_FALSE(dl.apply(0, dl.a, ChunkTimedOut{}));
  EXPECT_TRUE(dl.apply(0, dl.a, chunk));
  // Had the stored chunk not cleared the two timeouts, the third of these errors would be the
  // fifth failure and remove the peer.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(dl.apply(1, dl.a, std::string("stream reset")));
  EXPECT_EQ(dl.d.peers.size(), 2u);
  EXPECT_FALSE(dl.apply(1, dl.a, std::string("stream reset")));
  EXPECT_EQ(dl.d.peers, std::vector<PeerId>{dl.b});
}

TEST(ApplyChunkResult, ErrorsThatNameAMissingFileOrProtocolRemoveThePeerAtOnce) {
  for (const char* text : {"outbound failure: UnsupportedProtocols", "protocol unsupported", "media not found",
                           "not found"}) {
    Download dl(20 * kChunkSize);
    // A count of 2 is well below the limit, so only the error text can explain the removal.
    dl.d.failures[dl.a] = 2;
    EXPECT_FALSE(dl.apply(0, dl.a, std::string(text)));
    EXPECT_EQ(dl.d.peers, std::vector<PeerId>{dl.b}) << text;
    EXPECT_EQ(dl.d.failures.at(dl.a), 2u);  // the count stays
  }
  // The match is case-sensitive: in capitals it is an ordinary failure.
  Download dl(20 * kChunkSize);
  EXPECT_FALSE(dl.apply(0, dl.a, std::string("MEDIA NOT FOUND")));
  EXPECT_EQ(dl.d.peers.size(), 2u);
  EXPECT_EQ(dl.d.failures.at(dl.a), 1u);
}

TEST(ApplyChunkResult, AnEmptyAnswerWritesNothingAndClearsTheCount) {
  Download dl(20 * kChunkSize);
  dl.d.failures[dl.a] = 3;
  EXPECT_FALSE(dl.apply(0, dl.a, Bytes{}));
  // An empty answer returns false yet is no failure: the count of 3 is dropped rather than raised
  // to 4.
  EXPECT_EQ(dl.d.failures.count(dl.a), 0u);
  EXPECT_FALSE(dl.d.bitmap[0]);
  EXPECT_FALSE(std::filesystem::exists(dl.d.partmeta_path));
}

TEST(ApplyChunkResult, BytesThatAreNotExactlyTheChunkAreRefused) {
  // A chunk answer shorter or longer than the chunk would put bytes of one
  // place on another (or past the end): it is not written.
  Download dl(5'000'000);
  const Bytes stored = testing::pattern_bytes(kChunkSize, 9);
  // Chunk 1 is stored first so that damage would show: an oversized write at chunk 0 would run
  // into it, and one at chunk 1 would replace it.
  ASSERT_TRUE(dl.apply(1, dl.a, stored));
  // Three sizes for two chunks make six refusals, so b is dropped at the fifth; the sixth and the
  // try at the last chunk come from a peer no longer listed and are refused as well.
  for (std::size_t size : {std::size_t{kChunkSize - 1}, std::size_t{kChunkSize + 1}, std::size_t{3 * kChunkSize}}) {
    EXPECT_FALSE(dl.apply(1, dl.b, Bytes(size, 0xEE))) << size;
    EXPECT_FALSE(dl.apply(0, dl.b, Bytes(size, 0xEE))) << size;
  }
  // The last chunk is short by nature: 805,696 bytes and no other length.
  EXPECT_FALSE(dl.apply(2, dl.b, Bytes(kChunkSize, 0xEE)));
  EXPECT_EQ(dl.d.peers, std::vector<PeerId>{dl.a});  // five failures of b
  auto contents = read_file(dl.d.part_path);
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->size(), 5'000'000u);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), contents->begin() + kChunkSize));
  EXPECT_EQ(std::vector<bool>(dl.d.bitmap), (std::vector<bool>{false, true, false}));
}

TEST(ApplyChunkResult, AStoredChunkIsWrittenInPlaceRecordedAndReported) {
  Download dl(5'000'000);
  // The last chunk holds 5,000,000 - 2 * 2,097,152 = 805,696 bytes and starts at offset 4,194,304.
  const Bytes last = testing::pattern_bytes(805'696, 3);
  ASSERT_TRUE(dl.apply(2, dl.a, last));
  auto contents = read_file(dl.d.part_path);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), contents->begin() + 2 * kChunkSize));
  // The side record lists the chunk only once it catches up (after a sync).
  EXPECT_EQ(dl.d.unrecorded, 1u);
  EXPECT_FALSE(std::filesystem::exists(dl.d.partmeta_path));
  ASSERT_TRUE(record_written_chunks(dl.d));
  EXPECT_EQ(dl.d.unrecorded, 0u);
  auto record = wire::PartialMeta::deserialize(*read_text_file(dl.d.partmeta_path));
  ASSERT_TRUE(record);
  // This figure comes from the stored chunks, not from the download's own bytes_received, which is
  // still 0 below.
  EXPECT_EQ(record->bytes_received, 805'696u);
  EXPECT_EQ(record->bitmap_hex, media::bitmap_to_hex({false, false, true}));
  EXPECT_EQ(record->chunk_size, kChunkSize);
  const auto events = dl.app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "media-progress");
  // The payload is compared as text, so the order of its keys counts too.
  EXPECT_EQ(events[0].payload, R"({"bytes_received":805696,"cid":")" + dl.d.cid + R"(","total_size":5000000})");
  EXPECT_EQ(dl.d.bytes_received, 0u);  // the pass's own count moves it
}

TEST(SideRecord, CatchesUpAfterSixteenChunksOrOneSecondAndAtTheFirstChunk) {
  Download dl(40 * kChunkSize);
  const TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  dl.d.last_recorded = t0;
  // Nothing on record yet: the first stored chunk is due at once.
  dl.d.bitmap[5] = true;
  dl.d.unrecorded = 1;
  // The only stored chunk is also the only unrecorded one, so the record lists nothing and no time
  // need pass.
  EXPECT_TRUE(side_record_due(dl.d, t0));
  // Chunks 0 to 19 stored, of which the record lists all but the counted ones.
  std::fill(dl.d.bitmap.begin(), dl.d.bitmap.begin() + 20, true);
  struct Case {
    std::uint64_t unrecorded;
    Duration since;
    bool due;
  };
  // Both limits are inclusive: 1000 ms is due where 999 is not, and 16 chunks where 15 are not.
  // With nothing unrecorded, even an hour makes nothing due.
  for (const Case& c : std::vector<Case>{{0, std::chrono::hours(1), false},
                                         {1, std::chrono::milliseconds(999), false},
                                         {1, std::chrono::milliseconds(1000), true},
                                         {15, std::chrono::milliseconds(0), false},
                                         {16, std::chrono::milliseconds(0), true}}) {
    // With 20 chunks stored and at most 16 unrecorded, at least four are on record, so the rule
    // for the first chunk cannot decide these cases.
    dl.d.unrecorded = c.unrecorded;
    EXPECT_EQ(side_record_due(dl.d, t0 + c.since), c.due) << c.unrecorded << " after " << c.since.count();
  }
}

TEST(SideRecord, AChunkWrittenTwiceCountsOnceAndARecordThatCannotBeWrittenKeepsTheCount) {
  Download dl(4 * kChunkSize);
  const Bytes chunk = testing::pattern_bytes(kChunkSize, 5);
  ASSERT_TRUE(dl.apply(1, dl.a, chunk));
  ASSERT_TRUE(dl.apply(1, dl.b, chunk));
  ASSERT_TRUE(dl.apply(3, dl.a, chunk));
  // Three writes but two distinct chunks: the second write of chunk 1 succeeds without raising the
  // count.
  EXPECT_EQ(dl.d.unrecorded, 2u);
  // A folder in the record's place: the write fails and nothing is cleared, so
  // the next try lists both chunks.
  std::filesystem::create_directories(dl.d.partmeta_path / "x");
  EXPECT_FALSE(record_written_chunks(dl.d));
  EXPECT_EQ(dl.d.unrecorded, 2u);
  // The folder holds "x", so a plain remove would fail and the record's place would stay taken.
  std::filesystem::remove_all(dl.d.partmeta_path);
  ASSERT_TRUE(record_written_chunks(dl.d));
  auto record = wire::PartialMeta::deserialize(*read_text_file(dl.d.partmeta_path));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->bitmap_hex, media::bitmap_to_hex({false, true, false, true}));
  // Two chunks' worth, not three: the repeated write adds nothing here either.
  EXPECT_EQ(record->bytes_received, 2 * kChunkSize);
}

}  // namespace
}  // namespace quorbelle::desktop::transfer
