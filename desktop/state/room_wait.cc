/*
 * Remembers, in one mutex-guarded table, which content ids wait for disk space. wait_for_room adds
 * or renews an entry and evicts the oldest beyond the limit; waiting_for_room compares the entry's
 * need with the folder's free space and forgets the entry once it fits. A renewed or erased entry
 * leaves its old place in the queue behind, and the sequence number tells such a place from the
 * current one.
 */
#include "desktop/state/room_wait.h"

#include <sys/statvfs.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorbelle::desktop::state {
namespace {

struct Waiting {
  std::filesystem::path folder;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;  // which of the id's places in `order` is its own
};

struct Table {
  std::mutex lock;
  std::unordered_map<std::string, Waiting> by_cid;
  std::deque<std::pair<std::string, std::uint64_t>> order;  // oldest first; may hold stale places
  std::uint64_t next_seq = 0;
  FreeSpaceFn free_space;
};

Table& table() {
  static Table t;
  return t;
}

std::optional<std::uint64_t> statvfs_free(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4,096,000.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

void wait_for_room(std::string_view cid, const std::filesystem::path& folder, std::uint64_t bytes) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  const std::uint64_t seq = ++t.next_seq;
  t.by_cid.insert_or_assign(std::string(cid), Waiting{folder, bytes, seq});
  t.order.emplace_back(std::string(cid), seq);
  const auto stale = [&](const std::pair<std::string, std::uint64_t>& place) {
    auto it = t.by_cid.find(place.first);
    return it == t.by_cid.end() || it->second.seq != place.second;
  };
  while (t.by_cid.size() > kRoomWaitEntries && !t.order.empty()) {
    // A stale place must not evict: its id may have been renewed since and be among the youngest.
    if (!stale(t.order.front())) t.by_cid.erase(t.order.front().first);
    t.order.pop_front();
  }
  // Renewing one id over and over grows the queue but not the map, so the loop above would not
  // trim it.
  if (t.order.size() > 2 * kRoomWaitEntries) std::erase_if(t.order, stale);
}

std::optional<std::filesystem::path> waiting_for_room(std::string_view cid) {
  Table& t = table();
  Waiting entry;
  FreeSpaceFn free_space;
  {
    std::lock_guard guard(t.lock);
    auto it = t.by_cid.find(std::string(cid));
    if (it == t.by_cid.end()) return std::nullopt;
    entry = it->second;
    free_space = t.free_space;
  }
  // The disk is asked outside the lock: it may be slow, or away.
  const std::optional<std::uint64_t> free = free_space ? free_space(entry.folder) : statvfs_free(entry.folder);
  // Exactly enough counts as room, and so does a free space that cannot be read.
  if (free && *free < entry.bytes) return entry.folder;
  std::lock_guard guard(t.lock);
  t.by_cid.erase(std::string(cid));
  return std::nullopt;
}

void set_room_free_space(FreeSpaceFn fn) {
  Table& t = table();
  std::lock_guard guard(t.lock);
  // An empty function brings statvfs_free back.
  t.free_space = std::move(fn);
}

}  // namespace quorbelle::desktop::state
