/*
 * Puts the records of the joined groups into the DHT again, pass after pass. A pass reads the
 * group list once, so a group joined meanwhile waits for the next one.
 */
#include "desktop/tasks/maintenance/dht_republish.h"

#include "core/log/log.h"
#include "core/wire/group.h"

namespace quorbelle::desktop::tasks {

runtime::Task<std::size_t> republish_joined_groups(store::Store& store, const state::NetworkHandle& network,
                                                   TaskTime time) {
  auto groups = store.groups().list_groups();
  if (!groups || groups->empty()) co_return 0;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    if (i > 0) {
      Status paused = co_await time.steady().sleep(kDhtRepublishPause);
      // `i` puts are done here: a wait failing before the third put answers 2, and the summary
      // line is not logged.
      if (!paused) co_return i;
    }
    const wire::Group& group = (*groups)[i];
    co_await network.dht_put_record(wire::group_record_key(group.id), group.encode());
  }
  log::info(kMaintenanceTarget, "[DHT] Re-published {} joined groups to DHT", groups->size());
  co_return groups->size();
}

runtime::Task<void> run_dht_republish(std::shared_ptr<store::Store> store, state::NetworkHandle network,
                                      TaskTime time) {
  Status waited1 = co_await time.steady().sleep(kDhtRepublishFirstDelay);
  if (!waited1) co_return;
  for (;;) {
    (void)co_await republish_joined_groups(*store, network, time);
    // Counted from the end of a pass: with 200 groups, 199 pauses add 19.9 s to the period.
    Status waited2 = co_await time.steady().sleep(kDhtRepublishInterval);
    if (!waited2) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks
