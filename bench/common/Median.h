#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qh::bench {

// The middle value of a bench's timed runs, the mean of the two middle ones for an even count.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace qh::bench
