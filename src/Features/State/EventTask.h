#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Core/Concurrency.h"
#include "Features/Backend/ScannerEvent.h"

namespace qh {

class AppEnvironment;

// Reads the backend's events on a thread of its own and has the environment handle them on the
// GUI thread in stream order, the events that queued meanwhile together. Events that make the
// environment refresh its account list are handed over no sooner than `reloadSpacing` seconds (on
// `clock`) after the last such hand-over. It holds the environment weakly: events that find the
// environment gone are dropped and end the loop. The loop also ends with the stream and on
// cancellation. Destroying the task cancels it and waits a bounded time.
class EventTask {
public:
    static constexpr std::chrono::milliseconds stopBound{2000};

    // Create on the GUI thread.
    EventTask(AsyncStream<ScannerEvent> events, AppEnvironment* environment, std::shared_ptr<Clock> clock,
              double reloadSpacing);
    ~EventTask();
    EventTask(const EventTask&) = delete;
    EventTask& operator=(const EventTask&) = delete;

    void cancel() { thread_.request_stop(); }
    bool hasEnded() const { return shared_->hasEnded(); }
    bool waitForEnd(std::chrono::milliseconds timeout) const { return shared_->waitForEnd(timeout); }

    // Waits, off the GUI thread, until no event waits in the stream or is being handed over (so
    // those queued before the call have been handled on the GUI thread), the task has ended, or
    // `bound` has passed. Callable after the task is gone.
    using HandledWait = std::function<void(std::chrono::milliseconds bound)>;
    HandledWait waitForQueuedEvents() const;

    // Events taken together, each with its number in the stream.
    struct Batch {
        std::vector<ScannerEvent> events;
        std::vector<uint64_t> numbers;
    };

private:
    // Shared with the thread and with waiters, so a thread left running past the bound, or a
    // waiter that outlives the task, touches nothing freed.
    class Shared {
    public:
        void markEnded();
        bool hasEnded() const;
        bool waitForEnd(std::chrono::milliseconds timeout) const;
        // The thread takes what is queued and hands it over as one; a waiter sees both or neither.
        Batch take(const AsyncStream<ScannerEvent>& events);
        void markHandedOver();
        void waitUntilHandled(const AsyncStream<ScannerEvent>& events, std::chrono::milliseconds bound) const;

    private:
        mutable std::mutex mutex_;
        mutable std::condition_variable changed_;
        bool ended_ = false;
        bool handingOver_ = false;
    };

    const AsyncStream<ScannerEvent> events_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::jthread thread_;
};

}  // namespace qh
