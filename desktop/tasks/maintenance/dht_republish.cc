#include "desktop/tasks/maintenance/dht_republish.h"

#include "core/log/log.h"
#include "core/wire/group.h"

namespace quorbelle::desktop::tasks {

runtime::Task<std::size_t> republish_joined_groups(store::Store& store, const state::NetworkHandle& network) {
  auto groups = store.groups().list_groups();
  if (!groups || groups->empty()) co_return 0;
  for (const wire::Group& group : *groups) {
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
    (void)co_await republish_joined_groups(*store, network);
    Status waited2 = co_await time.steady().sleep(kDhtRepublishInterval);
    if (!waited2) co_return;
  }
}

}  // namespace quorbelle::desktop::tasks
