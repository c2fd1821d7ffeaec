#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Core/ProcessSetup.h"

// Each case runs in a process of its own: the set-up changes the whole process, and this one must
// keep the defaults the product has to cope with.
namespace qh {
namespace {

constexpr size_t pageBytes = 4096;

long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

size_t residentBytes() {
    size_t pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

char* touchedBlock(size_t bytes) {
    auto* volatile block = static_cast<char*>(std::malloc(bytes));
    for (size_t at = 0; at < bytes; at += pageBytes) block[at] = 1;
    return block;
}

void useDeathTestsThatStartAfresh() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

struct FreedBlock {
    const char* name;
    size_t bytes;
    bool handedBack;  // to the system; else kept for the next block
};

// In a process set up as the application is: ends with 0 when the freed block went where it should.
[[noreturn]] void freeBlockAfterSetUp(const FreedBlock& c) {
    setUpProcess();
    // The first frees would raise glibc's own thresholds, if they still moved.
    for (int round = 0; round < 3; ++round) std::free(touchedBlock(c.bytes));
    const size_t pages = c.bytes / pageBytes;
    const long faultsBefore = pageFaults();
    char* block = touchedBlock(c.bytes);
    const long faulted = pageFaults() - faultsBefore;
    const size_t residentBefore = residentBytes();
    std::free(block);
    const size_t returned = residentBefore - std::min(residentBefore, residentBytes());
    std::fprintf(stderr, "%ld of %zu pages faulted in again; %zu of %zu bytes handed back\n", faulted, pages,
                 returned, c.bytes);
    const bool kept = faulted < static_cast<long>(pages / 4) && returned < c.bytes / 4;
    const bool handedBack = faulted > static_cast<long>(pages * 3 / 4) && returned > c.bytes * 3 / 4;
    std::exit(c.handedBack ? !handedBack : !kept);
}

// A block of the size a page of rows frees and takes again stays with the allocator for the next
// one, as glibc's own thresholds would have it; a block of a long message goes back to the system.
TEST(ProcessSetup, FreedBlocksAreKeptOrHandedBackBySize) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's, whose settings this checks";
#endif
    const FreedBlock cases[] = {
        {"a block of a page of rows", 1u << 20, false},
        {"a block of megabytes, as a page of 20,000 rows takes", 6u << 20, false},
        {"a block of a long message", 24u << 20, true},
    };
    useDeathTestsThatStartAfresh();
    for (const FreedBlock& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(freeBlockAfterSetUp(c), testing::ExitedWithCode(0), "");
    }
}

TEST(ProcessSetup, AWriteToAGonePeerFailsInsteadOfEndingTheProcess) {
    useDeathTestsThatStartAfresh();
    EXPECT_EXIT(
        {
            setUpProcess();
            int ends[2];
            if (pipe(ends) != 0) std::exit(2);
            close(ends[0]);
            const bool failed = write(ends[1], "x", 1) == -1 && errno == EPIPE;
            std::exit(failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qh
