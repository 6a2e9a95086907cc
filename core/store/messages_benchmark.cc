// Speed of the message writes and page reads on a database of 1,000,000 messages
// in 100 groups. Built with the tree, never run by CI. Beside each figure it
// measures, in the same run and on the same file, a bare statement prepared once
// (a one-row INSERT per commit, a 50-row indexed page query) and prints the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr int kDefaultMessages = 1'000'000;
constexpr int kGroups = 100;
// QB_BENCH_MESSAGES overrides the size for quick local comparisons.
const int kMessages = std::getenv("QB_BENCH_MESSAGES") ? std::atoi(std::getenv("QB_BENCH_MESSAGES")) : kDefaultMessages;
// Integer division: 10000 with the default size, 0 for a size below 100. It has to stand after
// kMessages, which is read from the environment at start-up, because the constants of one file are
// initialised in the order they are declared.
const int kPerGroup = kMessages / kGroups;
constexpr std::int64_t kBaseTime = 1'700'000'000;

std::string group_id(int g) { return fmt::format("{:064x}", g * 7919 + 1); }
// The product scatters the leading digits, so ids written one after another do not arrive in
// sorted order, while the last part is i itself and keeps them unique. For i = 1 the id is
// 9e3779b1-7d3c-4a1b-9e2f-000000000001.
std::string message_id(std::int64_t i) { return fmt::format("{:08x}-7d3c-4a1b-9e2f-{:012x}", i * 2654435761 % 0xffffffff, i); }

// Also called inside the benchmark loops: a figure taken over failed calls would mean nothing, so
// the first failure ends the process.
void check(const Status& status) {
  if (!status) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", status.error().message().c_str());
    std::abort();
  }
}

wire::ChatMessage make_message(int g, std::int64_t i, std::int64_t ts) {
  wire::ChatMessage m;
  m.id = message_id(i);
  m.group_id = group_id(g);
  m.sender_peer_id = Bytes(38, static_cast<std::uint8_t>(i % 13));
  m.sender_name = "anon_" + std::to_string(i % 50);
  m.timestamp = ts;
  m.text = "mensaje de prueba número " + std::to_string(i) + " con algo de texto para que pese";
  // In the build g is i % 100, so this holds for every message of groups 0, 10, 20 and so on and
  // for none of group 42 (42 % 10 is 2). The pages that the read benchmarks fetch therefore carry
  // no media.
  if (i % 10 == 0) {
    m.media_cid = fmt::format("{:064x}", i);
    m.media_type = "image/jpeg";
    m.media_filename = "foto.jpg";
    m.media_size = 123456;
  }
  return m;
}

// One database per process: building it is the slow part.
struct Fixture {
  // Declared first so that it is destroyed last, after the store and the bare connection that use
  // the file inside it.
  quorbelle::testing::TempDir dir;
  std::unique_ptr<Store> store;
  Connection bare;  // outside the store: the baseline
  // The build takes ids 0 to kMessages - 1. The insert benchmarks draw their numbers from here, so
  // none of them meets an id that is already stored.
  std::int64_t next_id = kMessages;

  Fixture() {
    auto opened = Store::open(dir / "db");
    check(opened ? Status() : Status(opened.error()));
    store = std::move(*opened);
    auto start = std::chrono::steady_clock::now();
    // Built in one transaction with one prepared statement: only the end state matters.
    check(store->with_write([](Connection& conn) -> Status {
      auto tx = WriteTransaction::begin(conn);
      if (!tx) return tx.error();
      auto stmt = Statement::prepare(conn,
                                     "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, "
                                     "text, media_cid, media_type, media_filename, media_size) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      if (!stmt) return stmt.error();
      for (std::int64_t i = 0; i < kMessages; ++i) {
        int g = static_cast<int>(i % kGroups);
        // Three messages share each second, so pages cross equal timestamps.
        wire::ChatMessage m = make_message(g, i, kBaseTime + (i / kGroups) / 3);
        // SQLite accepts no new bindings on a statement that has been stepped until it is reset.
        stmt->reset();
        if (auto b = stmt->bind_all(m.id, m.group_id, m.sender_peer_id, m.sender_name, m.timestamp, m.text,
                                    m.media_cid, m.media_type, m.media_filename,
                                    static_cast<std::int64_t>(m.media_size));
            !b) {
          return b;
        }
        if (auto s = stmt->run(); !s) return s;
      }
      return tx->commit();
    }));
    // The raw INSERTs above did not go through insert_message, so the per-group figures are
    // brought up to date here in one go.
    check(store->rebuild_group_stats() ? Status() : Status(Error(ErrorCode::kInternal, "stats")));
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "built %d messages in %d groups in %.1f s\n", kMessages, kGroups, secs);

    auto conn = Connection::open(dir / "db" / "quorbelle.db");
    check(conn ? Status() : Status(conn.error()));
    bare = std::move(*conn);
    // synchronous and busy_timeout belong to a connection, not to the file, so they have to be set
    // here as well. The timeout lets a bare write wait up to 5 s for a lock instead of failing at
    // once.
    check(bare.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;"));
  }
};

// The database is built on the first call. The benchmarks call this before their timed loop, so
// the build is in no figure.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Per-call latencies of a read, summarised as their median in microseconds.
void report_median(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  // Puts the middle element where a full sort would, without sorting the rest. With 3000 samples
  // that is index 1500, the upper of the two middle values.
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
}

template <class Fn>
void timed(std::vector<double>& samples, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  // The clock is read before push_back runs, so growth of the vector is not part of the sample.
  samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
}

void BM_InsertMessage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::int64_t i = f.next_id++;
    // Building the message is timed here and in BM_BareInsertPerCommit alike, so it weighs on both
    // sides of the ratio. The time lies past the built range, which ends at kBaseTime + 3333.
    check(f.store->insert_message(make_message(static_cast<int>(i % kGroups), i, kBaseTime + 400'000)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareInsertPerCommit(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::int64_t i = f.next_id++;
    wire::ChatMessage m = make_message(static_cast<int>(i % kGroups), i, kBaseTime + 400'000);
    // No transaction is opened, so SQLite commits after each INSERT. Preparing the statement is
    // inside the loop and counts in the rate.
    auto stmt = Statement::prepare(f.bare,
                                   "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    check(stmt ? Status() : Status(stmt.error()));
    check(stmt->bind_all(m.id, m.group_id, m.sender_peer_id, m.sender_name, m.timestamp, m.text));
    check(stmt->run());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertHistoryPage2000(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<wire::ChatMessage> page;
  for (auto _ : state) {
    state.PauseTiming();
    page.clear();
    for (int k = 0; k < 2000; ++k) {
      std::int64_t i = f.next_id++;
      // Each page puts fresh ids on the same 2000 seconds of group 7, so after 20 iterations every
      // one of those seconds holds 20 messages.
      page.push_back(make_message(7, i, kBaseTime + 500'000 + k));
    }
    state.ResumeTiming();
    check(f.store->insert_messages(page));
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}

void BM_ListRecent50(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  // With the inserts run first, in registration order, group 42 has gained 60 messages on one
  // second (6000 over 100 groups), so this page of 50 is ordered by id alone.
  const std::string g = group_id(42);
  for (auto _ : state) {
    timed(samples, [&] {
      auto page = f.store->list_recent_messages(g, 50);
      benchmark::DoNotOptimize(page);
    });
  }
  report_median(state, samples);
}

void BM_ListBefore50Middle(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  const std::string g = group_id(42);
  // Message n of a group stands n / 3 seconds in: with 10000 per group the middle is 5000 / 3 =
  // 1666.
  const std::int64_t middle = kBaseTime + (kPerGroup / 2) / 3;
  for (auto _ : state) {
    timed(samples, [&] {
      // The cursor "8" is no stored id. Within the middle second it admits the ids whose first hex
      // digit is 0 to 7, so the id half of the key is exercised too.
      auto page = f.store->list_messages_before(g, middle, "8", 50);
      benchmark::DoNotOptimize(page);
    });
  }
  report_median(state, samples);
}

// The same page shape read with a statement prepared once, columns read raw.
void BM_BarePage50Middle(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> samples;
  const std::string g = group_id(42);
  const std::int64_t middle = kBaseTime + (kPerGroup / 2) / 3;
  for (auto _ : state) {
    timed(samples, [&] {
      // Six columns and a comparison on the timestamp alone, so the middle second is left out
      // whole. The prepare call is inside the timed lambda and part of each sample.
      auto stmt = Statement::prepare(f.bare,
                                     "SELECT id, group_id, sender_peer_id, sender_name, timestamp, text FROM messages "
                                     "WHERE group_id = ?1 AND timestamp < ?2 ORDER BY timestamp DESC, id DESC "
                                     "LIMIT 50");
      check(stmt->bind_all(g, middle));
      int rows = 0;
      while (*stmt->step()) ++rows;
      benchmark::DoNotOptimize(rows);
    });
  }
  report_median(state, samples);
}

// The store's own page statement, prepared per call and stepped without mapping rows.
void same_page_unmapped(benchmark::State& state, bool pool) {
  Fixture& f = fixture();
  std::vector<double> samples;
  const std::string g = group_id(42);
  const std::int64_t middle = kBaseTime + (kPerGroup / 2) / 3;
  for (auto _ : state) {
    timed(samples, [&] {
      // Taken in both variants, so the cost of lock_reader is in the sample whether the statement
      // runs on the held reader or on the bare connection.
      Store::Hold hold = f.store->lock_reader();
      auto stmt = Statement::prepare(
          pool ? *hold : f.bare,
          "SELECT id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
          "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, hls_init_cid, "
          "hls_segment_cids, reshare_of_msg_id FROM messages WHERE group_id = ?1 AND (timestamp < ?2 OR (timestamp = "
          "?2 AND id < ?3)) ORDER BY timestamp DESC, id DESC LIMIT ?4");
      check(stmt->bind_all(g, middle, "8", std::int64_t{50}));
      int rows = 0;
      while (*stmt->step()) ++rows;
      benchmark::DoNotOptimize(rows);
    });
  }
  report_median(state, samples);
}

void BM_SamePageUnmapped(benchmark::State& state) { same_page_unmapped(state, false); }
void BM_SamePageUnmappedPool(benchmark::State& state) { same_page_unmapped(state, true); }
// Benchmarks run in the order they are registered: these two read the freshly built table, the
// other reads come after 46,000 further rows (3000 + 3000 + 20 * 2000). The fixed counts keep that
// number the same from run to run.
BENCHMARK(BM_SamePageUnmapped)->Iterations(3000);
BENCHMARK(BM_SamePageUnmappedPool)->Iterations(3000);
BENCHMARK(BM_BareInsertPerCommit)->Iterations(3000);
BENCHMARK(BM_InsertMessage)->Iterations(3000);
BENCHMARK(BM_InsertHistoryPage2000)->Iterations(20);
BENCHMARK(BM_BarePage50Middle)->Iterations(3000);
BENCHMARK(BM_ListRecent50)->Iterations(3000);
BENCHMARK(BM_ListBefore50Middle)->Iterations(3000);

// Keeps each run's rate and median so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      // The reported name carries its settings, as in BM_InsertMessage/iterations:3000. Cutting at
      // the slash leaves the plain name that Finalize looks up.
      name = name.substr(0, name.find('/'));
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rate_[name] = items->second;
      auto median = run.counters.find("median_us");
      if (median != run.counters.end()) median_[name] = median->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark left out by a filter, or a zero divisor, gives 0.00. As an example, 6000 inserts
    // a second against 10000 bare ones give 0.60.
    auto ratio = [](const std::map<std::string, double>& m, const char* a, const char* b) {
      auto x = m.find(a);
      auto y = m.find(b);
      return x != m.end() && y != m.end() && y->second > 0 ? x->second / y->second : 0.0;
    };
    std::printf("\ninsert_message rate / bare insert rate: %.2f (goal >= 0.60)\n",
                ratio(rate_, "BM_InsertMessage", "BM_BareInsertPerCommit"));
    std::printf("history page (2000 in one transaction): %.0f messages/s, %.1fx the per-commit insert_message rate\n",
                rate_["BM_InsertHistoryPage2000"], ratio(rate_, "BM_InsertHistoryPage2000", "BM_InsertMessage"));
    for (const char* read : {"BM_ListRecent50", "BM_ListBefore50Middle"}) {
      std::printf("%s median %.1f us (goal < 1000), ratio to bare page median %.2f (goal <= 2), "
                  "to the same 19-column statement stepped unmapped %.2f\n",
                  read, median_[read], ratio(median_, read, "BM_BarePage50Middle"),
                  ratio(median_, read, "BM_SamePageUnmapped"));
    }
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, double> median_;
};

}  // namespace
}  // namespace quorbelle::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorbelle::store::RatioReporter reporter;
  // Calls ReportRuns and then Finalize on the reporter, so the ratios are printed before it
  // returns. A missed goal is visible in the text alone: the exit code stays 0.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
