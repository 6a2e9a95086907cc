#pragma once
// The media fetch commands: fetch_media_on_demand (the page is about to show an
// item), prefetch_media (ahead of need, without priority) and fetch_hls_segment
// (the player will soon need a segment). Each answers at once: it looks at the
// disk first, then at the not-found park, and otherwise hands the content id to
// the network loop and the download scheduler without waiting for either.
//
// The on-demand fetch gives its item priority: the first request of a burst
// (one made while no on-demand fetch runs) asks the scheduler to cancel the
// downloads under way, and every request opens the foreground window during
// which background transfers hold back. One background task per content id
// asks the known holders and the author, then hands a large item to the
// scheduler, or for a small one also asks every peer over the whole-file
// protocol and watches the disk for up to nine passes (66 s of waiting).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/runtime/task.h"

namespace quorbelle::desktop::state {
struct AppState;
class AppHandle;
}  // namespace quorbelle::desktop::state

namespace quorbelle::desktop::commands {

class Dispatcher;

inline constexpr std::string_view kMediaFetchTarget = "quorbelle_desktop::commands::media";
// An item above this size goes to the chunked scheduler only.
inline constexpr std::uint64_t kSmallItemLimit = 10'485'760;
inline constexpr std::size_t kRecentOnDemandLimit = 8;
inline constexpr std::uint64_t kForegroundWindowMs = 60'000;
// Seconds of each pass of the small-item wait.
inline constexpr std::uint32_t kOnDemandWaits[] = {3, 3, 5, 5, 10, 10, 10, 10, 10};
// After this long without the item the task closes and redials the holders once.
inline constexpr std::uint32_t kReconnectAfterSecs = 6;

// The on-demand fetch as the page, the HLS-fetch worker and the debug-fetch
// worker start it; always success once the background task (if any) is started.
// `app` may be null (no events) and must outlive the task.
runtime::Task<Status> fetch_media_on_demand_now(state::AppHandle* app, std::string cid, std::string group_id,
                                                std::optional<std::string> author, state::AppState& state);

void register_media_fetch_commands(Dispatcher& dispatcher);

}  // namespace quorbelle::desktop::commands
