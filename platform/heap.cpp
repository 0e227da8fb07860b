#include "platform/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kl {

void releaseFreeHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
    // The library's own starting value; setting it at all is what stops the raising.
    constexpr int kLargeBlock = 128 * 1024;
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace kl
