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

}  // namespace kl
