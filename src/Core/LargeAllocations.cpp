#include "Core/LargeAllocations.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qh {

void keepLargeAllocationsReturnable() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeAllocationBytes));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptFreeHeapBytes));
#endif
}

}  // namespace qh
