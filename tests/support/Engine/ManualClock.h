#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "Core/Concurrency.h"

namespace qh::test {

// A clock that moves only when the test says so. Sleepers wake when the clock passes their
// deadline or when they are cancelled.
class ManualClock : public Clock {
public:
    explicit ManualClock(Date start = Date{750000000.0}) : now_(start) {}

    // Each read returns the time, then moves it on by `tick` seconds (0 by default).
    Date now() override;
    bool sleepFor(double seconds, std::stop_token stop) override;

    void setTick(double seconds);
    void advance(double seconds);
    // Waits until `count` sleeps have begun in all; false on timeout.
    bool waitForSleeps(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The durations asked for, in order.
    std::vector<double> sleeps() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    Date now_;
    double tick_ = 0;
    std::vector<double> sleeps_;
};

}  // namespace qh::test
