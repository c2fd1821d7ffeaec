#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Features/Backend/AppLog.h"

namespace qh::test {

// Where the process's log stands when it is made: what a case logged afterwards is found by
// counting entries, not by their time, which a line of an earlier case can share.
class LogMark {
  public:
    LogMark() : count_(all().size()) {
        if (count_ > 0) first_ = all().front();
    }

    // The application's entries added since the mark, oldest first.
    std::vector<LogEntry> entriesSince() const {
        std::vector<LogEntry> now = all();
        // The buffer drops its oldest entries only once full; then the count says nothing.
        const bool dropped =
            now.size() < count_ ||
            (first_ && (now.front().message != first_->message || now.front().date != first_->date));
        EXPECT_FALSE(dropped) << "the log buffer dropped entries since the mark";
        if (dropped) return {};
        return {now.begin() + static_cast<std::ptrdiff_t>(count_), now.end()};
    }

    // The messages of one category added since the mark, oldest first.
    std::vector<std::string> linesSince(const std::string& category) const {
        std::vector<std::string> lines;
        for (const LogEntry& entry : entriesSince())
            if (entry.category == category) lines.push_back(entry.message);
        return lines;
    }

  private:
    static std::vector<LogEntry> all() { return processLogBuffer().entries(Date{-1e12}, AppLog::subsystem); }

    size_t count_;
    std::optional<LogEntry> first_;
};

}  // namespace qh::test
