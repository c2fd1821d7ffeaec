#include "Core/Concurrency.h"

#include <cmath>

namespace qh {

double clampedSeconds(double seconds, double maximum) {
    if (!std::isfinite(seconds) || seconds <= 0) return seconds == INFINITY ? maximum : 0;
    return seconds > maximum ? maximum : seconds;
}

bool SystemClock::sleepFor(double seconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    const auto duration = std::chrono::duration<double>(clampedSeconds(seconds));
    cv.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::nanoseconds>(duration), [] { return false; });
    return !stop.stop_requested();
}

}  // namespace qh
