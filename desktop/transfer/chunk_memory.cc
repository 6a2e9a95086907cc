#include "desktop/transfer/chunk_memory.h"

#include <malloc.h>

namespace quorbelle::desktop::transfer {

void keep_chunk_buffers_in_the_heap() {
  // Setting either limit also stops the allocator from moving them by itself.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // One heap for every thread. A thread's own heap gives the free space at its
  // top back only from inside free() and only past the trim limit above, and
  // malloc_trim() does not reach it; so after a burst the memory the threads'
  // buffers had used stayed resident. The one heap's top and holes all go back
  // at the memory upkeep's release, once a burst is over.
  (void)::mallopt(M_ARENA_MAX, 1);
}

}  // namespace quorbelle::desktop::transfer
