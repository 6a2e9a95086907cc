// HLS packaging. Real H.264 + AAC files from ffmpeg (moov last, B-frames) are
// packaged and the package is checked with ffmpeg/ffprobe as the oracle: it plays
// cleanly, holds the same packets and decodes to the same frames, and every
// segment starts on a key frame. Hand-built files cover the cutting rules and the
// box layout byte by byte.
#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/file_io.h"
#include "core/media/hls.h"
#include "core/media/media_paths.h"
#include "core/media/testing/media_fixtures.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using namespace testing;
using quorbelle::testing::TempDir;

// Reads four bytes as one big-endian number, the byte order of MP4 fields: 00 00 01 2C gives 300.
// There is no bounds check, so the caller must know that at + 4 lies within the buffer.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The boxes of a segment or init, as offsets of (type, position) found by
// descending into moof/traf/moov/mvex.
std::vector<std::pair<std::string, std::size_t>> box_list(const Bytes& b, std::size_t start, std::size_t end) {
  std::vector<std::pair<std::string, std::size_t>> out;
  std::size_t pos = start;
  // The size check below keeps pos at or before end, so this unsigned subtraction cannot wrap.
  while (end - pos >= 8) {
    const std::uint32_t size = u32_at(b, pos);
    // A size below 8 could not hold its own header, and a size of 0 would make the loop spin on
    // one spot. The walk ends there and keeps what it has found so far.
    if (size < 8 || size > end - pos) break;
    std::string type(b.begin() + pos + 4, b.begin() + pos + 8);
    out.emplace_back(type, pos);
    // A parent is listed before its children, so the result is in file order. A trak is listed but
    // not entered, so the boxes inside it have to be found some other way.
    if (type == "moof" || type == "traf" || type == "moov" || type == "mvex") {
      auto inner = box_list(b, pos + 8, pos + size);
      out.insert(out.end(), inner.begin(), inner.end());
    }
    pos += size;
  }
  return out;
}

// The positions are those of a box's size field. The payload therefore starts at +8, and in a box
// with version and flags the first field after them is at +12; the tests below count their offsets
// from that.
std::vector<std::size_t> positions_of(const Bytes& b, const std::string& type) {
  std::vector<std::size_t> out;
  for (const auto& [t, pos] : box_list(b, 0, b.size())) {
    if (t == type) out.push_back(pos);
  }
  return out;
}

void write_bytes(const fs::path& p, ByteView bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the package as the media server names its objects; returns the playlist.
fs::path write_package(const HlsPackage& p, const fs::path& dir) {
  // ffmpeg resolves the playlist's relative URIs against the playlist's own directory, so these
  // file names must match the ones the playlist writes.
  write_bytes(dir / ("init_" + p.init_cid + ".mp4"), p.init_segment);
  for (std::size_t k = 0; k < p.segments.size(); ++k) {
    write_bytes(dir / ("seg_" + p.segment_cids[k] + ".m4s"), p.segments[k].bytes);
  }
  write_bytes(dir / "playlist.m3u8", as_bytes(p.playlist));
  return dir / "playlist.m3u8";
}

// Packets of the source and of the package of `spec`, and other oracles.
class HlsFromFfmpeg : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests of this fixture can
  // assume that both tools exist.
  void SetUp() override {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Gives nullopt when the fixture cannot be made or read, or when packaging fails; the last also
  // records a test failure with the message. `source`, when given, receives the path of the input
  // file, so a test can probe it beside the package.
  std::optional<HlsPackage> package_of(const VideoSpec& spec, fs::path* source = nullptr) {
    auto file = video_fixture(spec);
    if (!file) return std::nullopt;
    if (source) *source = *file;
    auto bytes = read_file(*file);
    if (!bytes) return std::nullopt;
    auto package = segment_video(*bytes);
    EXPECT_TRUE(package) << package.error().message();
    if (!package) return std::nullopt;
    return std::move(*package);
  }
  TempDir dir;
};

VideoSpec main_spec() {
  VideoSpec s;
  s.seconds = 10;
  // Packaging drops audio that starts after the video has ended, which would make the packet
  // counts of source and package differ.
  s.audio_seconds = 9.5;  // every audio packet starts inside the video
  return s;
}

TEST_F(HlsFromFfmpeg, PlaysCleanlyWithTheSourcesPacketsAndFrames) {
  fs::path source;
  auto package = package_of(main_spec(), &source);
  ASSERT_TRUE(package);
  const fs::path playlist = write_package(*package, dir.path());

  // The null muxer makes ffmpeg decode everything and write nothing. ffmpeg can meet a damaged
  // frame and still exit with 0, so the empty error output is the stricter half of this check.
  auto played = run_command({"ffmpeg", "-v", "error", "-i", playlist.string(), "-f", "null", "-"});
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.err, "");

  auto count = [](const std::vector<std::string>& lines) { return lines.size(); };
  EXPECT_EQ(count(probe_packets(playlist, "v:0")), count(probe_packets(source, "v:0")));
  EXPECT_EQ(count(probe_packets(playlist, "a:0")), count(probe_packets(source, "a:0")));
  // The two comparisons above would also hold for empty lists; the fixed number, 10 s at 25 frames
  // a second, rules that out.
  EXPECT_EQ(probe_packets(source, "v:0").size(), 250u);

  const auto source_frames = frame_hashes(source, "v:0");
  // Stops here when the source gave no frames, since two empty lists would compare equal below.
  ASSERT_EQ(source_frames.size(), 250u);
  EXPECT_EQ(frame_hashes(playlist, "v:0"), source_frames);
}

TEST_F(HlsFromFfmpeg, SegmentsStartOnKeyFramesAndThePlaylistStatesTheirDurations) {
  auto package = package_of(main_spec());
  ASSERT_TRUE(package);
  // Key frames every 2 s, cuts after at least 4 s: 4 + 4 + 2.
  ASSERT_EQ(package->segments.size(), 3u);
  EXPECT_DOUBLE_EQ(package->segments[0].duration_secs, 4.0);
  EXPECT_DOUBLE_EQ(package->segments[1].duration_secs, 4.0);
  EXPECT_DOUBLE_EQ(package->segments[2].duration_secs, 2.0);
  // The whole text is compared, so the order of the tags, the six decimals of the durations and
  // the final newline are all pinned.
  const std::string expected_playlist =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-MAP:URI=\"init_" + package->init_cid + ".mp4\"\n"
      "#EXTINF:4.000000,\nseg_" + package->segment_cids[0] + ".m4s\n"
      "#EXTINF:4.000000,\nseg_" + package->segment_cids[1] + ".m4s\n"
      "#EXTINF:2.000000,\nseg_" + package->segment_cids[2] + ".m4s\n#EXT-X-ENDLIST\n";
  EXPECT_EQ(package->playlist, expected_playlist);

  for (std::size_t k = 0; k < package->segments.size(); ++k) {
    const fs::path one = dir / ("one_" + std::to_string(k) + ".mp4");
    // The init followed by a single segment is a complete fragmented MP4, so ffprobe can judge
    // each segment without help from its neighbours.
    write_bytes(one, cat({package->init_segment, package->segments[k].bytes}));
    auto packets = probe_packets(one, "v:0");
    ASSERT_FALSE(packets.empty()) << k;
    // ffprobe marks a key frame with K in the packet's flags. A player that seeks to a segment can
    // start decoding there only if its first video packet has it.
    EXPECT_THAT(packets.front(), ::testing::HasSubstr(",K")) << "segment " << k << ": " << packets.front();
    EXPECT_EQ(package->segments[k].index, k);
    // The id is computed again from the finished bytes, so a change made to a segment after its id
    // was taken would show here.
    EXPECT_EQ(compute_cid(package->segments[k].bytes), package->segment_cids[k]);
  }
  EXPECT_EQ(compute_cid(package->init_segment), package->init_cid);
}

// The word at trun + 8 is one byte of version and three of flags. Flag 0x1 announces the data
// offset, 0x100 durations, 0x200 sizes, 0x400 sample flags and 0x800 composition offsets. Video
// with B-frames thus has 0xF01 with version 1, video without them 0x701 with version 0, and audio
// 0x301, just durations and sizes.
TEST_F(HlsFromFfmpeg, BFramesGiveVersionOneTrunsWithCompositionOffsets) {
  auto with_b = package_of(main_spec());
  VideoSpec plain = main_spec();
  plain.bframes = 0;
  auto without_b = package_of(plain);
  ASSERT_TRUE(with_b && without_b);
  auto trun_head = [](const HlsSegment& s) {
    auto truns = positions_of(s.bytes, "trun");
    EXPECT_EQ(truns.size(), 2u);  // video, then audio
    return std::make_pair(u32_at(s.bytes, truns[0] + 8), u32_at(s.bytes, truns[1] + 8));
  };
  EXPECT_EQ(trun_head(with_b->segments[0]), std::make_pair(0x01000F01u, 0x00000301u));
  EXPECT_EQ(trun_head(without_b->segments[0]), std::make_pair(0x00000701u, 0x00000301u));
}

TEST_F(HlsFromFfmpeg, TheSameFileGivesTheSameCidsAndDurationsAddUp) {
  VideoSpec odd;
  odd.seconds = 13;
  odd.fps = 30;
  // 45 frames at 30 a second put key frames at 0, 1.5, 3, 4.5 and so on. The cuts fall at 4.5 and
  // 9; the key frame at 12 is just 3 s after the last cut, so the final segment runs from 9 to 13.
  odd.gop_frames = 45;  // key frames every 1.5 s
  odd.audio_seconds = 12;
  fs::path source;
  auto first = package_of(odd, &source);
  auto second = package_of(odd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->init_cid, second->init_cid);
  EXPECT_EQ(first->segment_cids, second->segment_cids);
  EXPECT_EQ(first->playlist, second->playlist);
  double total = 0, longest = 0;
  for (const auto& s : first->segments) {
    total += s.duration_secs;
    longest = std::max(longest, s.duration_secs);
  }
  // The sum is built from doubles, hence a tolerance instead of equality.
  EXPECT_NEAR(total, 13.0, 1e-9);
  EXPECT_DOUBLE_EQ(first->segments[0].duration_secs, 4.5);  // 1.5 s steps: 4.5 is the first at least 4
  // The longest segment, 4.5 s, rounds up to 5. The newline in the pattern keeps a longer number
  // that begins with the same digit from matching.
  EXPECT_THAT(first->playlist, ::testing::HasSubstr("#EXT-X-TARGETDURATION:" + std::to_string(int(std::ceil(longest))) + "\n"));
  const fs::path playlist = write_package(*first, dir.path());
  EXPECT_EQ(frame_hashes(playlist, "v:0"), frame_hashes(source, "v:0"));
}

// The whole video is shorter than the 4 s a cut needs, so its end closes the one segment, and the
// target duration follows the real length, not the minimum.
TEST_F(HlsFromFfmpeg, AShortVideoIsOneSegment) {
  VideoSpec s;
  s.seconds = 1;
  s.audio_seconds = 0.5;
  auto package = package_of(s);
  ASSERT_TRUE(package);
  ASSERT_EQ(package->segments.size(), 1u);
  EXPECT_THAT(package->playlist, ::testing::HasSubstr("#EXT-X-TARGETDURATION:1\n"));
  EXPECT_THAT(package->playlist, ::testing::HasSubstr("#EXTINF:1.000000,\n"));
}

// ---- hand-built files ----

SynthTrack video_track(std::size_t n, std::uint32_t duration = 1000, std::uint32_t timescale = 1000) {
  // With the defaults a sample lasts one second, so sample counts read as seconds. Sizes grow from
  // 10 by one per sample, which lets a wrong size or offset show up in the bytes.
  SynthTrack t;
  t.timescale = timescale;
  for (std::size_t i = 0; i < n; ++i) {
    t.sizes.push_back(static_cast<std::uint32_t>(10 + i));
    t.durations.push_back(duration);
  }
  return t;
}

// The default id 2 keeps the track apart from the video track, whose id is 1 unless a test changes
// it. All samples are 3 bytes long.
SynthTrack audio_track(std::size_t n, std::uint32_t duration, std::uint32_t timescale, std::uint32_t id = 2) {
  SynthTrack t;
  t.handler = "soun";
  t.track_id = id;
  t.timescale = timescale;
  for (std::size_t i = 0; i < n; ++i) {
    t.sizes.push_back(3);
    t.durations.push_back(duration);
  }
  return t;
}

// Reads the sample count at trun + 12, behind size, type and the version and flags word. Index 0
// is the video run and 1 the audio run, because the video traf is written first. A segment that
// lacks the run counts as 0.
std::vector<std::size_t> segment_sample_counts(const HlsPackage& p, std::size_t trun_index = 0) {
  std::vector<std::size_t> out;
  for (const auto& s : p.segments) {
    auto truns = positions_of(s.bytes, "trun");
    out.push_back(trun_index < truns.size() ? u32_at(s.bytes, truns[trun_index] + 12) : 0);
  }
  return out;
}

// Samples last 1 s and sync numbers count from 1. With {3, 7}, sample 3 starts at 2 s, too early
// for a cut, and sample 7 at 6 s, which gives 6 and 4. With {1, 3, 5, 6}, sample 5 starts at 4 s
// and cuts; sample 6 comes 1 s later and does not.
TEST(Hls, CuttingRules) {
  struct Case {
    const char* what;
    SynthTrack video;
    std::vector<std::size_t> counts;
  };
  // An empty list set here is not the same as no list: without the table every sample is a sync
  // sample, with an empty one none is. The first two cases hold the two apart.
  auto with_sync = [](SynthTrack t, std::vector<std::uint32_t> sync) {
    t.sync = std::move(sync);
    return t;
  };
  const std::vector<Case> cases = {
      {"no stss: every sample is a cut point", video_track(10), {4, 4, 2}},
      {"empty stss: one segment", with_sync(video_track(10), {}), {10}},
      {"only the first is sync: one segment", with_sync(video_track(10), {1}), {10}},
      {"first not sync still starts at 0", with_sync(video_track(10), {3, 7}), {6, 4}},
      {"a sync sample before 4 s is no cut", with_sync(video_track(10), {1, 3, 5, 6}), {4, 6}},
  };
  for (const auto& c : cases) {
    auto package = segment_video(synth_mp4({c.video}));
    ASSERT_TRUE(package) << c.what << ": " << package.error().message();
    EXPECT_EQ(segment_sample_counts(*package), c.counts) << c.what;
  }
}

TEST(Hls, AudioGoesWithTheVideoTimeItStartsIn) {
  // 10 s of video at 1 s per sample; 12 s of audio at 0.5 s per sample.
  auto package = segment_video(synth_mp4({video_track(10), audio_track(24, 500, 1000)}));
  ASSERT_TRUE(package);
  // The video is cut at 4 and 8 s and ends at 10 s. At half a second per sample that makes 8, 8
  // and 4 samples; the last 4 of the 24 start at 10 s or later.
  EXPECT_EQ(segment_sample_counts(*package, 1), (std::vector<std::size_t>{8, 8, 4}));  // audio past 10 s dropped
  // The audio base decode time is the sum of the audio before the run.
  auto tfdts = positions_of(package->segments[1].bytes, "tfdt");
  ASSERT_EQ(tfdts.size(), 2u);
  // The decode time is a 64-bit field at +12, so +16 is its low half. Four video samples of 1000
  // and eight audio samples of 500 both come to 4000, which keeps the two tracks in step.
  EXPECT_EQ(u32_at(package->segments[1].bytes, tfdts[0] + 16), 4000u);
  EXPECT_EQ(u32_at(package->segments[1].bytes, tfdts[1] + 16), 4000u);
}

TEST(Hls, SegmentLayoutByteByByte) {
  SynthTrack v = video_track(2, 2500);
  v.sync = std::vector<std::uint32_t>{1};
  // A composition offset other than zero makes the video run carry the offset column and version
  // 1.
  v.ctts = {0, 5};
  SynthTrack a = audio_track(2, 1000, 1000);
  Bytes file = synth_mp4({v, a});
  auto package = segment_video(file);
  ASSERT_TRUE(package);
  ASSERT_EQ(package->segments.size(), 1u);
  const Bytes& seg = package->segments[0].bytes;

  const Bytes mfhd = full_box("mfhd", 0, 0, be32(1));
  // The tfhd flag 0x00020000 makes data offsets count from the first byte of the moof. Each video
  // sample is four words: duration, size, flags, composition offset. The flags 0x02000000 mark a
  // sample that depends on no other, 0x01010000 one that does and is no sync sample.
  const Bytes vtraf = box("traf", cat({box("tfhd", cat({be32(0x00020000), be32(1)})), box("tfdt", cat({be32(0x01000000), be64(0)})),
                                       box("trun", cat({be32(0x01000F01), be32(2), be32(0),  // data offset patched below
                                                        be32(2500), be32(10), be32(0x02000000), be32(0),
                                                        be32(2500), be32(11), be32(0x01010000), be32(5)}))}));
  const Bytes atraf = box("traf", cat({box("tfhd", cat({be32(0x00020000), be32(2)})), box("tfdt", cat({be32(0x01000000), be64(0)})),
                                       box("trun", cat({be32(0x00000301), be32(2), be32(0), be32(1000), be32(3), be32(1000), be32(3)}))}));
  Bytes moof = box("moof", cat({mfhd, vtraf, atraf}));
  // Video data right after the mdat header; audio after the 21 video bytes.
  const std::size_t vtrun = 8 + mfhd.size() + 8 + 16 + 20;
  // Sums the boxes in front of the audio run: moof header, mfhd, the whole video traf, then the
  // traf header, tfhd and tfdt. That is 8 + 16 + 96 + 8 + 16 + 20 = 164.
  const std::size_t atrun = 8 + mfhd.size() + vtraf.size() + 8 + 16 + 20;
  auto put32 = [](Bytes& b, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  // The data offset is at trun + 16, after the sample count. The moof is 200 bytes long and the
  // mdat header 8, so video starts at 208 and audio, 10 + 11 bytes later, at 229. The moof's size
  // had to be final before these could be worked out.
  put32(moof, vtrun + 16, static_cast<std::uint32_t>(moof.size() + 8));
  put32(moof, atrun + 16, static_cast<std::uint32_t>(moof.size() + 8 + 21));
  // Every sample has a fill byte of its own, so swapped samples or tracks would not pass the
  // comparison.
  Bytes payload = cat({Bytes(10, 0x10), Bytes(11, 0x11), Bytes(3, 0x20), Bytes(3, 0x21)});
  EXPECT_EQ(seg, cat({moof, box("mdat", payload)}));
  // Two video samples of 2.5 s; the 2 s of audio do not count towards the duration.
  EXPECT_DOUBLE_EQ(package->segments[0].duration_secs, 5.0);
}

// The traks stand in the order 1, 3, 4, 2, with two videos and a text track. This separates what
// the init keeps for every trak from what it adds for video and audio, and from the two tracks the
// segments really carry.
TEST(Hls, InitSegment) {
  SynthTrack v = video_track(3);
  SynthTrack second_video = video_track(2);
  second_video.track_id = 3;
  SynthTrack text = video_track(1);
  text.handler = "text";
  text.track_id = 4;
  SynthTrack a = audio_track(2, 1000, 1000);
  Bytes file = synth_mp4({v, second_video, text, a}, {false, false});  // no ftyp
  auto package = segment_video(file);
  ASSERT_TRUE(package);
  const Bytes& init = package->init_segment;
  // The made-up ftyp: isom, 0, isom iso6 mp41.
  EXPECT_EQ(Bytes(init.begin(), init.begin() + 28), box("ftyp", cat({to_bytes("isom"), be32(0), to_bytes("isomiso6mp41")})));
  // trex for tracks 1, 3 and 2 (trak order, video and audio alike), none for text.
  auto trexes = positions_of(init, "trex");
  ASSERT_EQ(trexes.size(), 3u);
  EXPECT_EQ(u32_at(init, trexes[0] + 12), 1u);
  EXPECT_EQ(u32_at(init, trexes[1] + 12), 3u);
  EXPECT_EQ(u32_at(init, trexes[2] + 12), 2u);
  // 8 bytes of header, 4 of version and flags and five 32-bit fields.
  EXPECT_EQ(u32_at(init, trexes[0]), 32u);
  EXPECT_EQ(positions_of(init, "trak").size(), 4u);  // the text trak stays
  // moov's size grew by the mvex; mvhd's duration is 0; sample tables are empty.
  auto moov = positions_of(init, "moov");
  ASSERT_EQ(moov.size(), 1u);
  // The made-up ftyp takes the first 28 bytes, so the moov must claim everything after it, the
  // appended mvex included.
  EXPECT_EQ(u32_at(init, moov[0]), init.size() - 28);
  auto mvhd = positions_of(init, "mvhd");
  // In a version 0 mvhd the duration follows version and flags, two dates and the timescale, which
  // puts it at +24.
  EXPECT_EQ(u32_at(init, mvhd[0] + 24), 0u);
  // Index 1 is the moov, behind the ftyp. Parsing the init again shows that the emptied tables
  // still form a readable track list.
  auto tracks = read_tracks(init, read_top_level_boxes(init).value()[1]);
  ASSERT_TRUE(tracks);
  for (const auto& t : *tracks) EXPECT_TRUE(t.samples.empty());
  // Segments carry only the first video and the first audio track.
  for (const auto& s : package->segments) EXPECT_EQ(positions_of(s.bytes, "traf").size(), 2u);

  // A file with its own ftyp keeps it byte for byte.
  Bytes with_ftyp = synth_mp4({v});
  auto kept = segment_video(with_ftyp);
  ASSERT_TRUE(kept);
  const std::uint32_t ftyp_size = u32_at(with_ftyp, 0);
  EXPECT_EQ(Bytes(kept->init_segment.begin(), kept->init_segment.begin() + ftyp_size),
            Bytes(with_ftyp.begin(), with_ftyp.begin() + ftyp_size));
}

// A track without samples is no error: the package has one segment of zero length whose mdat is a
// bare 8-byte header, and the playlist raises the target duration to 1.
TEST(Hls, AVideoTrackWithoutSamples) {
  auto package = segment_video(synth_mp4({video_track(0)}));
  ASSERT_TRUE(package);
  ASSERT_EQ(package->segments.size(), 1u);
  const Bytes& seg = package->segments[0].bytes;
  EXPECT_EQ(Bytes(seg.end() - 8, seg.end()), cat({be32(8), to_bytes("mdat")}));
  EXPECT_EQ(package->segments[0].duration_secs, 0.0);
  EXPECT_THAT(package->playlist, ::testing::HasSubstr("#EXT-X-TARGETDURATION:1\n"));
}

TEST(Hls, Refusals) {
  struct Case {
    const char* what;
    Bytes file;
    std::string error;
  };
  SynthTrack text = video_track(2);
  text.handler = "text";
  SynthTrack zero_scale = video_track(2, 1000, 0);
  // A file whose last sample runs past its end (a download cut short).
  Bytes truncated = synth_mp4({video_track(5)});
  const std::uint32_t ftyp = u32_at(truncated, 0);
  // With the moov in front, the mdat comes last, so cutting the end takes away sample data and
  // leaves the sample tables whole.
  Bytes moov_first = synth_mp4({video_track(5)}, {true, true});
  Bytes cut_data(moov_first.begin(), moov_first.end() - 5);
  // Keep the mdat's header consistent with the shorter file.
  const std::size_t mdat = moov_first.size() - (10 + 11 + 12 + 13 + 14) - 8;
  // The mdat held 60 bytes of samples and 8 of header; its size goes from 68 to 63. The walk over
  // the top-level boxes then accepts the file, and the sample check is what has to refuse it.
  const std::uint32_t short_size = u32_at(cut_data, mdat) - 5;
  for (int i = 0; i < 4; ++i) cut_data[mdat + i] = static_cast<std::uint8_t>(short_size >> (24 - 8 * i));
  (void)ftyp;
  // Text alone leaves no track to use, while audio alone is usable but has no video; the two get
  // different messages. The last case keeps its old box size, so it already fails in the box walk,
  // before any sample is looked at.
  const std::vector<Case> cases = {
      {"no moov", cat({box("ftyp", Bytes(8, 0)), box("mdat", Bytes(10, 0))}), "no moov box found"},
      {"no usable track", synth_mp4({text}), "no usable tracks in MP4"},
      {"audio only", synth_mp4({audio_track(3, 1000, 1000, 1)}), "no video track"},
      {"timescale 0", synth_mp4({zero_scale}), "track 1 has timescale 0"},
      {"truncated sample", cut_data, "sample 5 of track 1 runs past the end of the file"},
      {"cut top level", Bytes(truncated.begin(), truncated.end() - 3), "invalid box size"},
  };
  for (const auto& c : cases) {
    auto got = segment_video(c.file);
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.what;
  }
}

TEST(Hls, BoxHelpers) {
  EXPECT_EQ(make_box("free", to_bytes("ab")), cat({be32(10), to_bytes("freeab")}));
  EXPECT_EQ(make_box("mdat", {}), cat({be32(8), to_bytes("mdat")}));

  // patch_trun_data_offset writes only into the trun of the traf that names the track.
  Bytes traf1 = build_traf(1, {}, 0, true);
  Bytes traf2 = build_traf(2, {}, 0, false);
  Bytes seg = cat({box("moof", cat({full_box("mfhd", 0, 0, be32(1)), traf1, traf2})), box("mdat", {})});
  // Copied before the first patch, so the negative offset below is written into a segment whose
  // offsets are still zero.
  Bytes before = seg;
  patch_trun_data_offset(seg, 2, 0x11223344);
  auto truns = positions_of(seg, "trun");
  EXPECT_EQ(u32_at(seg, truns[0] + 16), 0u);
  EXPECT_EQ(u32_at(seg, truns[1] + 16), 0x11223344u);
  patch_trun_data_offset(seg, 9, 7);  // no such track: nothing
  patch_trun_data_offset(before, 1, -1);
  // The offset is a signed field, so -1 is stored in two's complement.
  EXPECT_EQ(u32_at(before, positions_of(before, "trun")[0] + 16), 0xFFFFFFFFu);

  // clear_sample_tables zeroes entry counts in place, descending through meta's
  // version bytes, and stops at a box that claims too much.
  Bytes stbl = box("stbl", cat({full_box("stts", 0, 0, cat({be32(1), be32(5), be32(5)})),
                                full_box("stsz", 0, 0, cat({be32(7), be32(3)}))}));
  Bytes meta = full_box("meta", 0, 0, box("udta", full_box("stco", 0, 0, cat({be32(1), be32(99)}))));
  // The last piece claims 100 bytes but consists of its 8-byte header alone.
  Bytes moov = box("moov", cat({box("trak", box("mdia", box("minf", stbl))), meta, cat({be32(100), to_bytes("trak")})}));
  const std::size_t size = moov.size();
  // Starting at 8 skips the moov's own header and goes straight to its children.
  clear_sample_tables(moov, 8, moov.size());
  // Clearing counts in place leaves all sizes as they were, so no enclosing box has to be
  // adjusted.
  EXPECT_EQ(moov.size(), size);
  // Searches the raw bytes for the type name and steps back over the size field to the start of
  // the box; 0 means not found. box_list would not help, as it does not enter a trak.
  auto find = [&](const char* type) {
    for (std::size_t i = 0; i + 4 <= moov.size(); ++i) {
      if (std::equal(type, type + 4, moov.begin() + i)) return i - 4;
    }
    return std::size_t{0};
  };
  EXPECT_EQ(u32_at(moov, find("stts") + 12), 0u);
  EXPECT_EQ(u32_at(moov, find("stsz") + 12), 7u);  // sample_size stays
  // In stsz the common sample size comes first, at +12, and the count after it, at +16; in stts
  // and stco the count itself is at +12.
  EXPECT_EQ(u32_at(moov, find("stsz") + 16), 0u);
  EXPECT_EQ(u32_at(moov, find("stco") + 12), 0u);
}

// Three segments meet two ids, so the third segment is left out. The target duration is the
// caller's and is written as given, except that 0 becomes 1.
TEST(Hls, PlaylistWritesTheShorterOfTheTwoLists) {
  std::vector<HlsSegment> segments(3);
  segments[0].duration_secs = 4.004;
  segments[1].duration_secs = 4.0;
  segments[2].duration_secs = 1.5;
  std::string text = write_playlist("I", segments, {"A", "B"}, 5);
  EXPECT_EQ(text,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MAP:URI=\"init_I.mp4\"\n#EXTINF:4.004000,\nseg_A.m4s\n#EXTINF:4.000000,\nseg_B.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_THAT(write_playlist("I", {}, {}, 0), ::testing::HasSubstr("#EXT-X-TARGETDURATION:1\n"));
}

TEST(Hls, TargetDurationIsTheCeilingOfTheLongestSegment) {
  // 4.004 s segments (29.97 fps style timing) give 5.
  SynthTrack v = video_track(10, 1001, 2500);  // 0.4004 s per sample
  // Ten samples make 10 * 1001 / 2500 = 4.004 s. Sync sample 11 lies past the last one, so it adds
  // no cut and the video stays one segment.
  v.sync = std::vector<std::uint32_t>{1, 11};
  auto package = segment_video(synth_mp4({v}));
  ASSERT_TRUE(package);
  ASSERT_EQ(package->segments.size(), 1u);
  // The next tag is part of the pattern, so the value is exactly 5: rounding 4.004 to the nearest
  // number would have given 4.
  EXPECT_THAT(package->playlist, ::testing::HasSubstr("#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0"));
  EXPECT_THAT(package->playlist, ::testing::HasSubstr("#EXTINF:4.004000,"));
}

}  // namespace
}  // namespace quorbelle::media
