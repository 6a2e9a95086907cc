/*
 * Fetches messages for all stored groups from the given nerves in one blocking call off the
 * coroutine's thread, then reports the outcome to the log and the interface.
 */
#include "desktop/tasks/nerve/catch_up_task.h"

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/wall_clock.h"
#include "core/store/store.h"
#include "core/ui/message_records.h"
#include "core/ui/to_json.h"
#include "desktop/nerve/catch_up.h"
#include "desktop/state/app_handle.h"

namespace quorbelle::desktop::tasks::nerve {
namespace {

constexpr std::string_view kTarget = "quorbelle_desktop::nostr";

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame while the blocking
// call uses them by reference.
runtime::Task<void> nerve_message_catchup_task(std::shared_ptr<state::AppHandle> handle,
                                               std::filesystem::path data_dir,
                                               std::shared_ptr<store::Store> store,
                                               std::vector<std::string> nerve_urls, Bytes own) {
  auto groups = store->groups().list_groups();
  // A failed read of the store ends the task as quietly as an empty group list.
  if (!groups || groups->empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& g : *groups) ids.push_back(g.id);
  log::info(kTarget, "[NOSTR-SYNC] Auto-syncing {} groups from {} nerve(s)...", ids.size(), nerve_urls.size());
  auto run = [&] {
    return desktop::nerve::catch_up_from_nerves(*store, data_dir, nerve_urls, ids, desktop::nerve::CatchUpUse::kNostrTask,
                                                runtime::unix_seconds(), own);
  };
  const desktop::nerve::CatchUpReport report = co_await runtime::spawn_blocking(std::move(run));
  if (report.synced > 0) {
    log::info(kTarget, "[NOSTR-SYNC] Synced {} messages from nerves", report.synced);
    // One event covers the whole pass, however many messages came in; without a handle only the
    // event is left out.
    if (handle) (void)handle->emit("new-message", ui::to_json(std::string(ui::kNewMessageNostrNerveSync)));
  }
  // Checked apart from `synced`, so pending media are logged even when no message was new.
  if (report.missing_media > 0) {
    log::info(kTarget, "[MEDIA] {} media files pending from Nostr sync", report.missing_media);
  }
}

}  // namespace quorbelle::desktop::tasks::nerve
