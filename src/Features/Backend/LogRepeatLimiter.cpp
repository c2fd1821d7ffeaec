#include "Features/Backend/LogRepeatLimiter.h"

#include <fmt/format.h>

#include <algorithm>

namespace qh {

LogRepeatLimiter::LogRepeatLimiter(std::shared_ptr<Clock> clock, Options options)
    : clock_(std::move(clock)), options_(options) {}

LogRepeatLimiter::Kind& LogRepeatLimiter::kindFor(std::string_view name, Date now) {
    const auto found =
        std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.name == name; });
    if (found != kinds_.end()) return *found;
    if (kinds_.size() >= options_.maximumKinds) {
        // Room is made only by kinds whose interval is over with nothing left to count.
        std::erase_if(kinds_, [&](const Kind& k) {
            return k.heldBack == 0 && now - k.windowStart >= options_.intervalSeconds && k.name != otherKinds;
        });
    }
    if (kinds_.size() >= options_.maximumKinds && name != otherKinds) return kindFor(otherKinds, now);
    kinds_.push_back(Kind{std::string(name), now, now, 0, 0});
    return kinds_.back();
}

bool LogRepeatLimiter::intervalOver(const Kind& kind, Date now) const {
    const double elapsed = now - kind.windowStart;
    // A clock set back starts a new interval too, rather than holding lines back for its jump.
    return elapsed >= options_.intervalSeconds || elapsed < 0;
}

LogRepeatLimiter::HeldBack LogRepeatLimiter::take(Kind& kind, Date now) {
    HeldBack held{kind.name, kind.heldBack, std::max(now - kind.countedSince, 0.0)};
    kind.heldBack = 0;
    kind.countedSince = now;
    return held;
}

LogRepeatLimiter::Verdict LogRepeatLimiter::admit(std::string_view name) {
    const Date now = clock_->now();
    std::lock_guard lock(mutex_);
    Kind& kind = kindFor(name, now);
    Verdict verdict;
    for (Kind& other : kinds_)
        if (&other != &kind && other.heldBack > 0 && intervalOver(other, now))
            verdict.othersHeldBack.push_back(take(other, now));
    if (intervalOver(kind, now)) {
        if (kind.heldBack > 0) verdict.heldBack = take(kind, now);
        kind.windowStart = now;
        kind.countedSince = now;
        kind.written = 0;
        kind.heldBack = 0;
    }
    if (kind.written < options_.linesPerInterval) {
        ++kind.written;
        verdict.write = true;
    } else {
        ++kind.heldBack;
    }
    return verdict;
}

std::vector<LogRepeatLimiter::HeldBack> LogRepeatLimiter::takeDue() {
    const Date now = clock_->now();
    std::lock_guard lock(mutex_);
    std::vector<HeldBack> out;
    for (Kind& kind : kinds_)
        if (kind.heldBack > 0 && intervalOver(kind, now)) out.push_back(take(kind, now));
    return out;
}

std::vector<LogRepeatLimiter::HeldBack> LogRepeatLimiter::takeHeldBack() {
    const Date now = clock_->now();
    std::lock_guard lock(mutex_);
    std::vector<HeldBack> out;
    for (Kind& kind : kinds_)
        if (kind.heldBack > 0) out.push_back(take(kind, now));
    return out;
}

std::string heldBackLine(std::string_view head, const LogRepeatLimiter::HeldBack& held) {
    return fmt::format("{}: {} more not logged in {:.0f}s", head, held.lines, held.seconds);
}

}  // namespace qh
