#pragma once
// The Nostr task's one catch-up from nerves, after its first fetch of
// announcements added nerves: every joined group from every nerve it knows, then
// "new-message" ("nostr-nerve-sync") when anything was stored.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/runtime/task.h"

namespace quorbelle::store {
class Store;
}
namespace quorbelle::desktop::state {
class AppHandle;
}

namespace quorbelle::desktop::tasks::nerve {

runtime::Task<void> nerve_message_catchup_task(std::shared_ptr<state::AppHandle> handle,
                                               std::filesystem::path data_dir,
                                               std::shared_ptr<store::Store> store,
                                               std::vector<std::string> nerve_urls, Bytes own = {});

}  // namespace quorbelle::desktop::tasks::nerve
