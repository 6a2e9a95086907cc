#pragma once
// A per-thread cache of uninitialised byte blocks of one size, for buffers that
// come and go with the traffic (frames read and sealed, payloads waiting to be
// read). Taking a block from the cache costs no allocation, and blocks given back
// while traffic flows are not returned to the C library, which would trim them
// from the heap and fault them in again on the next burst. At most `Spare`
// blocks wait per thread; a connection holds none while it is idle.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorbelle::io {

template <std::size_t Size, std::size_t Spare>
class BlockCache {
 public:
  static constexpr std::size_t kSize = Size;

  static std::unique_ptr<std::uint8_t[]> take() {
    auto& spare = blocks();
    if (spare.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(Size);
    auto block = std::move(spare.back());
    spare.pop_back();
    return block;
  }

  // Gives `block` (one taken from this cache, or null) back; it is left null.
  static void give(std::unique_ptr<std::uint8_t[]>& block) {
    if (!block) return;
    auto& spare = blocks();
    if (spare.size() < Spare) {
      spare.push_back(std::move(block));
    } else {
      block.reset();
    }
  }

 private:
  static std::vector<std::unique_ptr<std::uint8_t[]>>& blocks() {
    thread_local std::vector<std::unique_ptr<std::uint8_t[]>> spare;
    return spare;
  }
};

}  // namespace quorbelle::io
