#pragma once
// The "upload-progress" pump: every 0.5 s, the first time at once, one record per
// upload in AppState::uploads, emitted to the page as one list. Nothing is sent
// while no upload is in flight, except one empty list right after the last one
// has left the table.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/ui/media_records.h"
#include "desktop/state/app_handle.h"
#include "desktop/state/app_state.h"
#include "desktop/state/upload_record.h"

namespace quorbelle::desktop {

inline constexpr std::string_view kUploadProgressEvent = "upload-progress";
inline constexpr runtime::Duration kUploadProgressInterval = std::chrono::milliseconds(500);

using UploadTable = state::AsyncLocked<std::unordered_map<std::string, std::shared_ptr<state::UploadRecord>>>;

// The record of one upload at the tick `now`; takes (now, bytes sent) as the
// upload's new sample. The rate counts only over more than 0.05 s and when the
// counter did not go back.
ui::UploadProgress next_upload_progress(state::UploadRecord& upload, runtime::TimePoint now);

// Never returns while the runtime lives.
runtime::Task<void> run_upload_progress_pump(std::shared_ptr<state::AppHandle> app, std::shared_ptr<UploadTable> uploads,
                                             runtime::Clock& clock = runtime::system_clock());

}  // namespace quorbelle::desktop
