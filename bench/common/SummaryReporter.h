#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qh::bench {

// Prints the usual table and keeps each benchmark's time per iteration in milliseconds for the
// summary lines a program prints after it.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                milliseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    // Prints "<label>: <ratio>" of the two benchmarks' times, when both ran.
    void printRatio(const char* label, const std::string& numerator, const std::string& denominator) const {
        const auto top = milliseconds.find(numerator);
        const auto bottom = milliseconds.find(denominator);
        if (top != milliseconds.end() && bottom != milliseconds.end())
            std::printf("%s: %.2f\n", label, top->second / bottom->second);
    }

    std::map<std::string, double> milliseconds;
};

}  // namespace qh::bench
