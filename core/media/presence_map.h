#pragma once
// What the presence check of the node's own media last found on disk, per content
// id: when it looked and, for a file it found, the file's length. Kept apart from
// the jobs so that the network handle can share the maps without their headers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/runtime/clock.h"

namespace quorbelle::media {

struct PresenceEntry {
  runtime::TimePoint at;   // monotonic instant of the check
  std::uint64_t size = 0;  // the file's length (0 for a missing file)
};

// Locked for one lookup or update only.
struct PresenceMap {
  std::mutex lock;
  std::unordered_map<std::string, PresenceEntry> at;

  // The length of every entry, copied under the lock.
  std::unordered_map<std::string, std::uint64_t> sizes() {
    std::lock_guard guard(lock);
    std::unordered_map<std::string, std::uint64_t> out;
    out.reserve(at.size());
    for (const auto& [cid, entry] : at) out.emplace(cid, entry.size);
    return out;
  }
};
using PresenceMapHandle = std::shared_ptr<PresenceMap>;

}  // namespace quorbelle::media
