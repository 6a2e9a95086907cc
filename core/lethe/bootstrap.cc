/*
 * Walks the content ids found in stored messages and queues those without a fragment for ingest. A
 * round reads the settings, lists the ids, then checks and sends them one by one; the loop repeats
 * rounds until its clock's sleep fails. Store queries run through spawn_blocking, off the
 * coroutine's thread.
 */
#include "core/lethe/bootstrap.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/store/store.h"

namespace quorbelle::lethe {

runtime::Task<BootstrapCounts> run_lethe_bootstrap_round(const BootstrapContext& ctx) {
  BootstrapCounts counts;
  const LetheConfig first = co_await ctx.config();
  if (!first.enabled) co_return counts;
  auto items = co_await runtime::spawn_blocking([&] { return ctx.store->media().list_stored_message_cids(); });
  if (!items) {
    log::warn(kBootstrapLogTarget, "[LETHE-BOOTSTRAP] list_stored_message_cids failed: {}", items.error().message());
    co_return counts;
  }
  counts.total = items->size();
  runtime::Sender<IngestItem> scan = ctx.scan;
  for (auto& entry : *items) {
    // Read again for each entry, because the settings may change while a long scan is under way.
    const LetheConfig now = co_await ctx.config();
    if (!now.enabled) co_return counts;  // switched off meanwhile: no summary
    auto held = co_await runtime::spawn_blocking([&] { return ctx.store->lethe().has_lethe_fragment(entry.cid); });
    // A failed lookup counts as not held: the item is still queued, and the ingest worker asks the
    // store again before fetching.
    if (held && *held) {
      ++counts.already_stored;
      continue;
    }
    IngestItem item;
    // A sender that does not parse leaves the hint empty; the item goes out all the same, and its
    // ingest then emits no attestation.
    if (auto sender = crypto::PeerId::from_bytes(entry.sender_peer_id)) item.peer_hint = std::move(*sender);
    item.cid = std::move(entry.cid);
    item.mime = std::move(entry.mime_type);
    Status sent = co_await scan.send(std::move(item));
    // Leaving by break still logs the summary, where total may exceed enqueued plus already
    // stored.
    if (!sent) {
      log::warn(kBootstrapLogTarget, "[LETHE-BOOTSTRAP] ingest receiver gone, aborting scan");
      break;
    }
    ++counts.enqueued;
  }
  log::info(kBootstrapLogTarget, "[LETHE-BOOTSTRAP] local scan complete: {} enqueued, {} already stored, of {} in messages",
            counts.enqueued, counts.already_stored, counts.total);
  co_return counts;
}

runtime::Task<void> lethe_bootstrap_scan(BootstrapContext ctx) {
  Status slept = co_await ctx.clock->sleep(kBootstrapFirstDelay);
  while (slept) {
    (void)co_await run_lethe_bootstrap_round(ctx);  // the round logs its own outcome
    slept = co_await ctx.clock->sleep(kBootstrapPeriod);
  }
}

}  // namespace quorbelle::lethe
