#pragma once
// How the process's allocator treats the 2 MiB buffers that chunks travel in.
//
// A download allocates several of them for every chunk (the answer read from
// the connection, the file read of the peer that serves it) and frees them a
// moment later. With the allocator's own limits each freed buffer went back to
// the system (its mapping dropped, or the heap's top trimmed), so the next one
// started on fresh pages: zeroing and faulting those in took about as much CPU
// as the rest of the transfer. Call once at the start of the process, before
// its threads start.
namespace quorbelle::desktop::transfer {

// Buffers of up to 32 MiB come from the heap, and up to 128 MiB of freed heap
// top stays with the process instead of going back at every free; every thread
// shares that one heap, so that a release after a burst (malloc_trim) reaches
// all of its free memory.
void keep_chunk_buffers_in_the_heap();

}  // namespace quorbelle::desktop::transfer
