// QuitSignals in a process of its own, since it changes how the whole process takes signals. The
// argument names the check; the exit status is 0 when it holds, else a number that says which part
// failed.
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "App/Shell/QuitSignals.h"

namespace {

void earlierHandler(int) {}
void earlierInfoHandler(int, siginfo_t*, void*) {}

bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    if (a.sa_flags != b.sa_flags) return false;
    if ((a.sa_flags & SA_SIGINFO) ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) return false;
    for (int number = 1; number < NSIG; ++number)
        if (sigismember(&a.sa_mask, number) != sigismember(&b.sa_mask, number)) return false;
    return true;
}

// Handlers of every kind were in place before; they are all back once QuitSignals is gone.
int restoresTheEarlierHandlers() {
    struct sigaction earlier[3] {};
    earlier[0].sa_handler = earlierHandler;
    earlier[0].sa_flags = SA_RESTART;
    sigaddset(&earlier[0].sa_mask, SIGUSR1);
    earlier[1].sa_handler = SIG_IGN;
    earlier[2].sa_sigaction = earlierInfoHandler;
    earlier[2].sa_flags = SA_SIGINFO;
    const auto& numbers = qh::QuitSignals::handledSignals();
    if (numbers.size() != 3) return 10;
    // As the system reports them back, with the flags it adds itself.
    struct sigaction reported[3] {};
    for (size_t i = 0; i < 3; ++i)
        if (sigaction(numbers[i], &earlier[i], nullptr) != 0 || sigaction(numbers[i], nullptr, &reported[i]) != 0)
            return 11;
    {
        qh::QuitSignals quit;
        if (!quit.isActive()) return 12;
        for (size_t i = 0; i < 3; ++i) {
            struct sigaction now {};
            sigaction(numbers[i], nullptr, &now);
            if (sameAction(now, reported[i])) return 13;  // not installed at all
        }
    }
    for (size_t i = 0; i < 3; ++i) {
        struct sigaction now {};
        sigaction(numbers[i], nullptr, &now);
        if (!sameAction(now, reported[i])) return 20 + static_cast<int>(i);
    }
    return 0;
}

// Signals come faster than the event loop reads them until the pipe is full. The handler runs
// between any two instructions of the interrupted code, which may be about to read errno.
int aFullPipeLeavesErrnoAndTheRequest() {
    qh::QuitSignals quit;
    if (!quit.isActive()) return 10;
    int requested = 0;
    QObject::connect(&quit, &qh::QuitSignals::quitRequested, [&](int number) { requested = number; });
    // Well past any pipe's capacity.
    for (int i = 0; i < 1 << 17; ++i) raise(SIGTERM);
    errno = E2BIG;  // a value the handler never sets itself
    raise(SIGTERM);
    if (errno != E2BIG) return 11;
    QCoreApplication::processEvents();
    if (requested != SIGTERM) return 12;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string check = argc > 1 ? argv[1] : "";
    if (check == "restore") return restoresTheEarlierHandlers();
    if (check == "full-pipe") return aFullPipeLeavesErrnoAndTheRequest();
    return 2;
}
