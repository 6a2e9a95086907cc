// The album commands beside what does the same work outside the application, on
// one real node, every figure from this run:
//   1. share_files of a 200 MiB moov-last MP4 (content filter, fast start, store,
//      thumbnails) beside `sha256sum` plus `ffmpeg -c copy -movflags +faststart`
//      of the same file, with the resident-memory peak of the share;
//   2. share_album of 500 12-megapixel JPEGs that have no large thumbnail yet
//      beside `vipsthumbnail -s 500` over the same files;
//   3. get_shared_files (a page of 80) and get_shared_files_count through the
//      dispatcher at 1,000,000 messages and 100,000 shared files beside the store
//      methods they call, medians of many calls.
// Built with the tree, never run by CI:
//   desktop_commands_albums_benchmark [--quick] [--part 1|2|3]
// (--quick: a 50 MiB video, 50 pictures, 100,000 messages and 10,000 shared files;
// --part: that figure alone)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/media/testing/media_fixtures.h"
#include "core/runtime/runtime.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/testing/bench_tools.h"
#include "desktop/commands/testing/command_node.h"
#include "p2p/tcp/dial_filter.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbelle;
using desktop::commands::CommandReply;
using desktop::commands::testing::bench_fail;
using desktop::commands::testing::CommandNode;
using desktop::commands::testing::make_camera_video;
using desktop::commands::testing::run_tool;
using desktop::commands::testing::seconds_of;
using nlohmann::json;

json ok(CommandNode& node, const std::string& name, const json& args) {
  CommandReply r = node.invoke(name, args, std::chrono::minutes(20));
  if (!r.ok) bench_fail(name + ": " + r.text);
  return json::parse(r.text);
}

// The process's resident set in KiB: now, or its peak since the last reset.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void video_share(runtime::Runtime& rt, const fs::path& work, std::uint64_t target) {
  std::printf("\n1. share_files of a %.0f MiB moov-last MP4\n", target / 1048576.0);
  const fs::path input = work / "video.mp4";
  make_camera_video(input, target);
  const double size_mib = fs::file_size(input) / 1048576.0;

  auto tools = [&] {
    const fs::path out = work / "fast.mp4";
    const double hash = seconds_of([&] { run_tool({"sha256sum", input.string()}); });
    const double fast = seconds_of([&] {
      run_tool({"ffmpeg", "-v", "error", "-y", "-i", input.string(), "-c", "copy", "-movflags", "+faststart",
                out.string()});
    });
    fs::remove(out);
    return std::pair{hash, fast};
  };
  (void)tools();  // a warm page cache for both sides
  const auto [hash, fast] = tools();

  CommandNode node(rt, "Ana");
  const long before = status_kib("VmRSS");
  reset_peak();
  json shared;
  const double t = seconds_of([&] { shared = ok(node, "share_files", {{"paths", {input.string()}}}); });
  const long peak = status_kib("VmHWM");
  if (shared.size() != 1) bench_fail("share_files shared " + shared.dump());

  std::printf("  file                                   %8.1f MiB\n", size_mib);
  std::printf("  sha256sum                              %8.3f s\n", hash);
  std::printf("  ffmpeg -c copy -movflags +faststart    %8.3f s\n", fast);
  std::printf("  sum of the tools                       %8.3f s\n", hash + fast);
  std::printf("  share_files                            %8.3f s\n", t);
  std::printf("  ratio share_files / tools: %.2f (goal <= 1.2)\n", t / (hash + fast));
  std::printf(
      "  resident set before %.1f MiB, peak during the share %.1f MiB: %.1f MiB more (%.2f of the file)\n",
      before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, (peak - before) / 1024.0 / size_mib);
}

void album_share(runtime::Runtime& rt, const fs::path& work, int pictures) {
  std::printf("\n2. share_album of %d 12-megapixel JPEGs without large thumbnails\n", pictures);
  const fs::path dir = work / "pictures";
  fs::create_directories(dir);
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=4000x3000:rate=1", "-frames:v",
            std::to_string(pictures), "-q:v", "3", (dir / "foto%04d.jpg").string()});
  std::vector<std::string> paths;
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    paths.push_back(entry.path().string());
    bytes += entry.file_size();
  }
  std::sort(paths.begin(), paths.end());
  if (static_cast<int>(paths.size()) != pictures)
    bench_fail("ffmpeg made " + std::to_string(paths.size()) + " pictures");

  CommandNode node(rt, "Ana");
  const json shared = ok(node, "share_files", {{"paths", paths}});
  const std::string album = ok(node, "create_shared_album", {{"name", "Vacaciones"}})["id"];
  for (const json& file : shared) ok(node, "set_file_album", {{"cid", file["cid"]}, {"albumId", album}});
  // The intake made the large thumbnails; the album is shared as if it had not.
  auto drop_large_thumbs = [&] {
    fs::remove_all(node.data_dir() / "thumbs_hq");
    fs::create_directories(node.data_dir() / "thumbs_hq");
  };

  const fs::path out = work / "vips";
  auto vips = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
    std::vector<std::string> argv{"vipsthumbnail", "-s", "500", "-o", (out / "%s.jpg[Q=85]").string()};
    argv.insert(argv.end(), paths.begin(), paths.end());
    return seconds_of([&] { run_tool(argv); });
  };
  (void)vips();  // warms the page cache
  const double t_vips = vips();
  drop_large_thumbs();
  std::string manifest;
  const double t_share = seconds_of([&] {
    manifest = ok(node, "share_album", {{"albumId", album}}).get<std::string>();
  });
  std::size_t made = 0;
  for (const auto& entry : fs::directory_iterator(node.data_dir() / "thumbs_hq"))
    made += entry.is_regular_file();
  if (made != paths.size()) bench_fail("share_album made " + std::to_string(made) + " large thumbnails");

  std::printf("  pictures                               %8d (%.1f MiB)\n", pictures, bytes / 1048576.0);
  std::printf("  vipsthumbnail -s 500                   %8.3f s\n", t_vips);
  std::printf("  share_album                            %8.3f s\n", t_share);
  std::printf("  ratio share_album / vipsthumbnail: %.2f (goal <= 1.5)\n", t_share / t_vips);
}

// 1/10 of the messages carry media (alternately a picture and a video, each
// item its own, all indexed); the shared files are pictures of the library.
void fill_library(store::Store& store, long messages, long shared) {
  auto filled = store.database().write([&](store::Connection& conn) -> Status {
    const std::string sql = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0})\n"
        "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, media_cid, "
        "media_type, "
        "media_filename, media_size)\n"
        "SELECT printf('m-%010d', i), printf('%064x', i % 50), x'0024080112200000', 'anon', 1700000000 + i / "
        "3,\n"
        "  'mensaje ' || i,\n"
        "  CASE WHEN i % 10 = 0 THEN printf('%064x', 1000000000 + i) ELSE '' END,\n"
        "  CASE WHEN i % 10 = 0 THEN (CASE WHEN i % 20 = 0 THEN 'image/jpeg' ELSE 'video/mp4' END) ELSE '' "
        "END,\n"
        "  CASE WHEN i % 10 = 0 THEN printf('file%d.bin', i) ELSE '' END,\n"
        "  CASE WHEN i % 10 = 0 THEN 100000 + i ELSE 0 END\n"
        "FROM n;\n"
        "INSERT INTO media_index (cid, relative_path)\n"
        "  SELECT media_cid, 'g/' || media_cid FROM messages WHERE media_cid != '';\n"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {1})\n"
        "INSERT INTO shared_files (cid, filename, mime_type, size, added_at, album_id)\n"
        "SELECT printf('%064x', 5000000000 + i), printf('foto%d.jpg', i), 'image/jpeg', 2000000 + i,\n"
        "  1700000000 + i * 7, '' FROM n;",
        messages, shared);
    return conn.exec(sql);
  });
  if (!filled) bench_fail("filling the store: " + filled.error().message());
}

void library_listing(runtime::Runtime& rt, long messages, long shared) {
  std::printf("\n3. get_shared_files and get_shared_files_count at %ld messages and %ld shared files\n",
              messages, shared);
  CommandNode node(rt, "Ana");
  const double t_fill = seconds_of([&] { fill_library(node.store(), messages, shared); });
  std::printf("  (store filled in %.1f s)\n", t_fill);
  store::Media& media = node.store().media();
  constexpr int kRounds = 41;
  // The store method runs on the node's runtime as the command's body does, and
  // its end comes back through a promise as the command's answer does, so both
  // sides pay the same hand-over from this thread and back (a polling wait would
  // add up to its period to the store's side alone).
  auto on_runtime = [&](std::function<void()> fn) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    runtime::spawn(rt.executor(),
                   [](std::function<void()> f, std::shared_ptr<std::promise<void>> out) -> runtime::Task<void> {
                     f();
                     out->set_value();
                     co_return;
                   }(std::move(fn), finished));
    if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
      bench_fail("the runtime did not run the store call");
  };
  const std::string group = fmt::format("{:064x}", 7);

  struct Row {
    std::string what;
    std::function<void()> command, store;
  };
  const std::vector<Row> rows = {
      {"page of 80 at offset 0",
       [&] {
         ok(node, "get_shared_files", {{"limit", 80}, {"offset", 0}});
       },
       [&] { on_runtime([&] { (void)media.list_shared_media_page(80, 0, ""); }); }},
      {"page of 80 at offset 50,000",
       [&] {
         ok(node, "get_shared_files", {{"limit", 80}, {"offset", 50'000}});
       },
       [&] { on_runtime([&] { (void)media.list_shared_media_page(80, 50'000, ""); }); }},
      {"page of 80 of one group",
       [&] {
         ok(node, "get_shared_files", {{"limit", 80}, {"offset", 0}, {"groupId", group}});
       },
       [&] { on_runtime([&] { (void)media.list_shared_media_page(80, 0, group); }); }},
      {"count of the whole library", [&] { ok(node, "get_shared_files_count", json::object()); },
       [&] { on_runtime([&] { (void)media.count_shared_media(""); }); }},
      {"count of one group",
       [&] {
         ok(node, "get_shared_files_count", {{"groupId", group}});
       },
       [&] { on_runtime([&] { (void)media.count_shared_media(group); }); }},
  };
  const json count = ok(node, "get_shared_files_count", json::object());
  std::printf("  the library lists %s items\n", count.dump().c_str());
  for (const Row& row : rows) {
    std::vector<double> cmd, direct;
    // Alternated, so that both sides see the same cache and load.
    for (int i = 0; i < kRounds; ++i) {
      cmd.push_back(seconds_of(row.command));
      direct.push_back(seconds_of(row.store));
    }
    const double c = median(cmd), d = median(direct);
    std::printf("  %-28s command %8.3f ms, store %8.3f ms, the command adds %5.1f%% (goal < 10%%)\n",
                row.what.c_str(), c * 1e3, d * 1e3, (c / d - 1) * 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int part = 0;  // 0: all three
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    else if (arg == "--part" && i + 1 < argc) part = std::atoi(argv[++i]);
    else bench_fail("usage: desktop_commands_albums_benchmark [--quick] [--part 1|2|3]");
  }
  for (const char* t : {"ffmpeg", "sha256sum", "vipsthumbnail"}) {
    if (!media::testing::have_tool(t)) bench_fail(std::string(t) + " is not installed");
  }
  ::setenv(p2p::tcp::kAllowLoopbackEnv, "", 1);
  quorbelle::testing::TempDir work;
  runtime::Runtime rt(4);
  if (part == 0 || part == 1) video_share(rt, work.path(), quick ? (50ull << 20) : (200ull << 20));
  if (part == 0 || part == 2) album_share(rt, work.path(), quick ? 50 : 500);
  if (part == 0 || part == 3) library_listing(rt, quick ? 100'000 : 1'000'000, quick ? 10'000 : 100'000);
  return 0;
}
