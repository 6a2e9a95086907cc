#pragma once
// A process-wide cache of uninitialised byte blocks of one size, for buffers that
// come and go with the traffic (frames read and sealed, payloads waiting to be
// read). Taking a block from the cache costs no allocation, and blocks given back
// while traffic flows are not returned to the C library, which would trim them
// from the heap and fault them in again on the next burst. At most `Spare`
// blocks wait; a connection holds none while it is idle.
//
// Once a burst is over, release_cached_memory() gives the spare blocks of every
// cache back, and then the C library's free memory back to the system: after a
// burst the allocator keeps its free pages resident, in holes between blocks
// still in use that returning the top of the heap does not reach.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorbelle::io {

namespace detail {
// Adds a cache's release function to those release_cached_memory() calls.
void register_block_cache(void (*release)());
}  // namespace detail

// Frees every cache's spare blocks, then has the C library return its free
// pages to the system. Takes a few milliseconds with a large heap: call it off
// the network threads, once a burst is over.
void release_cached_memory();
// The same on a thread of its own, which touches nothing of the caller's, so
// that the caller (and its event loop) may be gone before it ends. A release
// still running makes this one do nothing; true when one was started.
bool release_cached_memory_in_background();

// Notes that large buffers came and went (a chunk stored or served, a file
// posted or served): whoever releases memory after a burst waits until these
// notes stop. A counter, cheap on any thread.
void note_memory_churn();
// The notes so far.
std::uint64_t memory_churn_count();

template <std::size_t Size, std::size_t Spare>
class BlockCache {
 public:
  static constexpr std::size_t kSize = Size;

  static std::unique_ptr<std::uint8_t[]> take() {
    auto& s = store();
    {
      std::lock_guard guard(s.lock);
      if (!s.blocks.empty()) {
        auto block = std::move(s.blocks.back());
        s.blocks.pop_back();
        return block;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(Size);
  }

  // Gives `block` (one taken from this cache, or null) back; it is left null.
  static void give(std::unique_ptr<std::uint8_t[]>& block) {
    if (!block) return;
    auto& s = store();
    {
      std::lock_guard guard(s.lock);
      if (s.blocks.size() < Spare) {
        s.blocks.push_back(std::move(block));
        return;
      }
    }
    block.reset();
  }

  // Spare blocks waiting now (for tests).
  static std::size_t spare() {
    auto& s = store();
    std::lock_guard guard(s.lock);
    return s.blocks.size();
  }

 private:
  struct Store {
    std::mutex lock;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  };

  // Never destroyed: blocks are given back by objects that may outlive statics.
  static Store& store() {
    static Store* s = [] {
      auto* made = new Store;
      detail::register_block_cache(&release);
      return made;
    }();
    return *s;
  }

  static void release() {
    std::vector<std::unique_ptr<std::uint8_t[]>> freed;
    auto& s = store();
    std::lock_guard guard(s.lock);
    freed.swap(s.blocks);
  }
};

}  // namespace quorbelle::io
