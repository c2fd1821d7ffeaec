#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "Features/Cloud/CloudTestSupport.h"
#include "Features/State/AppEnvironment.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using User = APIClient::UserResponse;

// The environment over the cloud backend, against the fake cloud server.
class AppEnvironmentCloudTest : public ::testing::Test {
protected:
    AppEnvironmentCloudTest() {
        server.start();
        backend = rig.makeBackend();
        env = std::make_unique<AppEnvironment>(backend);
        server.setUser(user.id, user.email);
    }

    size_t userRequests() const { return server.requests("GET", "/v1/me").size(); }

    test::FakeCloudServer server;
    test::CloudRig rig{server};
    std::shared_ptr<CloudBackend> backend;
    std::unique_ptr<AppEnvironment> env;
    const User user{UUID::random(), "ann@example.com"};
};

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
    for (int i = 0; i < flood; ++i) {
        const auto named = GetParam().sameAccount ? account : UUID::random();
        chunk += "event: needsReauth\ndata: {\"accountID\":\"" + named.uuidString() + "\"}\n\n";
    }
    chunk += "event: syncCompleted\ndata: {\"accountID\":\"" + account.uuidString() +
             "\",\"fetched\":7,\"autoMoved\":0,\"at\":\"2024-05-01T12:00:00Z\"}\n\n";
    server.pushChunk(chunk);

    using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;
    const bool settled = test::processEventsUntil([&] {
        const auto state = env->syncStates().find(account);
        return state != env->syncStates().end() && state->second.lastFetched == 7 && blockingCallsInFlight() == 0;
    });
    const auto listRequests = server.requests("GET", "/v1/accounts").size();
    awaitSuccess(env->shutdown());

    ASSERT_TRUE(settled) << listRequests << " list refreshes so far";
    EXPECT_LE(listRequests, 3u);
    EXPECT_LE(backend->events().highWaterMark(), GetParam().queueBound);
    EXPECT_EQ(env->syncStates().at(account).status, SyncStatus::idle());
}

INSTANTIATE_TEST_SUITE_P(Events, AppEnvironmentReauthFlood,
                         ::testing::ValuesIn(std::vector<ReauthFloodCase>{
                             {"OneAccount", true, 2},
                             {"AnAccountEach", false, CloudBackend::Bounds::maximumQueuedEvents},
                         }),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
