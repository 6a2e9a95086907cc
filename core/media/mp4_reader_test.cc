// The MP4 reader on hand-built boxes: header forms, list walks, which tracks are
// kept, how sample tables expand, and the damaged tables that must fail instead
// of giving wrong samples. Real files from ffmpeg are read in the HLS tests.
#include <gtest/gtest.h>

#include "core/media/mp4_reader.h"
#include "core/media/testing/media_fixtures.h"

namespace quorbelle::media {
namespace {

using namespace testing;

// 4096 bytes of media data start at kData in the files below.
constexpr std::uint32_t kData = 8 + 8;

// Each pair is a sample count and the duration those samples share: {{3, 10}, {1, 20}} describes
// four samples.
Bytes stts(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  Bytes p = be32(static_cast<std::uint32_t>(entries.size()));
  for (auto [n, d] : entries) p = cat({p, be32(n), be32(d)});
  return full_box("stts", 0, 0, p);
}
// The leading zero is the shared size; it tells the reader to take one size per sample from the
// list that follows.
Bytes stsz_list(std::initializer_list<std::uint32_t> sizes) {
  Bytes p = cat({be32(0), be32(static_cast<std::uint32_t>(sizes.size()))});
  for (auto s : sizes) p = cat({p, be32(s)});
  return full_box("stsz", 0, 0, p);
}
// No list follows the count. With a nonzero size the reader ignores `count`, so tests can pass 0
// and let stts set the number.
Bytes stsz_constant(std::uint32_t size, std::uint32_t count) { return full_box("stsz", 0, 0, cat({be32(size), be32(count)})); }
// Each pair is a first chunk, counted from 1, and the samples per chunk from there on. The third
// field is fixed at 1, as the reader skips over it.
Bytes stsc(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  Bytes p = be32(static_cast<std::uint32_t>(entries.size()));
  for (auto [first, per] : entries) p = cat({p, be32(first), be32(per), be32(1)});
  return full_box("stsc", 0, 0, p);
}
// The offsets are positions in the whole file, so tests write them as kData plus a distance into
// the media data.
Bytes stco(std::initializer_list<std::uint32_t> offsets) {
  Bytes p = be32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) p = cat({p, be32(o)});
  return full_box("stco", 0, 0, p);
}
// Same layout as stco but with 8-byte offsets, which the reader uses when the track has no stco.
Bytes co64(std::initializer_list<std::uint64_t> offsets) {
  Bytes p = be32(static_cast<std::uint32_t>(offsets.size()));
  for (auto o : offsets) p = cat({p, be64(o)});
  return full_box("co64", 0, 0, p);
}
// A count followed by plain 32-bit values, which is the shape of stss; an empty list gives a box
// with count 0.
Bytes u32_table(const std::string& type, std::initializer_list<std::uint32_t> values) {
  Bytes p = be32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) p = cat({p, be32(v)});
  return full_box(type, 0, 0, p);
}
// The reader asks only that an stsd box exists, so an empty one is enough.
Bytes stsd() { return full_box("stsd", 0, 0, be32(0)); }

// Builds a whole trak around the given stbl children, so a test can vary the sample tables alone.
// `handler` must have four characters, because the reader takes exactly four bytes at that place.
Bytes trak(const Bytes& stbl_body, const std::string& handler = "vide", std::uint32_t timescale = 1000,
           std::uint32_t id = 1) {
  // With the version word the payload is 4 + 20 + 60 = 84 bytes, just enough for the picture size
  // at 76 to 83, which stays zero. The id lands at 12, where the reader looks in a version 0 box.
  Bytes tkhd = full_box("tkhd", 0, 3, cat({be32(0), be32(0), be32(id), be32(0), be32(0), Bytes(60, 0)}));
  // The timescale also lands at 12, after the version word and two 4-byte times.
  Bytes mdhd = full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(timescale), be32(0), be32(0)}));
  Bytes hdlr = full_box("hdlr", 0, 0, cat({be32(0), to_bytes(handler), Bytes(13, 0)}));
  return box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr, box("minf", box("stbl", stbl_body))}))}));
}

// ftyp-less file: mdat of 4096 bytes (byte i holds i & 0xff), then moov.
Bytes file_with(std::initializer_list<Bytes> traks) {
  Bytes data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  Bytes moov_body;
  for (const auto& t : traks) moov_body = cat({moov_body, t});
  // The empty free box takes 8 bytes and the mdat header 8 more, which is where kData comes from.
  // With moov last, adding tracks does not move the media data.
  return cat({box("free", {}), box("mdat", data), box("moov", moov_body)});
}

// The result holds positions and numbers, not views into `file`, so callers may pass a temporary
// and still use the tracks afterwards.
Result<std::vector<Mp4Track>> tracks_of(const Bytes& file) {
  auto top = read_top_level_boxes(file);
  if (!top) return top.error();
  const Mp4Box* moov = find_box(*top, "moov");
  if (!moov) return invalid_data("no moov");
  return read_tracks(file, *moov);
}

TEST(Mp4Reader, HeaderForms) {
  // Size 0 runs to the end of the range; size 1 takes the 64-bit size.
  Bytes to_end = cat({be32(0), to_bytes("mdat"), Bytes(10, 0)});
  auto b = read_box_header(to_end, 0, to_end.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 18u);
  EXPECT_EQ(b->header_len, 8u);
  EXPECT_TRUE(b->is("mdat"));
  // The 64-bit size counts its own 16-byte header plus 4 bytes of payload.
  Bytes wide = cat({be32(1), to_bytes("mdat"), be64(20), Bytes(4, 0)});
  b = read_box_header(wide, 0, wide.size());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 20u);
  EXPECT_EQ(b->header_len, 16u);

  struct Case {
    Bytes in;
    std::string error;
  };
  // In order: 12 bytes where a 64-bit header needs 16, a size below the smallest header, a size
  // beyond the range, the largest 64-bit value, which would wrap if added to an offset, and a size
  // that covers 8 bytes but not the 16 of its header.
  const std::vector<Case> cases = {
      {cat({be32(1), to_bytes("mdat"), be32(0)}), "truncated 64-bit box at 0"},
      {cat({be32(4), to_bytes("free")}), "invalid box size 4 at 0"},
      {cat({be32(100), to_bytes("free")}), "invalid box size 100 at 0"},
      {cat({be32(1), to_bytes("mdat"), be64(UINT64_MAX)}), "invalid box size 18446744073709551615 at 0"},
      {cat({be32(1), to_bytes("mdat"), be64(12)}), "invalid box size 12 at 0"},  // shorter than its header
  };
  for (const auto& c : cases) {
    auto got = read_box_header(c.in, 0, c.in.size());
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(Mp4Reader, TopLevelWalk) {
  // Fewer than 8 bytes cannot hold a header, so the list is empty rather than an error.
  EXPECT_TRUE(read_top_level_boxes(Bytes(7, 0)).value().empty());
  Bytes two = cat({box("ftyp", Bytes(4, 0)), box("free", {}), Bytes(7, 0xee)});  // trailing bytes ignored
  auto boxes = read_top_level_boxes(two);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  // The ftyp box takes 8 + 4 bytes, so the next one starts at 12.
  EXPECT_EQ((*boxes)[1].offset, 12u);
  // A file cut inside its mdat fails as a whole.
  Bytes cut = cat({box("ftyp", Bytes(4, 0)), be32(1000), to_bytes("mdat"), Bytes(20, 0)});
  // The complete ftyp box before the damage is not returned either; the caller gets the error
  // alone.
  auto failed = read_top_level_boxes(cut);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid box size 1000 at 12");
  Bytes at_end = cat({box("ftyp", Bytes(4, 0)), be32(0), to_bytes("mdat"), Bytes(20, 0)});
  // Size 0 at the top level reaches the end of the file: 8 header bytes and 20 of payload.
  EXPECT_EQ(read_top_level_boxes(at_end).value().back().size, 28u);
}

TEST(Mp4Reader, SampleTableExpansion) {
  // Chunks 1 and 2 hold one sample each (stsc starts at chunk 3), chunk 3 holds two.
  // ctts: (1, 20) then (3, 0xFFFFFFF6), a negative offset as stored.
  Bytes file = file_with({trak(cat({stsd(), stts({{3, 10}, {1, 20}}), stsc({{3, 2}}), stsz_list({5, 6, 7, 8}),
                              stco({kData, kData + 100, kData + 200}), u32_table("stss", {1, 4}),
                              full_box("ctts", 0, 0, cat({be32(2), be32(1), be32(20), be32(3), be32(0xFFFFFFF6)}))}))});
  auto tracks = tracks_of(file);
  ASSERT_TRUE(tracks) << tracks.error().message();
  ASSERT_EQ(tracks->size(), 1u);
  const auto& s = (*tracks)[0].samples;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].offset, kData);
  EXPECT_EQ(s[1].offset, kData + 100);
  EXPECT_EQ(s[2].offset, kData + 200);
  // The second sample of chunk 3 follows the first directly: 200 plus the 7 bytes of sample 3.
  EXPECT_EQ(s[3].offset, kData + 207);
  EXPECT_EQ(s[3].size, 8u);
  // The first stts entry covers samples 1 to 3, so the fourth takes its duration from the second
  // entry.
  EXPECT_EQ(s[3].duration, 20u);
  EXPECT_EQ(s[0].composition_offset, 20u);
  // The field is unsigned and keeps the bits as stored; read as a signed number they mean -10.
  EXPECT_EQ(s[1].composition_offset, 0xFFFFFFF6u);
  // stss lists samples 1 and 4, which are indexes 0 and 3 here.
  EXPECT_TRUE(s[0].is_sync);
  EXPECT_FALSE(s[1].is_sync);
  EXPECT_TRUE(s[3].is_sync);
  EXPECT_EQ((*tracks)[0].timescale, 1000u);
}

TEST(Mp4Reader, TableVariants) {
  struct Case {
    const char* what;
    Bytes stbl;
    std::vector<std::uint64_t> offsets;  // of the samples read
    std::vector<bool> sync;
  };
  // These tables disagree with each other or leave something out, yet still describe samples that
  // can be read. The expected offsets also fix the number of samples: five in stts but one chunk
  // of two gives two.
  const std::vector<Case> cases = {
      {"constant size for every sample of stts",
       cat({stsd(), stts({{3, 1}}), stsc({{1, 3}}), stsz_constant(4, 0), stco({kData})}),
       {kData, kData + 4, kData + 8},
       {true, true, true}},
      {"stco wins over co64",
       cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), co64({kData + 50}), stco({kData + 10})}),
       {kData + 10},
       {true}},
      {"co64 alone", cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), co64({kData + 50})}), {kData + 50}, {true}},
      {"fewer samples in chunks than in stts", cat({stsd(), stts({{5, 1}}), stsc({{1, 2}}), stsz_list({1, 1, 1, 1, 1}), stco({kData})}),
       {kData, kData + 1},
       {true, true}},
      {"fewer sizes than stts", cat({stsd(), stts({{5, 1}}), stsc({{1, 5}}), stsz_list({1, 1}), stco({kData})}),
       {kData, kData + 1},
       {true, true}},
      {"empty stss: no sync sample",
       cat({stsd(), stts({{2, 1}}), stsc({{1, 2}}), stsz_list({1, 1}), stco({kData}), u32_table("stss", {})}),
       {kData, kData + 1},
       {false, false}},
      {"empty stsc: one sample per chunk", cat({stsd(), stts({{2, 1}}), stsc({}), stsz_list({1, 1}), stco({kData, kData + 9})}),
       {kData, kData + 9},
       {true, true}},
  };
  // Each case gets a file with a single track, so offsets relative to kData hold for all of them.
  for (const auto& c : cases) {
    auto tracks = tracks_of(file_with({trak(c.stbl)}));
    ASSERT_TRUE(tracks) << c.what << ": " << tracks.error().message();
    ASSERT_EQ(tracks->size(), 1u) << c.what;
    std::vector<std::uint64_t> offsets;
    std::vector<bool> sync;
    for (const auto& s : (*tracks)[0].samples) {
      offsets.push_back(s.offset);
      sync.push_back(s.is_sync);
    }
    EXPECT_EQ(offsets, c.offsets) << c.what;
    EXPECT_EQ(sync, c.sync) << c.what;
  }
}

// Seven tracks go in, and ids 2 and 7 must come out, in that order. The others have a foreign
// handler, stz2 in place of stsz, no chunk offsets, no stsd, and a child list that cannot be
// walked.
TEST(Mp4Reader, TracksThatAreLeftOut) {
  const Bytes good = cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), stco({kData})});
  const Bytes stz2_only = cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), full_box("stz2", 0, 0, Bytes(8, 0)), stco({kData})});
  const Bytes no_offsets = cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4})});
  const Bytes no_stsd = cat({stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), stco({kData})});
  // The good tables come first, but the bad header after them fails the whole stbl list, so the
  // track is dropped before its tables are looked at. This differs from a damaged table, which
  // fails the read.
  const Bytes bad_child = cat({good, be32(500), to_bytes("free")});  // runs past stbl
  // The ids tell the tracks apart in the result, and the good ones stand among the bad ones to
  // show that a dropped track does not end the loop.
  auto tracks = tracks_of(file_with({trak(good, "text", 1000, 1), trak(good, "soun", 44100, 2), trak(stz2_only, "vide", 1000, 3),
                                     trak(no_offsets, "vide", 1000, 4), trak(no_stsd, "vide", 1000, 5),
                                     trak(bad_child, "vide", 1000, 6), trak(good, "vide", 90000, 7)}));
  ASSERT_TRUE(tracks) << tracks.error().message();
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].track_id, 2u);
  EXPECT_TRUE((*tracks)[0].is_audio);
  EXPECT_EQ((*tracks)[0].timescale, 44100u);
  EXPECT_EQ((*tracks)[1].track_id, 7u);
  EXPECT_FALSE((*tracks)[1].is_audio);
}

TEST(Mp4Reader, DamagedTablesFailTheRead) {
  struct Case {
    const char* what;
    Bytes trak;
    std::string error;
  };
  // The tables after stts, all valid, so that in the cases using them the damage lies elsewhere.
  const Bytes ok_rest = cat({stsc({{1, 1}}), stsz_list({4}), stco({kData})});
  // Fifty chunks that all start at the same byte. Each is in range by itself, so the reader can
  // reject them only by adding up what they claim.
  Bytes offsets = be32(50);
  for (int i = 0; i < 50; ++i) offsets = cat({offsets, be32(kData)});
  const Bytes fifty_chunks_at_start = full_box("stco", 0, 0, offsets);
  // Counts are checked against the space in their box: the stts case claims 0x10000000 = 268435456
  // entries with room for one. The overlapping chunks claim 50 * 100 = 5000 one-byte samples, more
  // than the 4096 media bytes and the boxes around them. The tkhd case builds its trak by hand,
  // since the helper writes a full tkhd.
  const std::vector<Case> cases = {
      {"timescale 0", trak(cat({stsd(), stts({{1, 1}}), ok_rest}), "vide", 0, 9), "track 9 has timescale 0"},
      {"stsz count past its box",
       trak(cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), full_box("stsz", 0, 0, cat({be32(0), be32(1000), be32(4)})), stco({kData})})),
       "stsz entry count 1000 past its box"},
      {"stts count past its box", trak(cat({stsd(), full_box("stts", 0, 0, cat({be32(0x10000000), be32(1), be32(1)})), ok_rest})),
       "stts entry count 268435456 past its box"},
      {"stco count past its box",
       trak(cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), full_box("stco", 0, 0, cat({be32(3), be32(kData)}))})),
       "stco entry count 3 past its box"},
      {"a sample past the end of the file",
       trak(cat({stsd(), stts({{2, 1}}), stsc({{1, 2}}), stsz_list({4, 100000}), stco({kData})}), "vide", 1000, 4),
       "sample 2 of track 4 runs past the end of the file"},
      {"a chunk offset past the end", trak(cat({stsd(), stts({{1, 1}}), stsc({{1, 1}}), stsz_list({4}), stco({0xFFFFFF00})})),
       "sample 1 of track 1 runs past the end of the file"},
      {"billions of constant-size samples in overlapping chunks",
       trak(cat({stsd(), stts({{0xFFFFFFFF, 1}}), stsc({{1, 100}}), stsz_constant(1, 0), fifty_chunks_at_start})),
       "track 1 claims more sample data than the file holds"},
      {"tkhd too short", box("trak", cat({full_box("tkhd", 0, 0, Bytes(4, 0)),
                                          box("mdia", cat({full_box("mdhd", 0, 0, cat({be32(0), be32(0), be32(1000), be32(0), be32(0)})),
                                                           full_box("hdlr", 0, 0, cat({be32(0), to_bytes("vide"), Bytes(13, 0)})),
                                                           box("minf", box("stbl", cat({stsd(), stts({{1, 1}}), ok_rest})))}))})),
       "tkhd box too short"},
  };
  // Comparing the full message shows that a case failed at the intended check and not at an
  // earlier one.
  for (const auto& c : cases) {
    auto got = tracks_of(file_with({c.trak}));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.error) << c.what;
  }
}

// Reads files from the shared fixture with two tracks, one of them with 64-bit chunk offsets, to
// check that the reader and the fixture agree on the layout.
TEST(Mp4Reader, SynthesisedFilesReadBack) {
  SynthTrack video;
  video.sizes = {10, 20, 30};
  video.durations = {100, 100, 200};
  video.sync = std::vector<std::uint32_t>{1};
  video.ctts = {0, 200, 0};
  // Three samples in chunks of two leave a last chunk with one sample, so stsc needs to describe
  // two chunk sizes.
  video.samples_per_chunk = 2;
  SynthTrack audio;
  audio.handler = "soun";
  audio.track_id = 2;
  audio.timescale = 48000;
  audio.sizes = {5, 5};
  audio.durations = {1024, 1024};
  audio.co64 = true;
  // Placing moov before the media data shifts the sample offsets, so both orders are read.
  for (bool moov_first : {false, true}) {
    Bytes file = synth_mp4({video, audio}, {moov_first, true});
    auto tracks = tracks_of(file);
    ASSERT_TRUE(tracks) << tracks.error().message();
    ASSERT_EQ(tracks->size(), 2u);
    const auto& v = (*tracks)[0].samples;
    ASSERT_EQ(v.size(), 3u);
    // Checks the byte found at the offset rather than the offset itself, so it holds for both
    // layouts: 17 for the video sample, and 33 for the audio sample below.
    EXPECT_EQ(file[v[1].offset], (1 * 16 + 1) & 0xff);
    EXPECT_EQ(v[2].duration, 200u);
    EXPECT_EQ(v[1].composition_offset, 200u);
    EXPECT_EQ(file[(*tracks)[1].samples[1].offset], (2 * 16 + 1) & 0xff);
  }
}


// The structure check of a posted movie: whole files pass with the movie box
// first or last; every way the boxes stop holding together is named, and the
// first bytes tell an MP4 from other containers.
TEST(Mp4Reader, CheckMovieNamesWhatKeepsAFileFromPlaying) {
  SynthTrack video;
  video.sizes = {300, 120, 120, 120};
  video.durations = {40, 40, 40, 40};
  video.sync = std::vector<std::uint32_t>{1};
  const Bytes last = synth_mp4({video}, {.moov_first = false});
  const Bytes first = synth_mp4({video}, {.moov_first = true});
  ASSERT_TRUE(check_movie(last));
  ASSERT_TRUE(check_movie(first));

  // Finds the first top-level box of a type and returns its file position. It reports with EXPECT
  // because the ASSERT macros return without a value and cannot be used in a lambda that returns
  // one; 0 stands for a box not found.
  auto box_at = [](const Bytes& file, std::string_view type) {
    auto boxes = read_top_level_boxes(file);
    EXPECT_TRUE(boxes);
    const Mp4Box* found = boxes ? find_box(*boxes, type) : nullptr;
    EXPECT_NE(found, nullptr) << type;
    return found ? static_cast<std::size_t>(found->offset) : 0;
  };
  // Overwrites four bytes in place, highest first, so the file keeps its length and the other
  // boxes stay where they are.
  auto set_be32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // This file has its movie box in front, so the cut hits the media data; the next one has it
  // last, so the same cut hits the movie box.
  Bytes cut_data(first.begin(), first.end() - 20);
  Bytes cut_moov(last.begin(), last.end() - 20);
  Bytes no_moov = last;
  // Position + 4 skips the size and replaces the type, so the walk still steps over the box
  // correctly but finds no moov.
  std::copy_n("free", 4, no_moov.begin() + static_cast<std::ptrdiff_t>(box_at(last, "moov") + 4));
  Bytes huge_mdat = first;
  set_be32(huge_mdat, box_at(first, "mdat"), 0xFFFFFFF0u);
  Bytes open_mdat = first;  // size 0 runs to the end of the file, which is cut
  set_be32(open_mdat, box_at(first, "mdat"), 0);
  // The open mdat shrinks along with the file, so the box walk passes and the failure has to come
  // from the sample table, whose last sample is 120 bytes long.
  open_mdat.resize(open_mdat.size() - 100);
  Bytes wide = first;
  std::size_t tkhd = 0;
  // tkhd lies inside moov and trak, where box_at does not look, so the bytes are searched for its
  // type. The movie box comes first in this file, ahead of the media data.
  for (std::size_t i = 0; i + 4 <= wide.size(); ++i) {
    if (std::equal(wide.begin() + static_cast<std::ptrdiff_t>(i), wide.begin() + static_cast<std::ptrdiff_t>(i + 4),
                   "tkhd")) {
      tkhd = i;
      break;
    }
  }
  ASSERT_GT(tkhd, 0u);
  // The box size is the four bytes just before the type.
  const std::uint32_t tkhd_size = static_cast<std::uint32_t>(wide[tkhd - 4]) << 24 | wide[tkhd - 3] << 16 |
                                  wide[tkhd - 2] << 8 | wide[tkhd - 1];
  // 84 payload bytes are needed because the size fields occupy 76 to 83; without them the write
  // below would hit the box that follows.
  ASSERT_GE(tkhd_size, 8u + 84u) << "a tkhd with room for the size";
  ASSERT_EQ(wide[tkhd + 4], 0) << "a version 0 tkhd";
  // tkhd + 4 is the start of the payload and 76 the width in a version 0 box. Shifting by 16 makes
  // 60000 a 16.16 number, which still fits in 32 bits.
  set_be32(wide, tkhd + 4 + 76, 60000u << 16);
  // The moov lists correctly but has no trak, so the check gets as far as the empty track list.
  Bytes no_tracks = cat({box("ftyp", Bytes(8, 0)), box("moov", box("mvhd", Bytes(100, 0)))});

  struct Case {
    std::string name;
    Bytes file;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"cut in the data", cut_data, "invalid box size"},
      {"cut in the movie box", cut_moov, "invalid box size"},
      {"no movie box", no_moov, "no moov box"},
      {"a data box larger than the file", huge_mdat, "invalid box size"},
      {"samples past the end", open_mdat, ""},
      {"a picture wider than any video", wide, "track picture 60000x"},
      {"no usable track", no_tracks, "no usable tracks in MP4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = check_movie(c.file);
    ASSERT_FALSE(checked);
    // Compares as much of the message as the case gives, so the picture case names the width and
    // leaves the height open.
    EXPECT_EQ(checked.error().message().substr(0, c.error.size()), c.error) << checked.error().message();
  }

  EXPECT_TRUE(looks_like_mp4(first));
  // Without ftyp the file starts with another box, whose type must be accepted by itself.
  EXPECT_TRUE(looks_like_mp4(synth_mp4({video}, {.ftyp = false})));
  EXPECT_FALSE(looks_like_mp4(Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81}));  // Matroska
  EXPECT_FALSE(looks_like_mp4(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}));
  // Three bytes are fewer than a box header, so the type must not be read at all.
  EXPECT_FALSE(looks_like_mp4(Bytes{0, 0, 0}));
}

}  // namespace
}  // namespace quorbelle::media
