#include "desktop/startup/upload_progress.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/ui/to_json.h"

namespace quorbelle::desktop {

ui::UploadProgress next_upload_progress(state::UploadRecord& upload, runtime::TimePoint now) {
  ui::UploadProgress out;
  out.upload_id = upload.upload_id;
  out.filename = upload.filename;
  out.mime_type = upload.mime_type;
  out.bytes_sent = upload.bytes_sent.load(std::memory_order_relaxed);
  out.bytes_total = upload.bytes_total;
  const state::UploadSample last = upload.last_sample.with([&](state::UploadSample& sample) {
    state::UploadSample before = sample;
    sample = {now, out.bytes_sent};
    return before;
  });
  const double elapsed = std::chrono::duration<double>(now - last.at).count();
  if (elapsed > 0.05 && out.bytes_sent >= last.bytes) {
    out.speed_bps = static_cast<std::uint64_t>(static_cast<double>(out.bytes_sent - last.bytes) / elapsed);
  }
  if (out.speed_bps > 0) {
    const std::uint64_t left = out.bytes_total > out.bytes_sent ? out.bytes_total - out.bytes_sent : 0;
    out.eta_secs = left / out.speed_bps;
  }
  const std::uint64_t total = std::max<std::uint64_t>(out.bytes_total, 1);
  const std::uint64_t scaled = out.bytes_sent > std::numeric_limits<std::uint64_t>::max() / 100
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : out.bytes_sent * 100;
  out.pct = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled / total, 100));
  return out;
}

runtime::Task<void> run_upload_progress_pump(std::shared_ptr<state::AppHandle> app, std::shared_ptr<UploadTable> uploads,
                                             runtime::Clock& clock) {
  std::size_t previous = 0;
  runtime::TimePoint due = clock.now();
  for (;;) {
    const runtime::TimePoint now = clock.now();
    std::vector<ui::UploadProgress> records;
    {
      // The list is emitted while the table is held: send_media_file emits its own
      // list under the same lock when an upload comes or goes, so a list taken
      // before an upload left can never reach the page after the one without it.
      auto table = co_await uploads->lock();
      if (!table) co_return;
      records.reserve((**table).size());
      for (const auto& [id, record] : **table) records.push_back(next_upload_progress(*record, now));
      // Nothing while no upload is in flight; one empty list once the last has left.
      if (!records.empty() || previous != 0) (void)app->emit(kUploadProgressEvent, ui::to_json(records));
    }
    previous = records.size();
    due += kUploadProgressInterval;
    if (due < now) due = now + kUploadProgressInterval;
    Status slept = co_await clock.sleep_until(due);
    if (!slept) co_return;
  }
}

}  // namespace quorbelle::desktop
