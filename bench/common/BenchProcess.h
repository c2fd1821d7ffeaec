#pragma once

#include <QApplication>
#include <utility>
#include <vector>

#include "Core/ProcessSetup.h"
#include "common/Median.h"
#include "common/PageBench.h"

namespace qh::bench {

// A bench's process, set up as the application's main sets it up, with its QApplication
// (offscreen unless a platform is named).
class BenchProcess {
  public:
    BenchProcess(int argc, char** argv)
        : arguments_((setUpProcess(), offscreenArguments({argv, argv + argc}))),
          argc_(static_cast<int>(arguments_.size())),
          application_(argc_, arguments_.data()) {}

  private:
    std::vector<char*> arguments_;
    int argc_;  // QApplication keeps a reference to it
    QApplication application_;
};

// The median seconds of `runsPerSide` timed runs of each side, the side that goes first taking
// turns so that neither always runs on a warmer process. `run(true)` times the first side once.
template <typename Run>
std::pair<double, double> alternatedMedians(int runsPerSide, Run run) {
    std::vector<double> first, second;
    for (int time = 0; time < runsPerSide; ++time) {
        const bool firstGoesFirst = time % 2 == 0;
        for (const bool isFirst : {firstGoesFirst, !firstGoesFirst}) (isFirst ? first : second).push_back(run(isFirst));
    }
    return {median(first), median(second)};
}

}  // namespace qh::bench
