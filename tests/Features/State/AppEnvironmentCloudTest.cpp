#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Engine/ManualClock.h"
#include "Features/Cloud/CloudTestSupport.h"
#include "Features/State/AppEnvironment.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using User = APIClient::UserResponse;
using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;

// A clock that moves only when the test says so, and tells whether someone waits on it now.
class WatchedClock : public test::ManualClock {
  public:
    bool sleepFor(double seconds, std::stop_token stop) override {
        ++asleep_;
        const bool woke = ManualClock::sleepFor(seconds, stop);
        --asleep_;
        return woke;
    }
    bool someoneAsleep() const { return asleep_ > 0; }

  private:
    std::atomic<int> asleep_{0};
};

// The environment over the cloud backend, against the fake cloud server; its clock moves only
// when the test moves it.
class AppEnvironmentCloudTest : public ::testing::Test {
protected:
    AppEnvironmentCloudTest() {
        server.start();
        backend = rig.makeBackend();
        env = std::make_unique<AppEnvironment>(backend, nullptr, clock);
        server.setUser(user.id, user.email);
    }

    size_t userRequests() const { return server.requests("GET", "/v1/me").size(); }

    test::FakeCloudServer server;
    test::CloudRig rig{server};
    std::shared_ptr<CloudBackend> backend;
    std::shared_ptr<WatchedClock> clock = std::make_shared<WatchedClock>();
    std::unique_ptr<AppEnvironment> env;
    const User user{UUID::random(), "ann@example.com"};
};

std::string reauthEvent(const UUID& account) {
    return "event: needsReauth\ndata: {\"accountID\":\"" + account.uuidString() + "\"}\n\n";
}

std::string completedEvent(const UUID& account, int fetched) {
    return "event: syncCompleted\ndata: {\"accountID\":\"" + account.uuidString() +
           "\",\"fetched\":" + std::to_string(fetched) +
           ",\"autoMoved\":0,\"at\":\"2024-05-01T12:00:00Z\"}\n\n";
}

TEST_F(AppEnvironmentCloudTest, ReloadWithoutSessionAsksNobodyForTheUser) {
    awaitSuccess(env->reload());

    EXPECT_EQ(userRequests(), 0u);
    EXPECT_EQ(env->currentUser(), std::nullopt);
    EXPECT_NE(env->eventTask(), nullptr);
    EXPECT_EQ(env->cloudBackend(), backend);
    EXPECT_TRUE(env->providers().empty());
}

TEST_F(AppEnvironmentCloudTest, ReloadWithSessionLoadsTheUserAndTellsObserversEveryTime) {
    rig.signIn();
    QSignalSpy changes(env.get(), &AppEnvironment::currentUserChanged);

    awaitSuccess(env->reload());
    awaitSuccess(env->reload());

    EXPECT_EQ(env->currentUser(), user);
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(userRequests(), 2u);
}

TEST_F(AppEnvironmentCloudTest, FailedUserRequestKeepsTheUserAndTheReloadSucceeds) {
    rig.signIn();
    awaitSuccess(env->reload());
    server.scriptStatus("GET", "/v1/me", 500);
    QSignalSpy changes(env.get(), &AppEnvironment::currentUserChanged);

    awaitSuccess(env->reload());

    EXPECT_EQ(env->currentUser(), user);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(userRequests(), 2u);
}

// A server that reports re-authorisations again and again, faster than a list refresh answers:
// one refresh for the first report, one for everything that came meanwhile, whatever the accounts.
struct ReauthFloodCase {
    std::string name;
    bool sameAccount;  // else each report names an account of its own
    size_t queueBound;
};

void PrintTo(const ReauthFloodCase& c, std::ostream* os) {
    *os << c.name;
}

class AppEnvironmentReauthFlood : public AppEnvironmentCloudTest,
                                  public ::testing::WithParamInterface<ReauthFloodCase> {};

TEST_P(AppEnvironmentReauthFlood, CostsFewListRefreshesAndTheLastEventWins) {
    const UUID account = UUID::random();
    server.putAccount(test::ServerAccount{account, "imap", "a@example.com", "A", "needsReauth", 60, Date{0},
                                          Date{0}});
    rig.signIn();
    awaitSuccess(env->reload());
    awaitSuccess(env->start());
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.setOverride([](const test::CloudRequest& r) -> std::optional<test::CloudReply> {
        if (r.path == "/v1/accounts") std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::nullopt;
    });
    server.clearRequests();

    constexpr int flood = 1000;
    std::string chunk;
    for (int i = 0; i < flood; ++i) chunk += reauthEvent(GetParam().sameAccount ? account : UUID::random());
    chunk += completedEvent(account, 7);
    server.pushChunk(chunk);

    size_t spacings = 0;
    const bool settled = test::processEventsUntil([&] {
        // A refresh that waits for its spacing gets it.
        if (clock->someoneAsleep()) {
            clock->advance(AppEnvironment::reauthReloadSpacing);
            ++spacings;
        }
        const auto state = env->syncStates().find(account);
        return state != env->syncStates().end() && state->second.lastFetched == 7 && blockingCallsInFlight() == 0;
    });
    const auto listRequests = server.requests("GET", "/v1/accounts").size();
    awaitSuccess(env->shutdown());

    ASSERT_TRUE(settled) << listRequests << " list refreshes so far";
    // One refresh at once and one a spacing. How many spacings pass while the flood still comes
    // depends on how fast this machine reads it: some 2, a few more on a slow or busy one.
    EXPECT_LE(listRequests, 1 + spacings);
    EXPECT_LE(listRequests, 8u);
    EXPECT_LE(backend->events().highWaterMark(), GetParam().queueBound);
    EXPECT_EQ(env->syncStates().at(account).status, SyncStatus::idle());
}

INSTANTIATE_TEST_SUITE_P(Events, AppEnvironmentReauthFlood,
                         ::testing::ValuesIn(std::vector<ReauthFloodCase>{
                             {"OneAccount", true, 2},
                             {"AnAccountEach", false, CloudBackend::Bounds::maximumQueuedEvents},
                         }),
                         [](const auto& info) { return info.param.name; });

// A server that keeps reporting re-authorisations for 40 s, a few every quarter of a second: the
// list refreshes they cause keep their spacing, so the flood costs a bounded number of requests
// however fast the server answers, and the last report is what shows.
TEST_F(AppEnvironmentCloudTest, AReauthFloodRefreshesTheListOncePerSpacingAndTheLastReportShows) {
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    for (const auto& id : {a, b})
        server.putAccount(test::ServerAccount{id, "imap", id.uuidString() + "@example.com", "X",
                                              "needsReauth", 60, Date{0}, Date{0}});
    rig.signIn();
    awaitSuccess(env->reload());
    awaitSuccess(env->start());
    ASSERT_TRUE(server.waitForOpenStreams(1));
    server.clearRequests();

    constexpr double floodSeconds = 40;
    constexpr double step = 0.25;
    const int steps = static_cast<int>(floodSeconds / step);
    auto shown = [&](const UUID& id) {
        const auto state = env->syncStates().find(id);
        return state == env->syncStates().end() ? std::optional<AppEnvironment::AccountSyncState>()
                                                : state->second;
    };
    auto handled = [&](int fetched) {
        return shown(a) && shown(a)->lastFetched == fetched && blockingCallsInFlight() == 0;
    };
    // One refresh at once, then one per spacing, and the last one after the flood.
    const size_t mostRefreshes = static_cast<size_t>(floodSeconds / AppEnvironment::reauthReloadSpacing) + 2;
    auto listRequests = [&] { return server.requests("GET", "/v1/accounts").size(); };
    for (int i = 1; i <= steps; ++i) {
        // Each step's reports end with a sync that names the step: it shows once they are handled.
        server.pushChunk(reauthEvent(a) + reauthEvent(b) + reauthEvent(a) + completedEvent(a, i));
        ASSERT_TRUE(test::processEventsUntil([&] { return clock->someoneAsleep() || handled(i); }))
            << "step " << i;
        ASSERT_LE(listRequests(), mostRefreshes) << "after " << i * step << " s";
        clock->advance(step);
    }
    server.pushChunk(completedEvent(a, steps + 1) + reauthEvent(a));
    const bool settled = test::processEventsUntil([&] {
        if (clock->someoneAsleep()) clock->advance(step);
        return shown(a) && shown(a)->status == SyncStatus::needsReauth() && handled(steps + 1);
    });
    const auto requests = server.requests().size();
    const auto refreshes = listRequests();
    awaitSuccess(env->shutdown());

    ASSERT_TRUE(settled) << refreshes << " list refreshes so far";
    EXPECT_LE(refreshes, mostRefreshes);
    EXPECT_LE(requests, 200u);
    EXPECT_EQ(shown(a)->lastAutoMoved, 0);
    EXPECT_EQ(shown(b)->status, SyncStatus::needsReauth());
    ASSERT_EQ(env->accounts().size(), 2u);
    EXPECT_EQ(env->accounts()[0].status, AccountStatus::needsReauth);
}

// The spacing is kept on a clock that may be set back: a refresh then waits the spacing at most.
TEST_F(AppEnvironmentCloudTest, AClockSetBackHoldsAReauthRefreshForTheSpacingAtMost) {
    const UUID a = UUID::random();
    server.putAccount(
        test::ServerAccount{a, "imap", "a@example.com", "A", "needsReauth", 60, Date{0}, Date{0}});
    rig.signIn();
    awaitSuccess(env->reload());
    awaitSuccess(env->start());
    ASSERT_TRUE(server.waitForOpenStreams(1));
    auto showsReauth = [&](int fetched) {
        const auto state = env->syncStates().find(a);
        return state != env->syncStates().end() && state->second.status == SyncStatus::needsReauth() &&
               state->second.lastFetched == fetched && blockingCallsInFlight() == 0;
    };
    server.pushChunk(reauthEvent(a));
    ASSERT_TRUE(test::processEventsUntil([&] { return showsReauth(0); }));

    clock->advance(-3600);
    server.pushChunk(completedEvent(a, 1) + reauthEvent(a));
    ASSERT_TRUE(test::processEventsUntil([&] { return clock->someoneAsleep(); }));
    EXPECT_LE(clock->sleeps().back(), AppEnvironment::reauthReloadSpacing);
    clock->advance(AppEnvironment::reauthReloadSpacing);
    EXPECT_TRUE(test::processEventsUntil([&] { return showsReauth(1); }));
    awaitSuccess(env->shutdown());
}

}  // namespace
}  // namespace qh
