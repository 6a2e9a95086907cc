#pragma once
// One upload in progress, as the upload commands keep it in AppState::uploads and
// the progress pump reads it: the counter the sender advances, the sample the
// pump takes its rate from, and the flag with which cancel_upload stops it (the
// sender reads it at its checkpoints; once set it stays set).
#include <atomic>
#include <cstdint>
#include <string>

#include "core/runtime/clock.h"
#include "desktop/state/locked.h"

namespace quorbelle::desktop::state {

struct UploadSample {
  runtime::TimePoint at{};
  std::uint64_t bytes = 0;
};

struct UploadRecord {
  std::string upload_id;
  std::string filename;
  std::string mime_type;
  runtime::TimePoint started_at{};
  std::uint64_t bytes_total = 0;
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<bool> cancelled{false};
  Locked<UploadSample> last_sample;
};

}  // namespace quorbelle::desktop::state
