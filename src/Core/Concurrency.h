#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "Core/Date.h"
#include "Core/Error.h"

namespace qh {

// A multi-producer queue read by one consumer. Copies share one queue. Unbounded unless made
// folding: then a value that takes the slot of a queued one replaces it (the newer goes to the
// back), and past `capacity` values the oldest is dropped, so the newest value always stays.
// Each value is numbered as it is yielded, from 1, so a reader can tell whether it was sent before
// some moment: a value that replaces a queued one takes a number of its own.
template <class T>
class AsyncStream {
public:
    // Whether `incoming` makes `queued` stale.
    using SameSlot = std::function<bool(const T& queued, const T& incoming)>;

    AsyncStream() : state_(std::make_shared<State>()) {}
    AsyncStream(SameSlot sameSlot, size_t capacity) : state_(std::make_shared<State>()) {
        state_->sameSlot = std::move(sameSlot);
        state_->capacity = capacity;
    }

    // Never blocks. Values yielded after finish() are dropped; returns whether it was queued.
    bool yield(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished) return false;
            auto& queue = state_->queue;
            if (state_->sameSlot) {
                for (auto it = queue.begin(); it != queue.end(); ++it) {
                    if (state_->sameSlot(it->value, value)) {
                        queue.erase(it);
                        break;
                    }
                }
            }
            queue.push_back(Entry{std::move(value), ++state_->yielded});
            if (state_->capacity > 0 && queue.size() > state_->capacity) queue.pop_front();
            state_->highWaterMark = std::max(state_->highWaterMark, queue.size());
        }
        state_->ready.notify_all();
        return true;
    }

    // Values queued now, and the most ever queued at once.
    size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }
    size_t highWaterMark() const {
        std::lock_guard lock(state_->mutex);
        return state_->highWaterMark;
    }
    // The number of the last value yielded so far; none yielded is 0.
    uint64_t lastNumber() const {
        std::lock_guard lock(state_->mutex);
        return state_->yielded;
    }

    // Ends the stream: the consumer drains what is queued, then gets none.
    void finish() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->finished = true;
        }
        state_->ready.notify_all();
    }

    // Blocks until a value arrives; none once the stream is finished and drained, or on cancel.
    std::optional<T> next(std::stop_token stop = {}) const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->finished; });
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front().value);
        state_->queue.pop_front();
        return value;
    }

    // Blocks until a value is queued, and leaves it there; false once the stream is finished and
    // drained, or on cancel.
    bool waitForValue(std::stop_token stop = {}) const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [&] { return !state_->queue.empty() || state_->finished; });
        return !state_->queue.empty();
    }

    // The next queued value without waiting; none when nothing is queued.
    std::optional<T> tryNext() const {
        uint64_t number = 0;
        return tryNext(number);
    }
    // The same, telling the value's number.
    std::optional<T> tryNext(uint64_t& number) const {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front().value);
        number = state_->queue.front().number;
        state_->queue.pop_front();
        return value;
    }

private:
    struct Entry {
        T value;
        uint64_t number;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<Entry> queue;
        uint64_t yielded = 0;
        bool finished = false;
        SameSlot sameSlot;
        size_t capacity = 0;  // 0: unbounded
        size_t highWaterMark = 0;
    };
    std::shared_ptr<State> state_;
};

// Long work ended at a safe point because a stop was asked for, as the application's quit asks;
// what it had written is undone.
class OperationStopped : public Error {
public:
    OperationStopped() : Error("operationStopped") {}
    std::string localizedDescription() const override { return "Stopped because the application is quitting."; }
};

// Throws OperationStopped once a stop has been asked for.
inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationStopped();
}

// Time as the engine sees it; tests inject their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() = 0;
    // Sleeps for the given seconds or until cancelled; false when cancelled. Non-finite or
    // negative durations sleep not at all, absurdly long ones are capped.
    virtual bool sleepFor(double seconds, std::stop_token stop) = 0;
};

class SystemClock : public Clock {
public:
    Date now() override { return Date::now(); }
    bool sleepFor(double seconds, std::stop_token stop) override;
};

// Bounds a duration in seconds so that it converts to a clock duration without overflow.
double clampedSeconds(double seconds, double maximum = 365.0 * 24 * 3600);

// A thread that can be cancelled and is stopped and joined when destroyed. A task that destroys
// or joins itself detaches instead of deadlocking.
class CancellableTask {
public:
    CancellableTask() = default;
    explicit CancellableTask(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}
    CancellableTask(CancellableTask&&) = default;
    CancellableTask& operator=(CancellableTask&& other) noexcept {
        if (this != &other) {
            stopAndJoin();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~CancellableTask() { stopAndJoin(); }

    void cancel() { thread_.request_stop(); }
    bool isCancelled() const { return thread_.get_stop_token().stop_requested(); }
    bool joinable() const { return thread_.joinable(); }
    bool isCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }
    // Waits for the task to end; from the task itself it detaches instead.
    void join() {
        if (!thread_.joinable()) return;
        if (isCurrentThread())
            thread_.detach();
        else
            thread_.join();
    }
    void stopAndJoin() {
        thread_.request_stop();
        join();
    }

private:
    std::jthread thread_;
};

}  // namespace qh
