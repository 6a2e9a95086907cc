#include "desktop/transfer/chunk_memory.h"

#include <malloc.h>

namespace quorbelle::desktop::transfer {

void keep_chunk_buffers_in_the_heap() {
  // Setting either limit also stops the allocator from moving them by itself.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace quorbelle::desktop::transfer
