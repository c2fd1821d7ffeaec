#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <optional>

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

}  // namespace
}  // namespace qh
