/*
 * Rounds the buffer's start up and its end down to 2 MiB boundaries, so madvise gets only whole
 * blocks inside the buffer.
 */
#include "core/base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quorbelle {

void advise_huge_pages(void* data, std::size_t size) {
  constexpr std::size_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quorbelle
