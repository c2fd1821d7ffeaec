#include "Core/BrokenPipe.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace qh {

void ignoreBrokenPipeSignals() { std::signal(SIGPIPE, SIG_IGN); }

BrokenPipeGuard::BrokenPipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
    wasBlocked_ = sigismember(&previous_, SIGPIPE) == 1;
}

BrokenPipeGuard::~BrokenPipeGuard() {
    const int savedErrno = errno;
    if (!wasPending_) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        // Takes the signal our writes raised (if any); EAGAIN means there was none.
        while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
        }
    }
    if (!wasBlocked_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = savedErrno;
}

}  // namespace qh
