#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/Concurrency.h"
#include "Core/Date.h"

namespace qh {

struct LogRepeatLimiterOptions {
    size_t linesPerInterval = 3;
    double intervalSeconds = 60;
    size_t maximumKinds = 32;
};

// Keeps a line that a server can make us repeat at will from flooding standard error and pushing
// everything else out of the log. Within each interval the first few lines of a kind are written;
// the rest are only counted, and the count is given once that interval is over. Kinds are what the
// caller says they are (a line's name and an event type, say); past `maximumKinds` of them the
// newcomers share one, so inventing kinds buys no more lines.
class LogRepeatLimiter {
  public:
    using Options = LogRepeatLimiterOptions;

    // Lines of one kind held back: how many, and over how long.
    struct HeldBack {
        std::string kind;
        size_t lines = 0;
        double seconds = 0;
    };

    struct Verdict {
        // Write the line now.
        bool write = false;
        // Lines of this kind held back in the interval just over; write their count first.
        std::optional<HeldBack> heldBack;
        // Lines of other kinds held back in intervals now over: a flood that stopped is counted at
        // the next line of any kind, not only at its own next one.
        std::vector<HeldBack> othersHeldBack;
    };

    explicit LogRepeatLimiter(std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                              Options options = {});

    // What to do with a line of `kind` now.
    Verdict admit(std::string_view kind);
    // The counts of the kinds whose interval is over, oldest kind first. For the end of a stream:
    // one that ends again and again still gives a kind's count once an interval.
    std::vector<HeldBack> takeDue();
    // Every count not yet given, oldest kind first; they start afresh. For the end of the program,
    // so a flood that stops is still counted.
    std::vector<HeldBack> takeHeldBack();

    // The name of the kind that newcomers share once the table is full.
    static constexpr std::string_view otherKinds = "(other)";

  private:
    struct Kind {
        std::string name;
        Date windowStart;
        // Since when the lines held back have been counted: the window's start, or the last count.
        Date countedSince;
        size_t written = 0;
        size_t heldBack = 0;
    };
    Kind& kindFor(std::string_view name, Date now);
    bool intervalOver(const Kind& kind, Date now) const;
    // The count of `kind` up to now; it starts afresh.
    static HeldBack take(Kind& kind, Date now);

    const std::shared_ptr<Clock> clock_;
    const Options options_;
    std::mutex mutex_;
    std::vector<Kind> kinds_;
};

// The line that gives a count: "<head>: <lines> more not logged in <seconds>s".
std::string heldBackLine(std::string_view head, const LogRepeatLimiter::HeldBack& held);

}  // namespace qh
