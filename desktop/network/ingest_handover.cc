#include "desktop/network/ingest_handover.h"

#include <utility>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "desktop/network/loop_context.h"

namespace quorbelle::network {

namespace {

// One line for the first drop, then one for every further kDropLogEvery: a
// queue that stays full would otherwise write a line per offer.
constexpr std::uint64_t kDropLogEvery = 256;

}  // namespace

IngestHandover::IngestHandover(std::size_t limit) : limit_(limit) {}

bool IngestHandover::offer(const runtime::Executor& executor, const runtime::Sender<lethe::IngestItem>& ingest,
                           lethe::IngestItem item, std::string_view source, std::function<void(const Status&)> sent) {
  // Claimed before the task starts, so that a burst of offers cannot all pass the
  // test at once.
  std::size_t waiting = counters_->waiting.load();
  do {
    if (waiting >= limit_) {
      const std::uint64_t dropped = counters_->dropped.fetch_add(1) + 1;
      if (dropped == 1 || dropped % kDropLogEvery == 0) {
        log::warn(kSwarmTaskLogTarget,
                  "[LETHE-INGEST] hand-over from {} dropped: {} sends already wait for the ingest queue ({} dropped "
                  "so far)",
                  source, waiting, dropped);
      }
      return false;
    }
  } while (!counters_->waiting.compare_exchange_weak(waiting, waiting + 1));
  runtime::spawn(executor, [](runtime::Sender<lethe::IngestItem> to, lethe::IngestItem offered,
                              std::shared_ptr<Counters> counters,
                              std::function<void(const Status&)> then) -> runtime::Task<void> {
    Status status = co_await to.send(std::move(offered));
    counters->waiting.fetch_sub(1);
    if (then) then(status);
  }(ingest, std::move(item), counters_, std::move(sent)));
  return true;
}

}  // namespace quorbelle::network
