#include "desktop/network/loop_stats.h"

#include "core/log/log.h"

namespace quorbelle::network {

namespace {
constexpr const char* kLogTarget = "quorbelle_desktop";
}

bool LoopStats::note(std::string_view label, runtime::Duration elapsed) {
  if (elapsed <= kSlowHandling) return false;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  ++slow_;
  if (ms > max_ms_) {
    max_ms_ = ms;
    max_label_ = std::string(label);
  }
  return true;
}

bool LoopStats::command_done(runtime::Duration elapsed) {
  if (!note("cmd", elapsed)) return false;
  log::warn(kLogTarget, "[LOOP] slow CMD took {}ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return true;
}

bool LoopStats::event_done(std::string_view label, runtime::Duration elapsed) {
  ++events_;
  if (!note(label, elapsed)) return false;
  log::warn(kLogTarget, "[LOOP] slow event {} took {}ms", label,
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return true;
}

void LoopStats::tick() {
  log::info(kLogTarget, "[LOOP] alive: {} eventos, {} lentos, max {}ms ({}), backlog_cmd~?", events_, slow_, max_ms_,
            max_label_);
  events_ = 0;
  slow_ = 0;
  max_ms_ = 0;
  max_label_.clear();
}

bool ChunkSendBreaker::failed(const crypto::PeerId& peer) {
  auto& count = failures_[peer];
  if (count < UINT32_MAX) ++count;
  if (count < kTrip) return false;
  log::warn(kLogTarget,
            "[MEDIA-V2] Circuit breaker: dropping connection to {} after {} consecutive chunk-send failures (dead "
            "link / flood)",
            peer.to_base58(), count);
  failures_.erase(peer);
  return true;
}

std::uint32_t ChunkSendBreaker::failures(const crypto::PeerId& peer) const {
  auto it = failures_.find(peer);
  return it == failures_.end() ? 0 : it->second;
}

}  // namespace quorbelle::network
