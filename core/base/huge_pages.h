#pragma once
// A buffer of hundreds of MiB filled page by page costs a fault per 4 KiB page,
// which on a busy machine takes longer than reading the file that fills it; in
// 2 MiB pages the faults are few.
#include <cstddef>

namespace quorbelle {

// Asks for 2 MiB pages over the whole 2 MiB blocks of a buffer about to be
// filled (a vector just reserved). Only a hint: the kernel may ignore it, and
// buffers under 8 MiB are left alone.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace quorbelle
