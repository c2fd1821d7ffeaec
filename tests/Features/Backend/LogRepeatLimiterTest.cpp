#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Engine/ManualClock.h"
#include "Features/Backend/LogRepeatLimiter.h"

namespace qh {
namespace {

using test::ManualClock;

// One line offered to the limiter, after the clock moved on by `advance` seconds, and what the
// limiter should answer.
struct Offer {
    double advance;
    std::string kind;
    bool written;
    // The count written first, as "kind lines seconds", or empty for none.
    std::string count = {};
};

std::string countText(const std::optional<LogRepeatLimiter::HeldBack>& held) {
    if (!held) return {};
    return held->kind + " " + std::to_string(held->lines) + " " +
           std::to_string(static_cast<int>(held->seconds));
}

struct LimiterCase {
    std::string name;
    LogRepeatLimiter::Options options;
    std::vector<Offer> offers;
};

void PrintTo(const LimiterCase& c, std::ostream* os) {
    *os << c.name;
}

class LogRepeatLimiting : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LogRepeatLimiting, WritesTheFirstLinesOfAKindThenItsCountOncePerInterval) {
    auto clock = std::make_shared<ManualClock>();
    LogRepeatLimiter limiter(clock, GetParam().options);
    size_t step = 0;
    for (const auto& offer : GetParam().offers) {
        clock->advance(offer.advance);
        const auto verdict = limiter.admit(offer.kind);
        EXPECT_EQ(verdict.write, offer.written) << "offer " << step << " of " << offer.kind;
        EXPECT_EQ(countText(verdict.heldBack), offer.count) << "offer " << step << " of " << offer.kind;
        ++step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Log, LogRepeatLimiting,
    ::testing::ValuesIn(std::vector<LimiterCase>{
        {"EachKindHasItsOwnLines",
         {.linesPerInterval = 2, .intervalSeconds = 60},
         {{0, "a", true}, {0, "a", true}, {0, "b", true}, {0, "a", false}, {0, "b", true}, {0, "b", false}}},
        {"TheCountComesOnceTheIntervalIsOver",
         {.linesPerInterval = 1, .intervalSeconds = 60},
         {{0, "a", true},
          {1, "a", false},
          {58, "a", false},
          {0.5, "a", false},
          {0.5, "a", true, "a 3 60"},
          {1, "a", false},
          {60, "a", true, "a 1 61"}}},
        {"AQuietKindHasNothingToCount",
         {.linesPerInterval = 1, .intervalSeconds = 60},
         {{0, "a", true}, {600, "a", true}, {600, "a", true}}},
        {"InventedKindsShareOneOnceTheTableIsFull",
         {.linesPerInterval = 1, .intervalSeconds = 60, .maximumKinds = 2},
         {{0, "a", true},
          {0, "b", true},
          {0, "c", true},
          {0, "d", false},
          {0, "a", false},
          {60, "e", true, "(other) 1 60"}}},
        {"AKindWhoseIntervalIsOverMakesRoom",
         {.linesPerInterval = 1, .intervalSeconds = 60, .maximumKinds = 2},
         {{0, "a", true}, {0, "b", true}, {0, "b", false}, {60, "c", true}, {0, "c", false}, {0, "d", true}}},
        {"AClockSetBackStartsANewInterval",
         {.linesPerInterval = 1, .intervalSeconds = 60},
         {{0, "a", true}, {0, "a", false}, {-3600, "a", true, "a 1 0"}}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(LogRepeatLimiter, TakingTheCountsStartsThemAfreshWithoutFreeingMoreLines) {
    auto clock = std::make_shared<ManualClock>();
    LogRepeatLimiter limiter(clock, {.linesPerInterval = 1, .intervalSeconds = 60});
    for (const char* kind : {"a", "a", "a", "b", "c", "c"}) limiter.admit(kind);
    clock->advance(10);
    const auto held = limiter.takeHeldBack();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(countText(held[0]), "a 2 10");
    EXPECT_EQ(countText(held[1]), "c 1 10");
    EXPECT_TRUE(limiter.takeHeldBack().empty());
    clock->advance(10);
    EXPECT_FALSE(limiter.admit("a").write);
    clock->advance(40);
    EXPECT_EQ(countText(limiter.admit("a").heldBack), "a 1 50");
}

// A flood that stops, then a line of another kind once the flood's interval is over: the count is
// given then, once, not only at the flood's own next line.
TEST(LogRepeatLimiter, AFloodThatStopsIsCountedAtTheNextLineOfAnyKindAfterItsInterval) {
    auto clock = std::make_shared<ManualClock>();
    LogRepeatLimiter limiter(clock, {.linesPerInterval = 3, .intervalSeconds = 60});
    for (int i = 0; i < 1000; ++i) limiter.admit("flood");
    clock->advance(59);
    EXPECT_TRUE(limiter.admit("other").othersHeldBack.empty());
    clock->advance(1);
    const auto verdict = limiter.admit("other");
    ASSERT_EQ(verdict.othersHeldBack.size(), 1u);
    EXPECT_EQ(countText(verdict.othersHeldBack[0]), "flood 997 60");
    EXPECT_TRUE(limiter.admit("other").othersHeldBack.empty());
    EXPECT_EQ(countText(limiter.admit("flood").heldBack), "");
}

// What a stream that ends every 1.25 s takes at each end: a count only once its interval is over.
TEST(LogRepeatLimiter, TheDueCountsComeOnceAnIntervalHoweverOftenTheyAreAskedFor) {
    auto clock = std::make_shared<ManualClock>();
    LogRepeatLimiter limiter(clock, {.linesPerInterval = 3, .intervalSeconds = 60});
    std::vector<std::string> counts;
    for (int end = 1; end <= 100; ++end) {
        for (int i = 0; i < 10; ++i) limiter.admit("x");
        clock->advance(1.25);
        for (const auto& held : limiter.takeDue()) counts.push_back(countText(held));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"x 477 60", "x 477 60"}));
    const auto rest = limiter.takeHeldBack();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(countText(rest[0]), "x 37 5");
}

}  // namespace
}  // namespace qh
