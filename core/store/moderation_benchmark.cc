// Speed of the page-wide moderation query and of the storage statistics scans.
// Built with the tree, never run by CI. Prints each figure and its ratio to a
// bare query of the same shape measured in the same run.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/store/store.h"
#include "core/testing/temp_dir.h"

namespace quorbelle::store {
namespace {

// Times the page-wide moderation query and six media scans over two databases: one with a million
// messages and their votes, one with 100,000 media rows. main builds both before anything is
// timed, and the benchmarks then read them through one shared static. MedianReporter picks the
// median of each benchmark's repetitions out of the results as they are printed. After the runs
// main divides each median by that of a bare query over the same database, which makes the figure
// less dependent on the speed of the machine.
constexpr int kMessages = 1'000'000;
// Message i lies in group i % kGroups, which gives each group 10,000 messages. The vote rows and
// the page ids below repeat this formula, so they must change together with it.
constexpr int kGroups = 100;
constexpr int kVotes = 200'000;  // likes, and as many reports
constexpr int kMediaRows = 100'000;

// Zero padding to a fixed width keeps names distinct and equally long; message_id pads to eight
// digits, so its text order is also the numeric order for the counts used here.
std::string group_name(int g) { return fmt::format("{:064x}", g); }
std::string message_id(int i) { return fmt::format("msg-{:08d}", i); }

// Setup has no caller that could handle an error, so the first failure ends the process instead of
// letting the benchmarks time a half-filled database. Results that carry a value are turned into a
// Status at the call.
void check(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "setup failed: %s\n", status.error().message().c_str());
    std::abort();
  }
}

// Runs `sql` once per i in [0, n) inside one transaction, binding what `bind` binds.
template <class Bind>
void fill(Connection& conn, int n, std::string_view sql, Bind bind) {
  // One transaction around all n rows means one commit instead of n, without which a million
  // inserts would take far longer.
  auto tx = WriteTransaction::begin(conn);
  check(tx ? Status() : Status(tx.error()));
  for (int i = 0; i < n; ++i) {
    auto stmt = Statement::prepare(conn, sql);
    check(stmt ? Status() : Status(stmt.error()));
    check(bind(*stmt, i));
    check(stmt->run());
  }
  // The commit has to come before the checkpoint, since SQLite cannot checkpoint a log while the
  // same connection still has a write transaction open.
  check(tx->commit());
  // A database in use has its log checkpointed; measure that state.
  check(conn.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

// The directories are declared before the stores, so destruction in reverse order closes each
// store before the directory under it goes. The two stores are separate so that the media scans do
// not walk the million plain messages.
struct Fixture {
  quorbelle::testing::TempDir moderation_dir;
  quorbelle::testing::TempDir media_dir;
  std::unique_ptr<Store> moderation;
  std::unique_ptr<Store> media;
  std::vector<std::string> page_ids;  // 50 ids of one group, with votes
  Bytes own_peer{0x00, 0x24, 0x08, 0x01};

  Fixture() {
    auto opened = Store::open(moderation_dir / "db");
    check(opened ? Status() : Status(opened.error()));
    moderation = std::move(*opened);
    check(moderation->with_write([](Connection& conn) {
      fill(conn, kMessages,
           "INSERT INTO messages (id, group_id, sender_peer_id, timestamp, text) VALUES (?1, ?2, ?3, ?4, ?5)",
           [](Statement& s, int i) {
             return s.bind_all(message_id(i), group_name(i % kGroups), Bytes{0x00, static_cast<std::uint8_t>(i % 50)},
                               static_cast<std::int64_t>(i), std::string(120, 'x'));
           });
      // Votes go to the first 20,000 messages, ten per message.
      fill(conn, kVotes,
           "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
           [](Statement& s, int i) {
             // i % 20,000 picks the message and i / 20,000 the voter, so no voter votes twice on
             // one message. For i = 20,007 that is message 7, group 7 and voter-1; the ten voters
             // are voter-0 to voter-9.
             const int msg = i % (kVotes / 10);
             return s.bind_all(fmt::format("like-{}", i), message_id(msg), group_name(msg % kGroups),
                               fmt::format("voter-{}", i / (kVotes / 10)), 0.5, static_cast<std::int64_t>(i));
           });
      fill(conn, kVotes,
           "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp) "
           "VALUES (?1, ?2, ?3, ?4, ?5, 'spam', ?6)",
           [](Statement& s, int i) {
             const int msg = i % (kVotes / 10);
             return s.bind_all(fmt::format("report-{}", i), message_id(msg), group_name(msg % kGroups),
                               fmt::format("voter-{}", i / (kVotes / 10)), 0.25, static_cast<std::int64_t>(i));
           });
      return Status();
    }));
    // A chat page of group 7: fifty consecutive messages of that group.
    for (int k = 0; k < 50; ++k) page_ids.push_back(message_id(7 + kGroups * (100 + k)));

    auto media_opened = Store::open(media_dir / "db");
    check(media_opened ? Status() : Status(media_opened.error()));
    media = std::move(*media_opened);
    const Bytes own = own_peer;
    check(media->with_write([&](Connection& conn) {
      fill(conn, kMediaRows,
           "INSERT INTO messages (id, group_id, sender_peer_id, timestamp, media_cid, media_type, media_filename, "
           "media_size, thumb_cid, thumb_data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
           [&](Statement& s, int i) {
             static const char* kTypes[] = {"image/jpeg", "video/mp4", "audio/ogg", "application/pdf"};
             // Every third row is sent by own_peer, 33,334 of the 100,000, and the others by a
             // single foreign sender. The leading t keeps thumbnail cids apart from the media
             // cids, which are pure hex digits.
             return s.bind_all(message_id(i), group_name(i % kGroups), i % 3 == 0 ? own : Bytes{0x01},
                               static_cast<std::int64_t>(i), fmt::format("{:064x}", i), kTypes[i % 4],
                               fmt::format("file{}.bin", i), static_cast<std::int64_t>(1000 + i),
                               fmt::format("t{:063x}", i), Bytes(2048, 0x5a));
           });
      fill(conn, kMediaRows, "INSERT INTO media_index (cid, relative_path) VALUES (?1, ?2)", [](Statement& s, int i) {
        return s.bind_all(fmt::format("{:064x}", i), fmt::format("g/{:064x}", i));
      });
      fill(conn, kMediaRows / 10,
           "INSERT INTO shared_files (cid, filename, mime_type, size, added_at) VALUES (?1, ?2, 'image/png', 10, ?3)",
           [](Statement& s, int i) {
             // Shared file i takes the cid of media row i * 10, so all 10,000 shared files also
             // occur as message media and the queries meet overlapping cids.
             return s.bind_all(fmt::format("{:064x}", i * 10), fmt::format("s{}.png", i), static_cast<std::int64_t>(i));
           });
      return Status();
    }));
  }
};

Fixture& fixture() {
  // A function-local static is built on the first call and then shared by all benchmarks and their
  // repetitions. That first call is in main, so no benchmark's time includes the setup.
  static Fixture f;
  return f;
}

void BM_ModerationBatch50(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = f.moderation->get_moderation_batch(group_name(7), f.page_ids, "voter-3");
    // voter-3 is among the ten voters of each message on the page. Fewer than 50 entries would
    // mean that the query did less work than the figure claims, so the benchmark is marked as
    // failed.
    if (!result || result->size() != 50) state.SkipWithError("moderation batch failed");
    benchmark::DoNotOptimize(result);
  }
}

// The bare shape: one grouped, indexed statement over the same 50 ids.
void BM_BareGroupedLikes50(benchmark::State& state) {
  Fixture& f = fixture();
  std::string in;
  // The numbering starts at 2 because ?1 holds the group, giving ?2 to ?51. The text is built
  // once, outside the timed loop, while preparing and binding are timed.
  for (int i = 0; i < 50; ++i) in += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 2);
  const std::string sql = fmt::format(
      "SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0) FROM likes "
      "WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
      in);
  for (auto _ : state) {
    std::int64_t rows = f.moderation->with_read([&](Connection& conn) -> std::int64_t {
      auto stmt = Statement::prepare(conn, sql);
      if (!stmt || !stmt->bind(1, group_name(7))) return -1;
      for (int i = 0; i < 50; ++i) {
        if (!stmt->bind(i + 2, f.page_ids[i])) return -1;
      }
      std::int64_t n = 0;
      // The loop ends either when no row is left or when a step fails; a full run counts 50 rows,
      // one per message.
      for (auto row = stmt->step(); row && *row; row = stmt->step()) ++n;
      return n;
    });
    benchmark::DoNotOptimize(rows);
  }
}

void BM_SharedMediaPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->list_shared_media_page(50, 0, ""));
}
void BM_CountSharedMedia(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->count_shared_media(""));
}
void BM_CountMediaPerGroup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->count_media_per_group());
}
void BM_ForeignMediaBytes(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->foreign_media_bytes(f.own_peer));
}
void BM_StoredMessageCids(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->list_stored_message_cids());
}
void BM_OriginMediaFull(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.media->list_origin_media_full(f.own_peer));
}
// The bare scan: count the media rows joined with the index, nothing else.
void BM_BareMediaJoinCount(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::int64_t n = f.media->with_read([](Connection& conn) -> std::int64_t {
      auto stmt = Statement::prepare(
          conn, "SELECT COUNT(*) FROM messages m INNER JOIN media_index mi ON mi.cid = m.media_cid "
                "WHERE m.media_cid != ''");
      if (!stmt || !stmt->step_row()) return -1;
      return stmt->integer_or(0, -1);
    });
    benchmark::DoNotOptimize(n);
  }
}

// The library computes a median only when a benchmark is repeated. With a single repetition
// MedianReporter would collect nothing and main would print no ratios.
constexpr int kRepetitions = 7;
BENCHMARK(BM_ModerationBatch50)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BareGroupedLikes50)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SharedMediaPage)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_CountSharedMedia)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_CountMediaPerGroup)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ForeignMediaBytes)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_StoredMessageCids)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_OriginMediaFull)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_BareMediaJoinCount)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Keeps the medians so main can print the ratios after the run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // The key is the bare function name, without the suffixes the console shows, so main can
        // look it up by the name in the source. Times arrive in each benchmark's own unit and are
        // brought to milliseconds: 500 microseconds become 0.5.
        medians_ms[run.run_name.function_name] = run.GetAdjustedRealTime() * unit_to_ms(run.time_unit);
      }
    }
    // The base class still has to see the runs, or the usual console table would be missing.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_ms;

 private:
  static double unit_to_ms(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1.0;
      default: return 1e3;
    }
  }
};

}  // namespace
}  // namespace quorbelle::store

int main(int argc, char** argv) {
  using quorbelle::store::MedianReporter;
  benchmark::Initialize(&argc, argv);
  std::printf("building fixtures (%d messages, %d likes, %d reports; %d media rows)...\n",
              quorbelle::store::kMessages, quorbelle::store::kVotes, quorbelle::store::kVotes,
              quorbelle::store::kMediaRows);
  quorbelle::store::fixture();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians_ms;
  // A benchmark left out by a command-line filter has no median and is skipped. The contains
  // checks come before m[...], which would insert a zero for a missing name. The goal is only
  // printed and does not change the exit code.
  auto show = [&](const char* name, double goal_ms, const char* bare) {
    if (!m.contains(name)) return;
    std::printf("%-24s median %9.3f ms  (goal < %.0f ms)", name, m[name], goal_ms);
    if (m.contains(bare) && m[bare] > 0) std::printf("  %.2fx of %s", m[name] / m[bare], bare);
    std::printf("\n");
  };
  show("BM_ModerationBatch50", 2, "BM_BareGroupedLikes50");
  for (const char* scan : {"BM_SharedMediaPage", "BM_CountSharedMedia", "BM_CountMediaPerGroup",
                           "BM_ForeignMediaBytes", "BM_StoredMessageCids", "BM_OriginMediaFull"}) {
    show(scan, 100, "BM_BareMediaJoinCount");
  }
  benchmark::Shutdown();
  return 0;
}
