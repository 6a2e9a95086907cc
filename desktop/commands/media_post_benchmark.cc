// Posting a 200 MiB 1080p video end to end (read, content filter, fast start,
// store, thumbnails, inline preview, HLS package, message, publication) through
// send_media_file on a real node, beside the sum of the standalone tools that do
// the same steps: ffmpeg's fast start copy, ffmpeg's fMP4 HLS packaging and
// vipsthumbnail for the two stored thumbnails. Then the time from the post on A
// until B, a second node on 127.0.0.1 that received the message and asked its
// download scheduler for the item, reports "media-ready". Every figure comes
// from this run.
//
//   desktop_commands_media_post_benchmark [--quick]   (--quick: 50 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/media/media_paths.h"
#include "core/media/testing/media_fixtures.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/testing/bench_tools.h"
#include "desktop/commands/testing/command_node.h"
#include "desktop/state/network_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbelle;
using desktop::commands::testing::bench_fail;
using desktop::commands::testing::CommandNode;
using desktop::commands::testing::make_camera_video;
using desktop::commands::testing::run_tool;
using desktop::commands::testing::seconds_of;
using desktop::commands::testing::TwoNodeWorld;
using nlohmann::json;

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  for (const char* t : {"ffmpeg", "vipsthumbnail"}) {
    if (!media::testing::have_tool(t)) bench_fail(std::string(t) + " is not installed");
  }
  quorbelle::testing::TempDir work;
  const std::uint64_t target = quick ? (50ull << 20) : (200ull << 20);

  // A 1080p camera-like bit rate, moov last as a recorder leaves it.
  std::printf("Making a %.0f MiB 1080p video...\n", target / 1048576.0);
  const fs::path input = work / "video.mp4";
  make_camera_video(input, target);
  const fs::path frame = work / "frame.jpg";
  run_tool(
      {"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-frames:v", "1", "-q:v", "2", frame.string()});
  const double size_mib = fs::file_size(input) / 1048576.0;

  // The tools, one after the other, on a warm page cache.
  auto tools = [&] {
    const fs::path out = work / "tools";
    fs::remove_all(out);
    fs::create_directories(out);
    double fast = seconds_of([&] {
      run_tool({"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-c", "copy", "-movflags", "+faststart",
                (out / "fast.mp4").string()});
    });
    double hls = seconds_of([&] {
      run_tool({"ffmpeg", "-v", "error", "-y", "-i", (out / "fast.mp4").string(), "-c", "copy", "-f", "hls",
                "-hls_segment_type", "fmp4", "-hls_time", "4", "-hls_playlist_type", "vod",
                (out / "playlist.m3u8").string()});
    });
    double thumbs = seconds_of([&] {
      run_tool({"vipsthumbnail", frame.string(), "-s", "200", "-o", (out / "small.jpg[Q=75]").string()});
      run_tool({"vipsthumbnail", frame.string(), "-s", "500", "-o", (out / "large.jpg[Q=85]").string()});
    });
    return std::vector<double>{fast, hls, thumbs};
  };
  (void)tools();  // warms the page cache
  const std::vector<double> t = tools();
  const double sum = t[0] + t[1] + t[2];

  TwoNodeWorld world;
  if (!world.up()) bench_fail(world.failure());
  CommandNode& a = world.a();
  CommandNode& b = world.b();
  const std::string& group = desktop::commands::testing::kWorldGroup;

  desktop::commands::CommandReply reply;
  const auto posted_at = std::chrono::steady_clock::now();
  const double t_post = seconds_of([&] {
    reply = a.invoke("send_media_file",
                     {{"groupId", group}, {"filePath", input.string()}, {"mimeType", "video/mp4"}},
                     std::chrono::minutes(10));
  });
  if (!reply.ok) bench_fail("send_media_file: " + reply.text);
  const json view = json::parse(reply.text);
  const std::string cid = view.at("media_cid");
  const std::string id = view.at("id");

  bool received = network::testing::wait_until(
      [&] {
        auto m = b.store().messages().get_message(group, id);
        return m && *m;
      },
      std::chrono::seconds(60));
  if (!received) bench_fail("B did not receive the message");
  const double t_message =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - posted_at).count();
  desktop::state::queue_downloads_from_peer(b.node().network(), a.node().peer(),
                                            std::vector<std::string>{cid});
  if (!b.node().wait_for_event("media-ready", json(cid).dump(), std::chrono::minutes(10)))
    bench_fail("no media-ready on B");
  const double t_on_b = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted_at).count();

  std::printf("Posting a %.1f MiB 1080p video (%zu HLS segments):\n", size_mib,
              view.at("hls_segment_cids").size());
  std::printf("  ffmpeg -c copy -movflags +faststart        %8.3f s\n", t[0]);
  std::printf("  ffmpeg -c copy -f hls -hls_segment_type fmp4 %6.3f s\n", t[1]);
  std::printf("  vipsthumbnail 200 px + 500 px               %8.3f s\n", t[2]);
  std::printf("  sum of the tools                            %8.3f s\n", sum);
  std::printf("  send_media_file end to end                  %8.3f s\n", t_post);
  std::printf("  ratio send_media_file / tools: %.2f (goal <= 1.0)\n", t_post / sum);
  std::printf("  post on A -> message stored on B            %8.3f s\n", t_message);
  std::printf("  post on A -> \"media-ready\" on B             %8.3f s\n", t_on_b);
  return 0;
}
