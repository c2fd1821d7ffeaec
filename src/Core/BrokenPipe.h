#pragma once

#include <csignal>

namespace qh {

// Writes to a socket or pipe whose peer has gone raise SIGPIPE, which ends a process that has
// not ignored it. The application ignores it for good from the first line of main; code that
// writes to peers (the IMAP client, test helpers) also keeps it from ending the process while
// running inside a host that did not.
void ignoreBrokenPipeSignals();

// Blocks SIGPIPE on the calling thread for the life of the object. A SIGPIPE raised by this
// thread's writes meanwhile stays pending on the thread and is taken off before the old mask
// returns, so it is never delivered; the write itself fails with EPIPE as usual. One that was
// already pending when the guard was made is left alone.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

private:
    sigset_t previous_;
    bool wasPending_ = false;
    bool wasBlocked_ = false;
};

}  // namespace qh
