#pragma once
// A bounded set of event ids: remembers the newest `capacity` ids, forgetting
// the oldest first, so that an event seen again is recognised without memory
// growing with the stream.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace quorbelle::nostr {

class RecentIds {
 public:
  explicit RecentIds(std::size_t capacity) : capacity_(capacity) {}

  // True when `id` is new (and remembers it).
  bool insert(const std::string& id) {
    if (!set_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > capacity_) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

}  // namespace quorbelle::nostr
