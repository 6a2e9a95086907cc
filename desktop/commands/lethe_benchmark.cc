// Speed of two Vezuz commands beside the least the same work can cost:
//   1. migrate_lethe of 20,000 fragments (each with its MIME side file) in 256
//      shard folders, within one file system beside `mv` of the same tree, and
//      onto /dev/shm (another file system: every file copied) beside `cp -r`
//      then `rm -r` of the same tree;
//   2. get_backup_queue over 100,000 own media rows (a third replicated and just
//      pushed, a third pushed far enough and waiting, a third not pushed) beside
//      the bare Store::list_origin_media_full query it starts with.
// Each figure is the best of a few runs of this process; the ratios come from
// this run. Built with the tree, never run by CI:
//   desktop_commands_lethe_benchmark [--quick]
// (--quick: a tenth of the fragments and rows, one run, for a smoke run; with
// QB_BENCH_SAME_ONLY set in the environment only the first figure is measured,
// with QB_BENCH_QUEUE_ONLY only the last)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crypto/ed25519.h"
#include "core/crypto/peer_id.h"
#include "core/lethe/storage.h"
#include "core/media/media_paths.h"
#include "core/store/config_keys.h"
#include "core/store/sqlite.h"
#include "core/store/store.h"
#include "core/testing/temp_dir.h"
#include "core/ui/to_json.h"
#include "core/wire/group.h"
#include "desktop/commands/lethe.h"
#include "desktop/commands/lethe_folder.h"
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

// ---------------------------------------------------------------- migrate_lethe

constexpr std::size_t kFragmentBytes = 4096;

// `count` fragments spread evenly over the 256 shard folders of `root`, each
// with its side file, as the Vezuz store lays them out.
void make_fragments(const fs::path& root, std::size_t count) {
  std::string body(kFragmentBytes, 'v');
  for (std::size_t i = 0; i < count; ++i) {
    const std::string cid = fmt::format("{:02x}{:062x}", i % 256, i);
    const fs::path dir = root / cid.substr(0, 2);
    if (i < 256) fs::create_directories(dir);
    body[0] = static_cast<char>(i);
    std::ofstream(dir / cid, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    std::ofstream(dir / (cid + ".mime")) << "image/jpeg";
  }
}

struct Figures {
  double ours = 1e30;
  double tools = 1e30;
};

// Best of `runs` of migrate_lethe from `from` (the root in use) to the root the
// settings give (`to`), and of `tools` moving the same tree.
Figures measure_migration(const fs::path& data_dir, const fs::path& from, const fs::path& to, std::size_t count,
                          int runs, const std::function<std::string(const fs::path&, const fs::path&)>& tools) {
  Figures f;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(data_dir);
    fs::remove_all(to);
    fs::remove_all(from);
    fs::create_directories(data_dir);
    Node node(data_dir);
    if (to != media::lethe_root_dir(media::flat_media_dir(data_dir), std::nullopt)) {
      must(bool(node.store->settings().set_config(store::config_keys::kLetheCustomPath, to.string())), "setting");
    }
    make_fragments(from, count);
    media::set_lethe_root_override(from);
    media::set_lethe_former_roots({});
    shell("sync");
    ui::MoveReport report;
    f.ours = std::min(f.ours, seconds_of([&] { report = migrate_lethe_roots(*node.store, data_dir); }));
    must(report.moved == 2 * count && report.errors == 0 && report.skipped == 0,
         fmt::format("migrate_lethe moved {} of {}, {} skipped, {} errors", report.moved, 2 * count, report.skipped,
                     report.errors));
    must(!fs::exists(from) && media::lethe_former_roots().empty(), "migrate_lethe emptied the root it left");

    fs::remove_all(to);
    make_fragments(from, count);
    shell("sync");
    const std::string command = tools(from, to);
    f.tools = std::min(f.tools, seconds_of([&] { shell(command); }));
    must(fs::exists(to) && !fs::exists(from), "the tools moved everything");
  }
  fs::remove_all(to);
  media::set_lethe_root_override(std::nullopt);
  return f;
}

// ---------------------------------------------------------------- get_backup_queue

void fill_own_media(Node& node, std::size_t rows) {
  constexpr int kGroups = 20;
  auto group_id = [](int g) { return fmt::format("{:064x}", 0xabc000 + g); };
  for (int g = 0; g < kGroups; ++g) {
    wire::Group group;
    group.id = group_id(g);
    group.name = fmt::format("Grupo {}", g);
    must(bool(node.store->groups().save_group(group)), "group");
  }
  const Bytes own = node.app->local_peer_id.to_bytes();
  // One transaction: the store's write wraps the whole batch in it.
  must(bool(node.store->database().write([&](store::Connection& conn) -> Status {
         auto msg = store::Statement::prepare(
             conn, "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, media_cid, "
                   "media_type, media_size, media_filename) VALUES (?1, ?2, ?3, 'Ana', ?4, '', ?5, 'image/jpeg', "
                   "?6, ?7)");
         if (!msg) return msg.error();
         for (std::size_t i = 0; i < rows; ++i) {
           msg->reset();
           if (auto b = msg->bind_all(fmt::format("m{}", i), group_id(static_cast<int>(i % kGroups)), own,
                                      static_cast<std::int64_t>(1'700'000'000 + i), fmt::format("{:064x}", i),
                                      static_cast<std::int64_t>(1000 + i % 5000), fmt::format("foto_{}.jpg", i));
               !b) {
             return b;
           }
           if (auto run = msg->run(); !run) return run;
         }
         return Status{};
       })),
       "messages");
  // A third replicated and pushed a moment ago ("done"), a third pushed far
  // enough and waiting ("pending", every tenth of them "copying"), a third
  // never pushed (left out).
  const auto now = node.net.clock.now();
  auto& network = node.app->network;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string cid = fmt::format("{:064x}", i);
    const std::uint64_t size = 1000 + i % 5000;
    if (i % 3 == 0) {
      network.replica_census->with([&](auto& census) { census[cid] = {crypto::PeerId::random()}; });
      network.backup_pushes_in_flight->with([&](auto& started) { started[cid] = now; });
    } else if (i % 3 == 1) {
      network.backup_bytes->with([&](auto& bytes) { bytes[cid] = state::BackupBytes{size, now}; });
      if (i % 10 == 1) network.timed_entries_b->with([&](auto& served) { served[cid] = now; });
    }
  }
}

// Both migrations beside the tools, printed.
void measure_migrations(const quorbelle::testing::TempDir& tmp, const fs::path& data_dir, std::size_t fragments,
                        int runs) {
  // Within one file system: the root in use is the older layout's, in the media
  // folder; the settings give "lethe" beside it.
  const Figures same = measure_migration(
      data_dir, media::default_lethe_root(data_dir), data_dir / "lethe", fragments, runs,
      [](const fs::path& from, const fs::path& to) { return fmt::format("mv '{}' '{}'", from.string(), to.string()); });
  std::printf("one file system, %zu fragments and their side files in 256 shard folders: migrate_lethe %.4f s, "
              "mv %.4f s, ratio %.2f (goal <= 1.5)\n",
              fragments, same.ours, same.tools, same.ours / same.tools);

  if (std::getenv("QB_BENCH_SAME_ONLY")) std::exit(0);
  struct stat here {}, shm {};
  must(::stat(tmp.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0, "stat");
  if (here.st_dev == shm.st_dev) {
    std::printf("the temporary folder is on /dev/shm already: no second file system\n");
  } else {
    const fs::path far = fs::path("/dev/shm") / fmt::format("qb-lethe-bench-{}", ::getpid());
    g_far = far;
    const Figures cross = measure_migration(
        data_dir, media::default_lethe_root(data_dir), far / "lethe", fragments, runs,
        [](const fs::path& from, const fs::path& to) {
          return fmt::format("cp -r '{}' '{}' && rm -r '{}'", from.string(), to.string(), from.string());
        });
    fs::remove_all(far);
    std::printf("two file systems, the same tree onto /dev/shm: migrate_lethe %.4f s, cp -r + rm -r %.4f s, "
                "ratio %.2f (goal <= 1.5)\n",
                cross.ours, cross.tools, cross.ours / cross.tools);
  }

}

int run(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const std::size_t fragments = quick ? 2000 : 20000;
  const std::size_t rows = quick ? 10000 : 100000;
  const int runs = quick ? 1 : 3;

  quorbelle::testing::TempDir tmp;
  const fs::path data_dir = tmp / "data";
  const bool queue_only = std::getenv("QB_BENCH_QUEUE_ONLY") != nullptr;
  if (!queue_only) measure_migrations(tmp, data_dir, fragments, runs);

  fs::remove_all(data_dir);
  fs::create_directories(data_dir);
  Node node(data_dir);
  fill_own_media(node, rows);
  const Bytes own = node.app->local_peer_id.to_bytes();
  double query = 1e30, command = 1e30;
  std::size_t listed = 0, queued = 0;
  for (int r = 0; r < std::max(runs, 3); ++r) {
    query = std::min(query, seconds_of([&] {
                       auto got = node.store->media().list_origin_media_full(own);
                       must(bool(got), "list_origin_media_full");
                       listed = got->size();
                     }));
    command = std::min(command, seconds_of([&] {
                         auto items = backup_queue(*node.app, node.net.clock.now());
                         must(bool(items), "backup_queue");
                         queued = items->size();
                         const std::string answer = ui::to_json(*items);
                         must(!answer.empty(), "the answer");
                       }));
  }
  must(listed == rows, fmt::format("the query listed {} of {} rows", listed, rows));
  std::printf("backup queue over %zu own media rows (%zu queued): get_backup_queue %.4f s, "
              "list_origin_media_full alone %.4f s, ratio %.2f (goal <= 2)\n",
              rows, queued, command, query, command / query);
  return 0;
}

}  // namespace
}  // namespace quorbelle::desktop::commands

int main(int argc, char** argv) { return quorbelle::desktop::commands::run(argc, argv); }
