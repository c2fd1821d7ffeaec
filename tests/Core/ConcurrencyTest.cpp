#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Concurrency.h"
#include "Core/SettingsStore.h"

namespace qh {
namespace {

TEST(AsyncStream, DeliversInOrderThenEndsAfterFinish) {
    AsyncStream<int> stream;
    EXPECT_TRUE(stream.yield(1));
    EXPECT_TRUE(stream.yield(2));
    stream.finish();
    EXPECT_FALSE(stream.yield(3));
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, ManyProducersLoseNothing) {
    AsyncStream<int> stream;
    constexpr int producers = 4, each = 1000;
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([=] {
            for (int i = 0; i < each; ++i) stream.yield(p * each + i);
        });
    std::vector<int> seen(producers * each, 0);
    for (int i = 0; i < producers * each; ++i) ++seen.at(static_cast<size_t>(*stream.next()));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), producers * each);
}

TEST(AsyncStream, CancelWakesAWaitingConsumer) {
    AsyncStream<int> stream;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return stream.next(stop.get_token()); });
    stop.request_stop();
    EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(AsyncStream, FinishWakesAWaitingConsumer) {
    AsyncStream<std::string> stream;
    auto waiting = std::async(std::launch::async, [&] { return stream.next(); });
    stream.finish();
    EXPECT_EQ(waiting.get(), std::nullopt);
}

// A folding stream: values in the same slot (same tens digit here) replace the queued one, the
// newer going to the back; past the capacity the oldest goes.
struct FoldCase {
    const char* name;
    std::vector<int> yielded;
    std::vector<int> drained;
    size_t highWaterMark;
};

TEST(AsyncStream, AFoldingStreamKeepsTheNewestPerSlotWithinItsCapacity) {
    const std::vector<FoldCase> cases{
        {"distinct slots pass in order", {1, 11, 21}, {1, 11, 21}, 3},
        {"the newer replaces and moves back", {1, 11, 2, 3}, {11, 3}, 2},
        {"a flood in one slot stays one", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {9}, 1},
        {"past the capacity the oldest goes", {1, 11, 21, 31, 41}, {21, 31, 41}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncStream<int> stream([](const int& queued, const int& incoming) { return queued / 10 == incoming / 10; },
                                3);
        for (int value : c.yielded) EXPECT_TRUE(stream.yield(value));
        std::vector<int> drained;
        while (auto value = stream.tryNext()) drained.push_back(*value);
        EXPECT_EQ(drained, c.drained);
        EXPECT_EQ(stream.highWaterMark(), c.highWaterMark);
    }
}

TEST(SystemClock, CancelEndsASleepAtOnce) {
    SystemClock clock;
    std::stop_source stop;
    auto sleeping = std::async(std::launch::async, [&] { return clock.sleepFor(3600, stop.get_token()); });
    stop.request_stop();
    EXPECT_FALSE(sleeping.get());
    EXPECT_TRUE(clock.sleepFor(0.001, std::stop_token{}));
}

TEST(SystemClock, OutOfRangeDurationsNeverOverflow) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        double out;
    };
    const double year = 365.0 * 24 * 3600;
    for (const auto& c : std::vector<Case>{{-5, 0}, {0, 0}, {std::nan(""), 0}, {-inf, 0}, {inf, year},
                                           {1e300, year}, {2.5, 2.5}})
        EXPECT_EQ(clampedSeconds(c.in), c.out) << c.in;
    SystemClock clock;
    EXPECT_TRUE(clock.sleepFor(std::nan(""), std::stop_token{}));
    EXPECT_TRUE(clock.sleepFor(-inf, std::stop_token{}));
}

TEST(CancellableTask, DestructionStopsAndJoins) {
    std::atomic<bool> ended = false;
    {
        CancellableTask task([&](std::stop_token stop) {
            SystemClock clock;
            clock.sleepFor(3600, stop);
            ended = true;
        });
    }
    EXPECT_TRUE(ended);
}

TEST(CancellableTask, ATaskThatEndsItselfDoesNotDeadlock) {
    auto holder = std::make_shared<std::unique_ptr<CancellableTask>>();
    std::promise<void> done;
    std::promise<void> started;
    *holder = std::make_unique<CancellableTask>([holder, &done, ready = started.get_future().share()](std::stop_token) {
        ready.wait();
        holder->reset();  // destroys its own task from inside it
        done.set_value();
    });
    started.set_value();
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SettingsStore, BoolValuesReadMissingAndOddTextAsFalse) {
    InMemorySettingsStore settings;
    EXPECT_FALSE(settings.boolValue("VerboseLogging"));
    settings.setBool("VerboseLogging", true);
    EXPECT_TRUE(settings.boolValue("VerboseLogging"));
    settings.setString("VerboseLogging", "yes please");
    EXPECT_FALSE(settings.boolValue("VerboseLogging"));
    settings.remove("VerboseLogging");
    EXPECT_EQ(settings.string("VerboseLogging"), std::nullopt);
}

}  // namespace
}  // namespace qh
