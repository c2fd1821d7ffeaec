#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Concurrency.h"
#include "Engine/Journal.h"
#include "Features/Backend/ScannerEvent.h"

namespace qh::test {

// Collects events from any thread; optionally writes "event <kind>" lines into a journal.
class EventRecorder {
public:
    explicit EventRecorder(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

    void record(const ScannerEvent& event) {
        if (journal_) journal_->add("event " + std::string(toString(event.kind)));
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        cv_.notify_all();
    }
    std::function<void(const ScannerEvent&)> sink() {
        return [this](const ScannerEvent& event) { record(event); };
    }
    std::vector<ScannerEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& event : events_) out.emplace_back(toString(event.kind));
        return out;
    }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }

private:
    std::shared_ptr<Journal> journal_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<ScannerEvent> events_;
};

// Reads a backend's event stream into a recorder on its own thread until destroyed or the
// stream ends.
class StreamPump {
public:
    StreamPump(AsyncStream<ScannerEvent> stream, EventRecorder& recorder)
        : thread_([stream, &recorder, this](std::stop_token stop) {
              while (auto event = stream.next(stop)) recorder.record(*event);
              std::lock_guard lock(mutex_);
              ended_ = true;
              cv_.notify_all();
          }) {}
    // Whether the stream ended (rather than the pump being stopped).
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return ended_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::jthread thread_;
};

}  // namespace qh::test
