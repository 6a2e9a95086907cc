#pragma once
// The process's one bounded cache of HLS objects (init and media segments) keyed
// by their content ids, least recently used out first, and two sets of time
// marks that keep regeneration from running in a loop:
//   request marks       an attempt to obtain a key failed; no new attempt for 120 s
//   regeneration marks  a regeneration of a key is running; no second one for 600 s
//
// The cache has no lock of its own: every holder reaches it through the
// asynchronous mutex of SharedHlsCache and holds it for one operation or a short
// sequence, never while packaging a video or writing to a connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/bytes.h"
#include "core/media/hls.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"

namespace quorbelle::media {

inline constexpr std::uint64_t kHlsCacheCapacity = 536'870'912;  // 512 MiB

class HlsPackageCache {
 public:
  // `clock` gives the monotonic time of accesses and marks; it must outlive the cache.
  explicit HlsPackageCache(std::uint64_t capacity_bytes, const runtime::Clock& clock = runtime::system_clock());

  bool contains(std::string_view key) const;  // leaves the order of eviction alone
  // A copy of the item's bytes; counts as an access.
  std::optional<Bytes> get(std::string_view key);
  // An item longer than the capacity is not stored (and its request mark stays).
  void insert(std::string_view key, Bytes bytes);
  // Keeps up to two segments before the requested one and eight after it (the
  // first nine when the key is not a segment of the package) and the init, and
  // returns the requested object (segment or init), taken before it is stored.
  std::optional<Bytes> segment_window(const HlsPackage& package, std::string_view requested_key);
  // Drops every item not read or stored for `idle` or longer; the bytes dropped.
  // A video no one plays keeps none of its objects in memory.
  std::uint64_t drop_idle(runtime::Duration idle);

  bool hls_recently_requested(std::string_view key);
  void hls_mark_requested(std::string_view key);
  bool hls_begin_regeneration(std::string_view key);
  void hls_end_regeneration(std::string_view key);

  std::uint64_t total_bytes() const { return total_bytes_; }
  std::size_t item_count() const { return items_.size(); }
  std::size_t request_mark_count() const { return request_marks_.size(); }

 private:
  struct Item {
    Bytes bytes;
    runtime::TimePoint last_access;
  };
  void remove_item(std::unordered_map<std::string, Item>::iterator it);

  const runtime::Clock& clock_;
  std::uint64_t capacity_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::unordered_map<std::string, Item> items_;
  std::unordered_map<std::string, runtime::TimePoint> request_marks_;
  std::unordered_map<std::string, runtime::TimePoint> regeneration_marks_;
};

// The shared handle: start-up makes one and hands it to the media server, the
// network loop's HLS tasks and the media commands.
struct SharedHlsCache {
  explicit SharedHlsCache(std::uint64_t capacity_bytes = kHlsCacheCapacity,
                          const runtime::Clock& clock = runtime::system_clock())
      : cache(capacity_bytes, clock) {}
  runtime::Mutex mutex;
  HlsPackageCache cache;
};
using HlsCacheHandle = std::shared_ptr<SharedHlsCache>;

}  // namespace quorbelle::media
