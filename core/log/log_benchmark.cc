// Cost of a log call that the filter stops against one that is formatted and
// queued. Prints the ratio of the two, measured in this run.
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/log/log.h"

namespace {

using quorbelle::log::Filter;
using quorbelle::log::Level;
using quorbelle::log::Logger;

// Lines are thrown away on the writer thread, so what the benchmarks time is the caller's share:
// filter, formatting and queue push, with no disk behind it.
class DiscardSink : public quorbelle::log::LineSink {
 public:
  void write(std::string_view) override {}
  void flush() override {}
};

// The logger and its writer thread are built on first use and then shared by the benchmarks that
// call this, so its dropped count adds up over every run of them.
Logger& bench_logger() {
  static Logger logger(Filter::parse_lenient("quorbelle=info,quorbelle::lethe=debug,libp2p=info"),
                       std::make_unique<DiscardSink>(), 128'000);
  return logger;
}

// Takes the same steps as log::log(), but on a given Logger instead of the process-wide one.
// Logger::write() asks the filter again, so a written line pays for two checks.
template <class... Args>
void log_line(Logger& logger, Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!logger.enabled(level, target)) return;
  logger.write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

void BM_Filtered(benchmark::State& state) {
  Logger& logger = bench_logger();
  int n = 0;
  for (auto _ : state) {
    log_line(logger, Level::kDebug, "quorbelle_desktop::swarm_task", "[LOOP] event {} from {}", ++n, "peer");
  }
}
BENCHMARK(BM_Filtered);

void BM_Written(benchmark::State& state) {
  Logger& logger = bench_logger();
  int n = 0;
  for (auto _ : state) {
    log_line(logger, Level::kInfo, "quorbelle_desktop::swarm_task", "[LOOP] event {} from {}", ++n, "peer");
  }
  // A push to a full queue returns early, so a count above zero means that some iterations timed a
  // drop instead of a queued line.
  state.counters["dropped"] = static_cast<double>(logger.writer().dropped());
}
BENCHMARK(BM_Written);

void BM_FormatOnly(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorbelle::log::format_line(std::chrono::system_clock::now(), Level::kInfo,
                                                         "quorbelle_desktop::swarm_task",
                                                         fmt::format("[LOOP] event {} from {}", ++n, "peer")));
  }
}
BENCHMARK(BM_FormatOnly);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A benchmark filter on the command line can leave either one out, and then no ratio is
    // printed. With 500 ns written and 5 ns filtered the line says 100.0x.
    if (ns_.count("BM_Filtered") && ns_.count("BM_Written") && ns_["BM_Filtered"] > 0) {
      fmt::print("written / filtered call cost: {:.1f}x\n", ns_["BM_Written"] / ns_["BM_Filtered"]);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
