#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Features/State/Async.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

// Calls that each wait, up to a deadline, until all of them are running at the same time.
class Rendezvous {
  public:
    explicit Rendezvous(int expected) : expected_(expected) {}

    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == expected_) allHere_.notify_all();
        return allHere_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= expected_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable allHere_;
    const int expected_;
    int arrived_ = 0;
};

// Engine calls block on the network for as long as a server takes; none may wait for another,
// whether the workers are new or were left idle by an earlier batch.
TEST(RunBlocking, EveryCallRunsAtOnceInBatchesOfAnySize) {
    for (const int calls : {1, 8, 3, 12, 12}) {
        SCOPED_TRACE(calls);
        Rendezvous rendezvous(calls);
        std::vector<QFuture<bool>> futures;
        for (int call = 0; call < calls; ++call)
            futures.push_back(runBlocking([&rendezvous] { return rendezvous.arriveAndWait(); }));
        for (const auto& future : futures) {
            auto outcome = test::awaitSuccess(future);
            ASSERT_FALSE(outcome.failed());
            EXPECT_TRUE(outcome.value()) << "a call waited for the others to finish";
        }
        ASSERT_TRUE(test::waitForRunningCalls(0));
    }
}

TEST(RunBlocking, ACallThatThrowsLeavesItsWorkerServingTheNext) {
    EXPECT_EQ(test::failureOf(runBlocking([]() -> int { throw OperationAbandoned(); })), "operationAbandoned");
    auto outcome = test::awaitSuccess(runBlocking([] { return 7; }));
    ASSERT_FALSE(outcome.failed());
    EXPECT_EQ(outcome.value(), 7);
}

// Idle workers end after the keep-alive. After such a pause a call must start a worker, or take
// one still waiting, and never be handed to one that has ended.
TEST(RunBlocking, CallsAfterTheIdleWorkersEndedStillRun) {
    constexpr std::chrono::milliseconds keepAlive{20};
    struct Restore {
        std::chrono::milliseconds previous;
        ~Restore() { detail::setWorkerKeepAlive(previous); }
    } restore{detail::setWorkerKeepAlive(keepAlive)};

    for (const int calls : {1, 4, 1, 2}) {
        SCOPED_TRACE(calls);
        Rendezvous rendezvous(calls);
        std::vector<QFuture<bool>> futures;
        for (int call = 0; call < calls; ++call)
            futures.push_back(runBlocking([&rendezvous] { return rendezvous.arriveAndWait(); }));
        for (const auto& future : futures) ASSERT_FALSE(test::awaitSuccess(future).failed());
        ASSERT_TRUE(test::waitForRunningCalls(0));
        std::this_thread::sleep_for(keepAlive * 10);
    }
}

}  // namespace
}  // namespace qh
