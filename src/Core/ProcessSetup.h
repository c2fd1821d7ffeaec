#pragma once

namespace qh {

// What the application does before anything else, from the first line of main: a write to a peer
// that has gone fails with EPIPE instead of ending the process, and the allocator hands a long
// message's memory back once it has gone. The benchmarks start the same way, so that they measure
// the process as it ships.
void setUpProcess();

}  // namespace qh
