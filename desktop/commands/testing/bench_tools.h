#pragma once
// What the command benchmarks share: ending the run on a failed step, timing a
// step, running a standalone tool, and the large video a camera would leave.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/media/testing/media_fixtures.h"

namespace quorbelle::desktop::commands::testing {

[[noreturn]] inline void bench_fail(const std::string& what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
  std::exit(1);
}

inline double seconds_of(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a tool to its end; a failure ends the benchmark.
inline void run_tool(const std::vector<std::string>& argv) {
  auto r = media::testing::run_command(argv);
  if (r.exit_code != 0) bench_fail(argv[0] + ": " + r.err);
}

// A 1080p H.264 file of about `bytes` at a camera's bit rate, its movie header
// last as a recorder leaves it: ten seconds encoded once, then repeated.
inline void make_camera_video(const std::filesystem::path& out, std::uint64_t bytes) {
  const std::filesystem::path clip = out.parent_path() / (out.stem().string() + "-clip.mp4");
  run_tool({"ffmpeg",   "-v",      "error",      "-y",
            "-f",       "lavfi",   "-i",         "testsrc2=size=1920x1080:rate=30:duration=10",
            "-c:v",     "libx264", "-preset",    "ultrafast",
            "-b:v",     "40M",     "-maxrate",   "40M",
            "-bufsize", "80M",     "-g",         "60",
            "-pix_fmt", "yuv420p", clip.string()});
  const std::uint64_t clip_size = std::filesystem::file_size(clip);
  const auto loops = std::max<std::uint64_t>(1, (bytes + clip_size - 1) / clip_size);
  run_tool({"ffmpeg", "-v", "error", "-y", "-stream_loop", std::to_string(loops - 1), "-i", clip.string(),
            "-c", "copy", "-fs", std::to_string(bytes), out.string()});
  std::filesystem::remove(clip);
}

}  // namespace quorbelle::desktop::commands::testing
