#pragma once

#include <gtest/gtest.h>

#include "Common/TimeScale.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

#include "Core/Error.h"
#include "Features/State/Async.h"

namespace qh::test {

inline constexpr std::chrono::milliseconds awaitTimeout = scaled(std::chrono::milliseconds(10000));

// What `await` gives for an operation that was still running when its time was up.
class NeverFinished : public Error {
public:
    NeverFinished() : Error("neverFinished") {}
};

// Runs the GUI thread's event loop until the future has finished, and gives its outcome. A future
// still running after `awaitTimeout` fails the test and gives NeverFinished: reading its outcome
// would wait for it, and a stuck call would hang the test program.
template <class T>
Outcome<T> await(const QFuture<T>& future) {
    if (!future.isFinished()) {
        QEventLoop loop;
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(awaitTimeout, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        loop.exec();
    }
    if (!future.isFinished()) {
        ADD_FAILURE() << "the operation never finished";
        return Outcome<T>::failure(std::make_exception_ptr(NeverFinished()));
    }
    return outcomeOf(future);
}

// Awaits an operation that must succeed.
template <class T>
auto awaitSuccess(const QFuture<T>& future) {
    auto outcome = await(future);
    if (outcome.failed()) ADD_FAILURE() << "failed with " << describe(outcome.error());
    return outcome;
}

// The default text of the error an operation failed with, or "(no failure)".
template <class T>
std::string failureOf(const QFuture<T>& future) {
    auto outcome = await(future);
    return outcome.failed() ? describe(outcome.error()) : "(no failure)";
}

// Runs the event loop until the condition holds; false when it never did.
inline bool processEventsUntil(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(awaitTimeout);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop until exactly `count` engine calls are still running on workers. A call that
// has left its worker has also queued its answer for the GUI thread, so answers arrive in the
// order the calls finished.
inline bool waitForRunningCalls(int count) {
    return processEventsUntil([&] { return blockingCallsInFlight() == count; });
}

// How often the signal fired while the action ran.
template <class Object, class Signal>
qsizetype notificationsDuring(Object* object, Signal signal, const std::function<void()>& action) {
    QSignalSpy spy(object, signal);
    action();
    return spy.count();
}

}  // namespace qh::test
