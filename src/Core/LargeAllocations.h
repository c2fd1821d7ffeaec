#pragma once

#include <cstddef>

namespace qh {

// Blocks at least this large get a mapping of their own, which goes back to the system when
// the block is freed.
inline constexpr size_t largeAllocationBytes = 4u << 20;

// glibc raises the size from which a block is mapped on its own each time a mapped block is
// freed (up to 32 MiB), and its trim threshold with it: after one message of megabytes the next
// one's blocks stay in a worker's arena, whose free top malloc_trim never hands back, and the
// process keeps tens of megabytes after the message has gone. The application fixes the size at
// `largeAllocationBytes` from the first line of main.
void keepLargeAllocationsReturnable();

}  // namespace qh
