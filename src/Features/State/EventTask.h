#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
    bool hasEnded() const { return ending_->hasEnded(); }
    bool waitForEnd(std::chrono::milliseconds timeout) const { return ending_->waitFor(timeout); }

private:
    // Shared with the thread, so a thread left running past the bound touches nothing freed.
    class Ending {
    public:
        void markEnded();
        bool hasEnded() const;
        bool waitFor(std::chrono::milliseconds timeout) const;

    private:
        mutable std::mutex mutex_;
        mutable std::condition_variable changed_;
        bool ended_ = false;
    };

    std::shared_ptr<Ending> ending_ = std::make_shared<Ending>();
    std::jthread thread_;
};

}  // namespace qh
