/*
 * Gives unacknowledged outbox rows further posts. The loop sleeps on the given clock and hands one
 * pass at a time to the blocking pool; a pass reads a page of rows, posts the due ones and merely
 * counts the others. The cursor lives in the loop, so a restart begins at the head of the queue.
 */
#include "desktop/tasks/nerve/outbox_retry.h"

#include <algorithm>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"

namespace quorbelle::desktop::tasks::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop";

}  // namespace

bool outbox_row_due(std::int64_t attempts) {
  if (attempts < 10) return true;
  // 17 attempts give 1 + 1 = 2, not due; 24 give 2 + 1 = 3, due.
  const std::int64_t every = std::min<std::int64_t>(attempts / 10, 5) + 1;
  return attempts % every == 0;
}

void run_outbox_pass(store::Store& store, const std::vector<std::string>& nerves,
                     std::optional<store::OutboxCursor>& cursor) {
  auto rows = store.messages().nerve_outbox_page(cursor, kOutboxRowsPerPass);
  if (!rows || rows->empty()) return;
  cursor = store::OutboxCursor{rows->back().created_at, rows->back().msg_id};
  for (const store::OutboxEntry& row : *rows) {
    // Counting a skipped row is what brings it to its next turn: 13 becomes 14, which is due.
    if (!outbox_row_due(row.attempts)) {
      (void)store.messages().nerve_outbox_mark_attempt(row.msg_id);
      continue;
    }
    const bool acknowledged = desktop::nerve::push_to_nerves(store, nerves, row.msg_id, row.envelope);
    if (!acknowledged && row.attempts > kOutboxWarnAttempts) {
      log::warn(kTarget, "[NERVE-OUTBOX] Mensaje {} lleva {} intentos sin acuse; se mantiene pendiente",
                std::string_view(row.msg_id).substr(0, 8), row.attempts);
    }
  }
}

runtime::Task<void> run_nerve_outbox_retry(std::shared_ptr<store::Store> store, desktop::nerve::NerveUrls nerve_urls,
                                           runtime::Clock& clock) {
  if (Status slept = co_await clock.sleep(kOutboxFirstWait); !slept) co_return;
  std::optional<store::OutboxCursor> cursor;
  for (;;) {
    // Read anew for each pass, so changes to the set take effect.
    const std::vector<std::string> nerves = desktop::nerve::known_nerves(nerve_urls);
    auto pass = [&] { run_outbox_pass(*store, nerves, cursor); };
    co_await runtime::spawn_blocking(std::move(pass));
    if (Status slept = co_await clock.sleep(kOutboxPeriod); !slept) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks::nerve
