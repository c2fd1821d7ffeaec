#include "Engine/ManualClock.h"

namespace qh::test {

Date ManualClock::now() {
    std::lock_guard lock(mutex_);
    const Date value = now_;
    now_ = now_ + tick_;
    return value;
}

bool ManualClock::sleepFor(double seconds, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const Date deadline = now_ + seconds;
    sleeps_.push_back(seconds);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    return !stop.stop_requested();
}

void ManualClock::setTick(double seconds) {
    std::lock_guard lock(mutex_);
    tick_ = seconds;
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ = now_ + seconds;
    }
    changed_.notify_all();
}

bool ManualClock::waitForSleeps(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleeps_.size() >= count; });
}

std::vector<double> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace qh::test
