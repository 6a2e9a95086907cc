#include "core/io/block_cache.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorbelle::io {

namespace {
struct Registry {
  std::mutex lock;
  std::vector<void (*)()> releases;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

void detail::register_block_cache(void (*release)()) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.releases.push_back(release);
}

void release_cached_memory() {
  std::vector<void (*)()> releases;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    releases = r.releases;
  }
  for (auto release : releases) release();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorbelle::io
