#include "desktop/network/request_windows.h"

#include <chrono>

namespace quorbelle::network {

namespace {

bool ran_out(runtime::TimePoint start, runtime::TimePoint now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= RequestWindows::kWindow;
}

}  // namespace

std::uint32_t RequestWindows::count(const crypto::PeerId& peer, runtime::TimePoint now) {
  if (windows_.size() >= kPruneAbove && windows_.count(peer) == 0) prune(now);
  auto [it, fresh] = windows_.try_emplace(peer, Window{now, 0});
  Window& w = it->second;
  if (!fresh && ran_out(w.start, now)) w = Window{now, 0};
  if (w.count < UINT32_MAX) ++w.count;
  return w.count;
}

void RequestWindows::prune(runtime::TimePoint now) {
  std::erase_if(windows_, [&](const auto& entry) { return ran_out(entry.second.start, now); });
}

}  // namespace quorbelle::network
