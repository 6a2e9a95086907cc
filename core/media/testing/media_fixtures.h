#pragma once
// Test and benchmark fixtures of the media library.
//
// Video files are made by Debian's ffmpeg tool, once per build folder: the first
// test process that asks for one writes it under ${QB_BINARY_DIR}/media_fixtures
// (a lock keeps parallel test processes from doing the same work twice), and every
// later one reuses it. Hand-built MP4 files come from synth_mp4.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"

namespace quorbelle::media::testing {

namespace fs = std::filesystem;

struct CommandResult {
  int exit_code = -1;  // -1 when the program could not be started
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) and collects both output streams.
CommandResult run_command(const std::vector<std::string>& argv);
bool have_tool(const std::string& name);

struct VideoSpec {
  double seconds = 10;
  int width = 160;
  int height = 120;
  int fps = 25;
  int gop_frames = 50;          // a key frame every 2 s at 25 fps
  int bframes = 2;
  double audio_seconds = 0;     // 0: no audio track
  bool faststart = false;       // moov first; by default ffmpeg writes it last
  std::string extra_name;       // distinguishes specs with extra ffmpeg options
  std::vector<std::string> extra_args;
};

// The folder the generated fixtures live in.
fs::path fixture_dir();
// The file of `spec`, made now if no test made it before; nothing when ffmpeg
// fails (the reason goes to stderr).
std::optional<fs::path> video_fixture(const VideoSpec& spec);

// ffprobe / ffmpeg oracles.
// One line per packet of the selected stream ("v:0", "a:0"): "pts dts flags size".
std::vector<std::string> probe_packets(const fs::path& input, const std::string& stream);
// The hash column of `ffmpeg -f framemd5` over the decoded frames of a stream.
std::vector<std::string> frame_hashes(const fs::path& input, const std::string& stream);

// The lines the process logs from its construction on, taken from the binary's one
// capturing logger (core/testing/log_capture.h).
class LogCapture {
 public:
  LogCapture();
  // Waits until everything logged so far has arrived.
  std::vector<std::string> lines() const;
  bool saw(const std::string& fragment) const;
};

// A plain grey RGB JPEG of w x h pixels (quality 90).
Bytes grey_jpeg(std::uint32_t w, std::uint32_t h);

// Hand-built MP4 files.
Bytes box(const std::string& type, const Bytes& payload);
Bytes full_box(const std::string& type, std::uint8_t version, std::uint32_t flags, const Bytes& payload);
Bytes be32(std::uint32_t v);
Bytes be64(std::uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);

struct SynthTrack {
  std::string handler = "vide";
  std::uint32_t track_id = 1;
  std::uint32_t timescale = 1000;
  std::vector<std::uint32_t> sizes;      // one per sample
  std::vector<std::uint32_t> durations;  // one per sample
  std::optional<std::vector<std::uint32_t>> sync;  // 1-based sample numbers; none: no stss
  std::vector<std::uint32_t> ctts;       // one per sample; empty: no ctts
  std::uint32_t samples_per_chunk = 1;
  bool co64 = false;
};
struct SynthOptions {
  bool moov_first = false;
  bool ftyp = true;
};
// ftyp, then mdat and moov in the order asked. Sample k of the track with id t is
// filled with bytes (t * 16 + k) & 0xff.
Bytes synth_mp4(const std::vector<SynthTrack>& tracks, const SynthOptions& options = {});
// The moov box of synth_mp4's tracks with chunk offsets starting at `data_offset`.
Bytes synth_moov(const std::vector<SynthTrack>& tracks, std::uint64_t data_offset);

}  // namespace quorbelle::media::testing
