#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qh {

// Blocks at least this large get a mapping of their own, which goes back to the system when the
// block is freed: a long message's text. A page of 20,000 rows takes blocks of a few megabytes,
// which stay below it.
inline constexpr size_t largeAllocationBytes = 8u << 20;

// Free memory at the top of a heap that the allocator keeps for the next blocks instead of handing
// it back at once.
inline constexpr size_t keptFreeHeapBytes = 32u << 20;

// glibc raises the size from which a block is mapped on its own each time a mapped block is
// freed (up to 32 MiB), and its trim threshold with it: after one message of megabytes the next
// one's blocks stay in a worker's arena, whose free top malloc_trim never hands back, and the
// process keeps tens of megabytes after the message has gone. So both are fixed. Fixing the size
// switches glibc's raising off and leaves the trim threshold at its 128 KiB default: every free
// of a page's blocks would hand the heap's top back, and a size as low as a page's blocks would
// map each of them anew, to be faulted in again by every page.
void keepLargeAllocationsReturnable();

// A copy of `bytes`. A copy of many megabytes asks the kernel for huge pages: filled 4 KiB at a
// time, each page is a fault of its own, and those faults cost more than the copying.
std::string copiedLarge(std::string_view bytes);
// An empty string with room for `capacity` bytes, asking for huge pages in the same way.
std::string reservedLarge(size_t capacity);

}  // namespace qh
