#include "Core/LargeAllocations.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qh {

void keepLargeAllocationsReturnable() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(largeAllocationBytes));
#endif
}

}  // namespace qh
