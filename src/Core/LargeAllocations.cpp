#include "Core/LargeAllocations.h"

#include <sys/mman.h>

#include <cstdint>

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

std::string reservedLarge(size_t capacity) {
    std::string copy;
    copy.reserve(capacity);
    if (capacity >= largeAllocationBytes) {
        // The block is a fresh mapping, not yet touched past its first page: advised now, it is
        // faulted in 2 MiB at a time where the kernel grants huge pages on request.
        constexpr uintptr_t hugePage = 2u << 20;
        const auto begin = reinterpret_cast<uintptr_t>(copy.data());
        const uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
        const uintptr_t last = (begin + capacity) & ~(hugePage - 1);
        if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
    }
    return copy;
}

std::string copiedLarge(std::string_view bytes) {
    std::string copy = reservedLarge(bytes.size());
    copy.append(bytes);
    return copy;
}

}  // namespace qh
