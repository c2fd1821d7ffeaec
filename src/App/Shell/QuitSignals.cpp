/*
 * Installs handlers for the quit signals that only write the signal's number into a non-blocking
 * pipe; a socket notifier on the read end drains it on the GUI thread and emits quitRequested with
 * the last number read. The pipe is process-wide, so only the first live instance becomes active.
 */
#include "App/Shell/QuitSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "Features/State/Async.h"

namespace qh {
namespace {

// The pipe's ends; the write end is all the handler touches.
int pipeEnds[2] = {-1, -1};
// Handlers replaced at construction, indexed by signal number, restored by the destructor.
struct sigaction previous[NSIG];

void onSignal(int number) {
    // errno is restored so the interrupted code sees it unchanged.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a request: dropping this one loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

const std::vector<int>& QuitSignals::handledSignals() { return quitSignalNumbers(); }

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // A pipe already open means another instance is active; this one stays inactive.
    if (pipeEnds[0] >= 0 || ::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : handledSignals()) ::sigaction(number, &action, &previous[number]);
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readPending);
}

QuitSignals::~QuitSignals() {
    if (!notifier_) return;
    for (const int number : handledSignals()) ::sigaction(number, &previous[number], nullptr);
    delete notifier_;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // Resetting lets a later instance set up again.
    pipeEnds[0] = pipeEnds[1] = -1;
}

void QuitSignals::readPending() {
    unsigned char bytes[16];
    ssize_t count = 0;
    int last = 0;
    while ((count = ::read(pipeEnds[0], bytes, sizeof bytes)) > 0) last = bytes[count - 1];
    if (last != 0) Q_EMIT quitRequested(last);
}

}  // namespace qh
