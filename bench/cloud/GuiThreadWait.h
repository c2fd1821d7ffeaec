#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <chrono>
#include <functional>

namespace qh::bench {

// Runs the GUI thread's loop until the condition holds or the time is up; false then.
inline bool runUntil(const std::function<bool()>& condition, std::chrono::duration<double> limit) {
    using SteadyClock = std::chrono::steady_clock;
    const auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
    while (!condition()) {
        if (SteadyClock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

template <class T>
bool finished(const QFuture<T>& future) {
    return runUntil([&] { return future.isFinished(); }, std::chrono::seconds(30));
}

}  // namespace qh::bench
