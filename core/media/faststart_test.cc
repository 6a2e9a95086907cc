// Fast start: hand-built files for each decision and each table form, then real
// ffmpeg files checked with ffprobe (clean, frames unchanged, moov first).
#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/faststart.h"
#include "core/media/mp4_reader.h"
#include "core/media/testing/media_fixtures.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using namespace testing;

// load_be is local to faststart.cc, so the tests read big-endian numbers with their own helper.
std::uint64_t be_at(const Bytes& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
  return v;
}

// When the boxes cannot be read, the list holds just the error text in angle brackets, so a failed
// comparison prints the reason.
std::vector<std::string> top_types(const Bytes& file) {
  std::vector<std::string> out;
  auto boxes = read_top_level_boxes(file);
  if (!boxes) return {"<" + boxes.error().message() + ">"};
  for (const auto& b : *boxes) out.emplace_back(b.box_type.data(), 4);
  return out;
}

// The first byte position of `type` in `b` (the type text, not the size).
std::size_t find_type(const Bytes& b, const std::string& type) {
  auto it = std::search(b.begin(), b.end(), type.begin(), type.end());
  return static_cast<std::size_t>(it - b.begin());
}

// A nonzero `claimed` is written as the count in place of the true one, which makes a table that
// promises more entries than it holds.
Bytes stco_box(std::initializer_list<std::uint32_t> entries, std::uint32_t claimed = 0) {
  Bytes p = be32(claimed ? claimed : static_cast<std::uint32_t>(entries.size()));
  for (auto e : entries) p = cat({p, be32(e)});
  return full_box("stco", 0, 0, p);
}

// Each of the five containers adds an 8-byte header, so the moov is 40 bytes larger than `table`.
Bytes moov_with(const Bytes& table) {
  return box("moov", box("trak", box("mdia", box("minf", box("stbl", table)))));
}

// 16 bytes long, so the payload of an mdat placed right after it starts at 24, the offset several
// tests below store in their tables.
const Bytes kFtyp = box("ftyp", cat({to_bytes("isom"), be32(0)}));

TEST(FastStart, MovesMoovAndShiftsOffsetsIntoTheMovedData) {
  LogCapture log;
  const Bytes mdat = box("mdat", Bytes(100, 7));
  // `a` is the first payload byte of the mdat and `b` lies 50 bytes further in, so both point into
  // data that moves.
  const std::uint32_t a = static_cast<std::uint32_t>(kFtyp.size() + 8), b = a + 50;
  const Bytes moov = moov_with(stco_box({a, b}));
  const Bytes input = cat({kFtyp, mdat, moov});
  Bytes out = apply_faststart(input);
  ASSERT_EQ(out.size(), input.size());
  EXPECT_EQ(top_types(out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
  // find_type gives the position of the type text; 4 more bytes reach the box content, and another
  // 8 pass the version, flags and count to the first entry. With a moov of 64 bytes the entries go
  // from 24 and 74 to 88 and 138.
  const std::size_t table = find_type(out, "stco") + 4;
  EXPECT_EQ(be_at(out, table + 8, 4), a + moov.size());
  EXPECT_EQ(be_at(out, table + 12, 4), b + moov.size());
  // Comparing everything after the moov with the mdat also shows that no piece of the old moov is
  // left at the end.
  EXPECT_EQ(Bytes(out.begin() + kFtyp.size() + moov.size(), out.end()), mdat);
  EXPECT_TRUE(log.saw(fmt::format("[FASTSTART] Moov moved before mdat ({} bytes, output {} bytes)", input.size(),
                                  input.size())));
  // In place: the same bytes, and the answer that they changed.
  Bytes in_place = input;
  EXPECT_TRUE(faststart_in_place(in_place));
  EXPECT_EQ(in_place, out);
}

TEST(FastStart, FilesThatStayAsTheyCame) {
  const Bytes mdat = box("mdat", Bytes(20, 1));
  const Bytes moov = moov_with(stco_box({24}));
  struct Case {
    const char* what;
    Bytes input;
  };
  // Most cases stop in the walk over the top-level boxes or at the check of their order. The last
  // two pass both and fail only while the offsets are adjusted: a count of 1000 where the box has
  // room for one entry, and a child claiming 500 bytes where 8 are left.
  const std::vector<Case> cases = {
      {"moov already first", cat({kFtyp, moov, mdat})},
      {"mdat without moov", cat({kFtyp, mdat})},
      {"moov without mdat", cat({kFtyp, moov})},
      {"empty", {}},
      {"seven bytes", Bytes(7, 0)},
      {"not an MP4", to_bytes("this is plainly a text file, not a video")},
      {"box past the end", cat({kFtyp, mdat, be32(1000), to_bytes("moov")})},
      {"size below 8", cat({kFtyp, mdat, be32(4), to_bytes("moov"), Bytes(8, 0)})},
      {"64-bit size cut short", cat({kFtyp, mdat, be32(1), to_bytes("moov"), be32(0)})},
      {"stco count past its box", cat({kFtyp, mdat, moov_with(stco_box({24}, 1000))})},
      {"malformed box inside moov", cat({kFtyp, mdat, box("moov", box("trak", cat({be32(500), to_bytes("mdia")})))})},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(apply_faststart(c.input), c.input) << c.what;
    Bytes in_place = c.input;
    EXPECT_FALSE(faststart_in_place(in_place)) << c.what;
    // The in-place form has no second buffer to fall back on, so this shows that a refused input
    // was not partly written.
    EXPECT_EQ(in_place, c.input) << c.what;
    EXPECT_TRUE(log.saw(fmt::format("[FASTSTART] No rearrangement needed ({} bytes) — moov already first or not MP4",
                                    c.input.size())))
        << c.what;
  }
}

TEST(FastStart, TrailingBytesAndBoxesAfterMoovStayAtTheEnd) {
  const Bytes mdat = box("mdat", Bytes(20, 1));
  const Bytes moov = moov_with(stco_box({24}));
  const Bytes free = box("free", Bytes(4, 9));
  // Three bytes are too few for a box header, so the walk over the top-level boxes ends before
  // them without calling the file malformed.
  const Bytes tail = {1, 2, 3};
  const Bytes input = cat({kFtyp, mdat, moov, free, tail});
  Bytes out = apply_faststart(input);
  EXPECT_EQ(Bytes(out.end() - free.size() - tail.size(), out.end()), cat({free, tail}));
  // Changed bytes, though a strict reading of the top-level boxes stops at the
  // tail: whether a file was rewritten is the rewrite's own answer.
  Bytes in_place = input;
  EXPECT_TRUE(faststart_in_place(in_place));
  EXPECT_EQ(in_place, out);
  EXPECT_EQ(Bytes(out.begin() + kFtyp.size() + moov.size(), out.begin() + kFtyp.size() + moov.size() + mdat.size()), mdat);
}

TEST(FastStart, Co64AndMetaAndOnlyTheMovedRange) {
  // Two mdat boxes before the moov: it goes in front of the last one, and only
  // offsets into the data that moves are shifted.
  const Bytes first = box("mdat", Bytes(16, 1));
  // The moov lands at 40, where this box began. `in_first` is 24 and lies before that point, so it
  // must stay; `in_second` is 48 and must grow by the moov's 112 bytes to 160.
  const Bytes second = box("mdat", Bytes(16, 2));
  const std::uint64_t in_first = kFtyp.size() + 8, in_second = kFtyp.size() + first.size() + 8;
  Bytes co64 = full_box("co64", 0, 0, cat({be32(2), be64(in_first), be64(in_second)}));
  // Reaching this table takes the 4-byte skip after the meta header and then the step into udta, a
  // path the plain trak chain does not cover.
  Bytes stco_in_meta = full_box("meta", 0, 0, box("udta", stco_box({static_cast<std::uint32_t>(in_second)})));
  Bytes moov = box("moov", cat({box("trak", box("mdia", box("minf", box("stbl", co64)))), stco_in_meta}));
  Bytes out = apply_faststart(cat({kFtyp, first, second, moov}));
  EXPECT_EQ(top_types(out), (std::vector<std::string>{"ftyp", "mdat", "moov", "mdat"}));
  const std::size_t co = find_type(out, "co64") + 4;
  // A co64 entry is 8 bytes wide, so the second one sits at 16 where an stco would have it at 12.
  EXPECT_EQ(be_at(out, co + 8, 8), in_first);
  EXPECT_EQ(be_at(out, co + 16, 8), in_second + moov.size());
  const std::size_t st = find_type(out, "stco") + 4;
  EXPECT_EQ(be_at(out, st + 8, 4), in_second + moov.size());

  // co64 entries add in 64 bits; a 32-bit entry that would no longer fit fails
  // the walk, so the file stays as it came.
  Bytes wide = moov_with(full_box("co64", 0, 0, cat({be32(1), be64(0xFF'FFFF'FF00ull)})));
  // The start of 8 skips the moov's own header, since the walk expects child boxes. The entry lies
  // 0x100 below the range end of 1 << 40, so it is shifted, and the sum passes that end without
  // harm.
  EXPECT_TRUE(adjust_chunk_offsets(wide, 8, wide.size(), 0x200, 0, 1ull << 40));
  EXPECT_EQ(be_at(wide, find_type(wide, "co64") + 12, 8), 0x100'0000'0100ull);
  Bytes narrow = moov_with(stco_box({0xFFFFFFF0u}));
  // 0xFFFFFFF0 + 0x20 is 0x100000010, one bit more than a 4-byte entry can hold.
  EXPECT_FALSE(adjust_chunk_offsets(narrow, 8, narrow.size(), 0x20, 0, 1ull << 40));
}

TEST(FastStart, AMoovRunningToTheEndGetsItsRealSize) {
  const Bytes mdat = box("mdat", Bytes(10, 3));
  Bytes moov = moov_with(stco_box({static_cast<std::uint32_t>(kFtyp.size() + 8)}));
  const std::uint32_t real = static_cast<std::uint32_t>(moov.size());
  // Only a box at the very end may have this form, so the moov has to come last in the input
  // below.
  moov[0] = moov[1] = moov[2] = moov[3] = 0;  // size 0: to the end of the file
  Bytes out = apply_faststart(cat({kFtyp, mdat, moov}));
  // Had the 0 been kept, the moov would now claim the mdat behind it as well, and the list of
  // types below would end at "moov".
  EXPECT_EQ(be_at(out, kFtyp.size(), 4), real);
  EXPECT_EQ(top_types(out), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
}

TEST(FastStart, AdjustChunkOffsetsReportsMalformedBoxes) {
  Bytes good = moov_with(stco_box({100}));
  EXPECT_TRUE(adjust_chunk_offsets(good, 8, good.size(), 5, 0, 1000));
  // The entry is 12 bytes after the start of the type text: 4 for the type, 4 for version and
  // flags, 4 for the count.
  EXPECT_EQ(be_at(good, find_type(good, "stco") + 12, 4), 105u);
  // A size of 3 is smaller than the 8-byte header that carries it.
  Bytes bad = box("moov", cat({be32(3), to_bytes("trak")}));
  EXPECT_FALSE(adjust_chunk_offsets(bad, 8, bad.size(), 5, 0, 1000));
  // With an empty payload only version and flags are left, 4 bytes of content, so there is no
  // count to read.
  Bytes short_table = box("moov", full_box("stco", 0, 0, {}));
  EXPECT_FALSE(adjust_chunk_offsets(short_table, 8, short_table.size(), 5, 0, 1000));
  // The box is well formed here; the call fails because the end lies one byte past the buffer.
  EXPECT_FALSE(adjust_chunk_offsets(good, 8, good.size() + 1, 5, 0, 1000));
}

class FastStartFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so machines without the tools
    // report these tests as skipped, not failed.
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  quorbelle::testing::TempDir dir;
};

TEST_F(FastStartFfmpeg, ARealFileKeepsEveryFrameAndGetsMoovFirst) {
  VideoSpec spec;
  spec.seconds = 6;
  spec.audio_seconds = 6;
  auto source = video_fixture(spec);
  ASSERT_TRUE(source);
  auto bytes = read_file(*source);
  ASSERT_TRUE(bytes);
  // Makes sure the fixture needs the rewrite; with the moov already in front, the checks below
  // would pass without testing anything.
  EXPECT_EQ(top_types(*bytes).back(), "moov");
  Bytes out = apply_faststart(*bytes);
  ASSERT_EQ(out.size(), bytes->size());
  auto types = top_types(out);
  auto moov = std::find(types.begin(), types.end(), "moov");
  auto mdat = std::find(types.begin(), types.end(), "mdat");
  ASSERT_TRUE(moov != types.end() && mdat != types.end());
  EXPECT_LT(moov, mdat);

  const fs::path rewritten = dir / "fast.mp4";
  // The stream is a temporary that closes at the end of this statement, so the whole file is on
  // disk before ffprobe opens it.
  std::ofstream(rewritten, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                     static_cast<std::streamsize>(out.size()));
  auto probe = run_command({"ffprobe", "-v", "error", "-show_format", "-show_streams", rewritten.string()});
  EXPECT_EQ(probe.exit_code, 0);
  // At this log level ffprobe prints only errors, so any text here means it found fault with the
  // file even if it exited with 0.
  EXPECT_EQ(probe.err, "");
  auto framemd5 = [](const fs::path& p) {
    // framemd5 prints a checksum for each frame, so a chunk offset that points to the wrong bytes
    // shows up as a different line.
    return run_command({"ffmpeg", "-v", "error", "-i", p.string(), "-f", "framemd5", "-"}).out;
  };
  const std::string before = framemd5(*source);
  // Two failed runs would both give empty text and compare equal, so the first output must hold
  // something.
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(framemd5(rewritten), before);
  // A second pass finds it already in order.
  EXPECT_EQ(apply_faststart(out), out);
}

TEST_F(FastStartFfmpeg, AFileWrittenWithFastStartStaysUnchanged) {
  VideoSpec spec;
  spec.seconds = 2;
  // The fixture is written with its moov in front, so the plan is refused on box order and the
  // bytes must come back the same.
  spec.faststart = true;
  auto source = video_fixture(spec);
  ASSERT_TRUE(source);
  auto bytes = read_file(*source);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(apply_faststart(*bytes), *bytes);
}

}  // namespace
}  // namespace quorbelle::media
