// Speed of HLS packaging, fast start and image thumbnails beside the tools that do
// the same job: ffmpeg (stream copy into fMP4 HLS, stream copy with +faststart)
// and vipsthumbnail. Inputs are made in a temporary folder at start; each figure
// is the best of a few runs, and each ratio is taken from figures of this run.
// Built with the tree, never run by CI:
//   core_media_benchmark [--quick] [thumbnail] [faststart] [hls]
// (--quick: smaller inputs, for a smoke run; naming parts runs only those)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/file_io.h"
#include "core/media/faststart.h"
#include "core/media/hls.h"
#include "core/media/media_paths.h"
#include "core/media/testing/media_fixtures.h"
#include "core/media/thumbnails.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::media {
namespace {

using testing::run_command;
using Clock = std::chrono::steady_clock;

// Times one call of fn in seconds. The steady clock cannot be set back while fn runs, so a change
// of the system time does not bend the figure.
double seconds_of(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps the shortest of the runs, since other load on the machine can only add time to a run. The
// start value of 1e30 is larger than any real run, so the first run replaces it; with runs at 0 it
// would come back as it is.
double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds_of(fn));
  return best;
}

// Ends the whole process with status 1 when a step fails, also from inside a timed function, so no
// ratio is printed from a run that did not do its work.
void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// Runs ffmpeg as a child process, so a timed call includes starting it. The -y flag lets repeated
// runs overwrite the same output without a question, and -v error keeps its output down to real
// errors, which end up in the message of must.
void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_command(argv);
  must(run.exit_code == 0, "ffmpeg: " + run.err);
}

// Replaces what an earlier run left at the path. The stream closes on return, so flushing its
// buffer falls inside the time measured by the caller.
void write_out(const fs::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t size_of(const fs::path& p) { return static_cast<std::uint64_t>(fs::file_size(p)); }

void hls(const fs::path& dir, bool quick) {
  const fs::path input = dir / "hls_in.mp4";
  const int secs = quick ? 12 : 120;
  std::printf("HLS: making a %d s 1080p H.264 + AAC file...\n", secs);
  // The keyframes are at most 60 frames apart, which is 2 s at 30 frames per second. A stream copy
  // can cut only at keyframes, and 2 s goes twice into the 4 s segments asked of ffmpeg below.
  ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size=1920x1080:rate=30:duration={}", secs), "-f", "lavfi", "-i",
          fmt::format("sine=frequency=440:duration={}", secs), "-c:v", "libx264", "-preset", "superfast", "-b:v", "8M",
          "-g", "60", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", input.string()});
  const fs::path ours_dir = dir / "hls_ours";
  const fs::path theirs_dir = dir / "hls_ffmpeg";
  fs::create_directories(ours_dir);
  fs::create_directories(theirs_dir);

  std::size_t segments = 0;
  auto ours = [&] {
    auto bytes = read_file(input);
    must(bool(bytes), "read input");
    auto package = segment_video(*bytes);
    must(bool(package), "segment_video");
    segments = package->segments.size();
    // Written out as ffmpeg writes its package, for a like-for-like figure.
    write_out(ours_dir / ("init_" + package->init_cid + ".mp4"), package->init_segment);
    for (std::size_t k = 0; k < package->segments.size(); ++k) {
      write_out(ours_dir / ("seg_" + package->segment_cids[k] + ".m4s"), package->segments[k].bytes);
    }
    write_out(ours_dir / "playlist.m3u8", as_bytes(package->playlist));
  };
  // The same work without the files, so the gap between the two figures is the cost of writing
  // them out.
  auto ours_memory_only = [&] {
    auto bytes = read_file(input);
    must(bool(bytes), "read input");
    auto package = segment_video(*bytes);
    must(bool(package), "segment_video");
  };
  auto theirs = [&] {
    ffmpeg({"-i", input.string(), "-c", "copy", "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "4",
            "-hls_playlist_type", "vod", (theirs_dir / "playlist.m3u8").string()});
  };
  theirs();  // warm the page cache for both
  const double t_ours = best_of(3, ours);
  const double in_memory = best_of(3, ours_memory_only);
  const double t_theirs = best_of(3, theirs);
  std::printf("HLS packaging, %.1f MiB in, %zu segments:\n", size_of(input) / 1048576.0, segments);
  std::printf("  ours (read, package, hash, write files)  %8.3f s\n", t_ours);
  std::printf("  ours (read, package, hash in memory)      %8.3f s\n", in_memory);
  std::printf("  ffmpeg -c copy -f hls fmp4                %8.3f s\n", t_theirs);
  // Below 1 means less time than ffmpeg: 0.30 s against 0.40 s prints 0.75.
  std::printf("  ratio ours/ffmpeg: %.2f (goal <= 1.0); in memory %.2f\n\n", t_ours / t_theirs, in_memory / t_theirs);
}

void faststart(const fs::path& dir, bool quick) {
  const fs::path clip = dir / "clip.mp4";
  const fs::path input = dir / "big.mp4";
  const std::uint64_t target = quick ? (50ull << 20) : (500ull << 20);
  std::printf("Fast start: making a %.0f MiB file with moov last...\n", target / 1048576.0);
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264", "-preset",
          "ultrafast", "-b:v", "40M", "-maxrate", "40M", "-bufsize", "80M", "-pix_fmt", "yuv420p", clip.string()});
  // Rounds up, so that the repeated clip reaches the target: a clip of 48 MiB and a target of 500
  // MiB need 11 plays, as 10 give only 480 MiB. The -stream_loop option counts the repeats after
  // the first play, hence the minus one below; -fs then stops the output near the target.
  const auto loops = static_cast<int>(std::max<std::uint64_t>(1, (target + size_of(clip) - 1) / size_of(clip)));
  ffmpeg({"-stream_loop", std::to_string(loops - 1), "-i", clip.string(), "-c", "copy", "-fs", std::to_string(target),
          input.string()});
  const fs::path ours_out = dir / "fast_ours.mp4";
  const fs::path theirs_out = dir / "fast_ffmpeg.mp4";
  // Minima over all runs of ours, each kept on its own. They may come from different runs, so
  // their sum can be less than the best whole run.
  double t_read = 1e30, t_rewrite = 1e30, t_write = 1e30;
  auto ours = [&] {
    // Declared outside the three timed steps, so that each step can hand its result to the next
    // while being timed alone.
    Result<Bytes> bytes = Bytes{};
    Bytes out;
    t_read = std::min(t_read, seconds_of([&] { bytes = read_file(input); }));
    must(bool(bytes), "read input");
    t_rewrite = std::min(t_rewrite, seconds_of([&] { out = apply_faststart(std::move(*bytes)); }));
    t_write = std::min(t_write, seconds_of([&] { write_out(ours_out, out); }));
  };
  auto theirs = [&] { ffmpeg({"-i", input.string(), "-c", "copy", "-movflags", "+faststart", theirs_out.string()}); };
  // The same bytes read whole and written out again, without the rewrite: what
  // the file system and fresh memory cost any rewrite of a file held in memory,
  // measured beside the others.
  const fs::path copy_out = dir / "fast_copy.mp4";
  auto floor = [&] {
    auto bytes = read_file(input);
    must(bool(bytes), "read input");
    write_out(copy_out, *bytes);
  };
  // Untimed, so that the input is in the page cache before the first measured run.
  theirs();
  const double t_ours = best_of(3, ours);
  const double t_theirs = best_of(3, theirs);
  const double t_floor = best_of(3, floor);
  std::printf("Fast start of %.1f MiB (read, rewrite, write the file):\n", size_of(input) / 1048576.0);
  std::printf("  ours                                      %8.3f s\n", t_ours);
  std::printf("    (best read %.3f s, rewrite %.3f s, write %.3f s)\n", t_read, t_rewrite, t_write);
  std::printf("  ffmpeg -c copy -movflags +faststart       %8.3f s\n", t_theirs);
  std::printf("  read whole and write, no rewrite          %8.3f s   (the floor of a rewrite held in memory)\n", t_floor);
  // With 0.6 s for ours, 1.5 s for ffmpeg and 0.5 s for the floor, this prints 0.40, 0.33 and
  // 1.20.
  std::printf("  ratio ours/ffmpeg: %.2f (goal <= 0.5); the floor/ffmpeg %.2f, ours/the floor %.2f\n\n",
              t_ours / t_theirs, t_floor / t_theirs, t_ours / t_floor);
}

// Takes no quick flag: the picture has the same size in both modes.
void thumbnail(const fs::path& dir) {
  const fs::path input = dir / "photo.jpg";
  std::printf("Thumbnail: making a 4000 x 3000 JPEG...\n");
  // Noise gives it the size of a camera picture (several MiB), not of a flat test card.
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=4000x3000", "-vf", "noise=alls=40:allf=u", "-frames:v", "1", "-q:v", "2",
          input.string()});
  const fs::path ours_out = dir / "thumb_ours.jpg";
  const fs::path theirs_out = dir / "thumb_vips.jpg";
  auto ours = [&] {
    auto bytes = read_file(input);
    must(bool(bytes), "read input");
    // 200 and 75 match the --size 200 and Q=75 given to vipsthumbnail below, so both sides are
    // asked for a like picture.
    auto thumb = make_image_thumbnail(*bytes, 200, 75);
    must(bool(thumb), "thumbnail");
    write_out(ours_out, *thumb);
  };
  auto theirs = [&] {
    auto run = run_command({"vipsthumbnail", input.string(), "--size", "200", "-o", theirs_out.string() + "[Q=75]"});
    must(run.exit_code == 0, "vipsthumbnail: " + run.err);
  };
  theirs();
  const double t_ours = best_of(10, ours);
  const double t_theirs = best_of(10, theirs);
  std::printf("Thumbnail of a 12-megapixel JPEG (%.1f MiB) at 200 px:\n", size_of(input) / 1048576.0);
  std::printf("  ours (in process)                         %8.4f s\n", t_ours);
  std::printf("  vipsthumbnail (a process per picture)     %8.4f s\n", t_theirs);
  std::printf("  ratio ours/vipsthumbnail: %.2f (goal <= 1.5)\n\n", t_ours / t_theirs);
}

}  // namespace
}  // namespace quorbelle::media

int main(int argc, char** argv) {
  using namespace quorbelle::media;
  bool quick = false;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      // An argument other than --quick is taken as a part name; one that matches no part selects
      // nothing.
      parts.emplace_back(argv[i]);
    }
  }
  auto wanted = [&](const std::string& part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  // Both tools are asked for even when the named parts use only one, and before any input is made.
  for (const char* tool : {"ffmpeg", "vipsthumbnail"}) {
    if (!testing::have_tool(tool)) {
      std::fprintf(stderr, "%s is not installed (scripts/setup.sh installs it)\n", tool);
      return 1;
    }
  }
  // Shared by all parts, which use different file names in it, and kept until main returns.
  quorbelle::testing::TempDir dir;
  if (wanted("thumbnail")) thumbnail(dir.path());
  if (wanted("faststart")) faststart(dir.path(), quick);
  if (wanted("hls")) hls(dir.path(), quick);
  return 0;
}
