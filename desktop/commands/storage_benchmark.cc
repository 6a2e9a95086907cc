// Speed of migrate_media beside the shell's own tools on the same files:
//   1. between volumes: a data folder on the disk of the temporary folder, the
//      custom folder on /dev/shm (every file copied, flushed, renamed, its source
//      deleted), beside `cp -a` then `rm -r` of the same tree;
//   2. within one file system: the custom folder beside the data folder, beside
//      `mv` of the same files; the cost per file beyond mv is mostly the media
//      index row each moved CID gets.
// The files are content-named (a CID each) so every one gets its index row. Each
// figure is the best of a few runs of this process, the ratios come from this
// run. Built with the tree, never run by CI:
//   desktop_commands_storage_benchmark [--quick]
// (--quick: 200 files instead of 2,000, for a smoke run)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "desktop/commands/storage.h"
#include "desktop/state/app_state.h"
#include "desktop/state/testing/state_fixture.h"

namespace quorbelle::desktop::commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The folder on /dev/shm, removed also when a run fails.
fs::path g_far;

void must(bool ok, const std::string& what) {
  if (!ok) {
    if (!g_far.empty()) fs::remove_all(g_far);
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
  }
}

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `count` files of `size` bytes, each different, named by their CID, in `folder`.
std::vector<std::string> make_files(const fs::path& folder, std::size_t count, std::size_t size) {
  fs::create_directories(folder);
  std::vector<std::string> names;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    for (std::size_t j = 0; j < size; j += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&bytes[j], &x, std::min<std::size_t>(8, size - j));
    }
    const std::string cid = media::compute_cid(as_bytes(bytes));
    std::ofstream(folder / cid, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    names.push_back(cid);
  }
  return names;
}

void shell(const std::string& command) { must(std::system(command.c_str()) == 0, command); }

struct Node {
  explicit Node(const fs::path& data_dir) {
    auto opened = store::Store::open(data_dir / "db", {.processors = 2});
    must(bool(opened), "store");
    store = std::shared_ptr<store::Store>(std::move(*opened));
    const auto key = crypto::Ed25519KeyPair::generate();
    state::AppState::Inputs in{.network = *net.handle, .local_peer_id = crypto::PeerId::from_ed25519(key.public_key())};
    in.store = store;
    in.data_dir = data_dir;
    in.content_filter = std::make_shared<state::RwLocked<state::ContentFilter>>();
    app = std::make_unique<state::AppState>(std::move(in));
  }
  state::testing::HandleFixture net;
  std::shared_ptr<store::Store> store;
  std::unique_ptr<state::AppState> app;
};

struct Figures {
  double migrate = 1e30;
  double tools = 1e30;
};

// Best of `runs` of migrate_media into `custom_root`, and of `tools` moving the
// same tree from `source` to `target`.
Figures measure(const fs::path& data_dir, const fs::path& custom_root, std::size_t files, std::size_t size,
                int runs, const std::function<std::string(const fs::path&, const fs::path&)>& tools) {
  Figures f;
  const fs::path source = data_dir / "media";
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(custom_root);
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    Node node(data_dir);  // before the files: opening a store of a new network generation clears the media
    make_files(source / "_shared", files, size);
    must(bool(node.store->settings().set_config(store::config_keys::kMediaCustomPath, custom_root.string())),
         "setting");
    shell("sync");
    Result<ui::MoveReport> report;
    f.migrate = std::min(f.migrate, seconds_of([&] { report = run_migrate_media(*node.app, nullptr); }));
    must(report && report->moved == files && report->errors == 0,
         report ? fmt::format("migrate_media moved {} of {}, {} skipped, {} errors", report->moved, files, report->skipped, report->errors)
                : report.error().message());

    fs::remove_all(custom_root);
    make_files(source / "_shared", files, size);
    shell("sync");
    const fs::path target = custom_root / "_fragments";
    fs::create_directories(custom_root);
    const std::string command = tools(source / "_shared", target);
    f.tools = std::min(f.tools, seconds_of([&] { shell(command); }));
    must(fs::exists(target) && !fs::exists(source / "_shared"), "the tools moved everything");
  }
  fs::remove_all(custom_root);
  return f;
}

int run(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::size_t files = quick ? 200 : 2000;
  const std::size_t size = 1 << 20;
  const int runs = quick ? 1 : 3;

  quorbelle::testing::TempDir tmp;
  struct stat here {}, shm {};
  must(::stat(tmp.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0, "stat");
  if (here.st_dev == shm.st_dev) {
    std::printf("the temporary folder is on /dev/shm already: no second volume\n");
    return 0;
  }

  const fs::path far = fs::path("/dev/shm") / fmt::format("qb-storage-bench-{}", ::getpid());
  g_far = far;
  const Figures cross = measure(tmp / "data", far, files, size, runs, [](const fs::path& from, const fs::path& to) {
    return fmt::format("cp -a '{}' '{}' && rm -r '{}'", from.string(), to.string(), from.string());
  });
  std::printf("between volumes, %zu files of 1 MiB: migrate_media %.3f s, cp -a + rm -r %.3f s, ratio %.2f (goal <= 1.3)\n",
              files, cross.migrate, cross.tools, cross.migrate / cross.tools);

  const Figures same = measure(tmp / "data", tmp / "custom", files, size, runs, [](const fs::path& from, const fs::path& to) {
    return fmt::format("mkdir -p '{}' && mv '{}'/* '{}'/ && rmdir '{}'", to.string(), from.string(), to.string(),
                       from.string());
  });
  std::printf("one file system, %zu files: migrate_media %.3f s, mv %.3f s, ratio %.2f, %.3f ms per file beyond mv "
              "(goal < 0.2)\n",
              files, same.migrate, same.tools, same.migrate / same.tools,
              (same.migrate - same.tools) * 1000.0 / static_cast<double>(files));
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::commands

int main(int argc, char** argv) { return quorbelle::desktop::commands::run(argc, argv); }
