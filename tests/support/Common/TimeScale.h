#pragma once

#include <chrono>

namespace qh::test {

// Sanitizer builds run several times slower, and CTest's timeouts are scaled for them; a limit or
// a pause that a test sets on itself is scaled by the same factor, or a loaded machine fails it.
inline constexpr int timeScale = QH_TEST_TIME_SCALE;

template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> duration) {
    return duration * timeScale;
}

// A limit given in seconds, as requests take their timeouts.
constexpr double scaledSeconds(double seconds) {
    return seconds * timeScale;
}

}  // namespace qh::test
