/*
 * Probes the known nerves, publishes those that are alive and takes out file lines that failed
 * twice running. A pass gathers candidates from the list file and the discovered list, probes them
 * on the blocking pool, then judges the results back in the coroutine. The failure counts live in
 * the checker, so one checker must serve successive passes; the task at the end owns it and runs
 * its passes one after another.
 */
#include "desktop/tasks/nerve/health_checks.h"

#include <algorithm>
#include <set>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/ui/to_json.h"
#include "desktop/discovery/peer_lists.h"
#include "desktop/nerve/nerve_http.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/tasks/nerve/parallel.h"

namespace quorbelle::desktop::tasks::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::nostr";

}  // namespace

runtime::Task<void> NerveHealthChecker::pass() {
  const auto file = in_.data_dir / discovery::kNerveNodesFile;
  // The candidates: the file's lines, then the discovered nerves, each once.
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  auto read = [file] { return discovery::read_list_file(file); };
  const std::vector<std::string> file_lines = co_await runtime::spawn_blocking(std::move(read));
  // Lines keep their exact spelling, trailing slash included, since pruning compares whole lines.
  const std::set<std::string> file_set(file_lines.begin(), file_lines.end());
  for (const auto& line : file_lines) {
    if (seen.insert(line).second) candidates.push_back(line);
  }
  if (in_.discovered) {
    // The lock is held only while the URLs are copied, not during the probes.
    auto guard = co_await in_.discovered->lock();
    if (guard) {
      for (const state::NerveEntry& entry : **guard) {
        const std::string url(desktop::nerve::without_trailing_slashes(entry.http_url));
        if (url.empty()) continue;
        if (seen.insert(url).second) candidates.push_back(url);
      }
    }
  }

  // Sized beforehand, so each parallel check writes its own element and none moves.
  std::vector<desktop::nerve::ProbeResult> results(candidates.size());
  auto check_all = [&] {
    run_parallel(candidates.size(), kMaxParallelHealthChecks, [&](std::size_t i) {
      const std::string url(desktop::nerve::without_trailing_slashes(candidates[i]));
      results[i] = desktop::nerve::probe(url + "/health", in_.check_limit);
    });
  };
  co_await runtime::spawn_blocking(std::move(check_all));

  // A refusal such as a 503 is still an answer and shows that the network works.
  const bool reached_any =
      std::any_of(results.begin(), results.end(), [](const auto& r) { return r.answered; });
  state::StringSet alive;
  std::set<std::string> pruned;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& url = candidates[i];
    if (results[i].alive) {
      failures_.erase(url);
      alive.insert(url);
      continue;
    }
    // Nothing reached: the network is down, not the nerves.
    if (!reached_any) continue;
    const std::uint32_t count = ++failures_[url];
    if (count == 1) {
      log::info(kTarget, "[NERVE-HC] Nerve {} failed health check ({}/2)", url, count);
    } else {
      log::info(kTarget, "[NERVE-HC] Pruning dead nerve ({} consecutive failures): {}", count, url);
      // Starting over lets a discovered nerve, which has no line to remove, be counted from 1
      // again.
      failures_.erase(url);
      if (file_set.count(url) != 0) pruned.insert(url);
    }
  }
  if (!candidates.empty() && !reached_any) {
    log::info(kTarget, "[NERVE-HC] No nerve could be reached: the network is down, nothing counted");
  }
  // Replaces the whole set, so a pass that reached nothing leaves it empty.
  if (in_.healthy) in_.healthy->set(std::move(alive));

  if (!pruned.empty()) {
    auto remove = [&] {
      return discovery::remove_list_entries(file, [&](const std::string& l) { return pruned.count(l) != 0; });
    };
    (void)co_await runtime::spawn_blocking(std::move(remove));
    if (in_.handle) (void)in_.handle->emit("nerve-discovered", ui::to_json(std::uint64_t{0}));
    // Counts distinct lines as read at the start of the pass: three lines, one of them a repeat of
    // a pruned one, give 2 - 1 = 1.
    const std::size_t kept = file_set.size() - pruned.size();
    log::info(kTarget, "[NERVE-HC] Pruned {} dead nerve(s), {} alive in file", pruned.size(), kept);
  }
}

runtime::Task<void> nerve_health_check_task(HealthCheckInputs in) {
  runtime::SystemClock system_clock;
  // Taken before `in` is moved into the checker; the fallback clock lives in this coroutine's
  // frame.
  runtime::Clock& clock = in.clock != nullptr ? *in.clock : system_clock;
  NerveHealthChecker checker(std::move(in));
  if (Status slept = co_await clock.sleep(kHealthFirstWait); !slept) co_return;
  for (;;) {
    co_await checker.pass();
    if (Status slept = co_await clock.sleep(kHealthPeriod); !slept) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks::nerve
