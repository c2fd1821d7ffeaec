/*
 * Checks that a session token applied to one cloud stack lands in the system keychain under the
 * session manager's fixed account ID. It also checks that a second stack built from the same
 * options starts signed in from that item and reaches the fake server with it, and that signing
 * out removes the item.
 */
#include <gtest/gtest.h>

#include "CloudFake/FakeCloudServer.h"
#include "Common/TempDir.h"
#include "Features/Cloud/CloudStack.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

// The session survives a restart through the desktop keyring, and the stack built for migration
// in local mode finds it.
TEST(CloudKeyring, ASessionStoredByOneStackIsRestoredByTheNext) {
    test::FakeCloudServer server;
    server.start();
    test::TempDir dir;
    CloudStackOptions options;
    options.cacheFile = dir / "cloud-cache.sqlite";
    options.baseURL = server.baseURL();

    const auto token = server.issueSessionToken();
    {
        auto first = makeCloudStack(options);
        EXPECT_FALSE(first->signedIn());
        first->applySessionToken(token);
        EXPECT_TRUE(first->signedIn());
    }
    const auto item =
        SystemKeychainTokenStore(cloudSessionKeychainService()).load(SessionManager::accountID());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->accessToken, token);
    // Only the access token is kept; the stored refresh token is empty.
    EXPECT_EQ(item->refreshToken, "");

    auto second = makeCloudStack(options);
    EXPECT_TRUE(second->signedIn());
    EXPECT_EQ(second->fetchCurrentUser().id, server.userID());
    second->signOut();
    EXPECT_FALSE(SystemKeychainTokenStore(cloudSessionKeychainService()).load(SessionManager::accountID()));
}

}  // namespace
}  // namespace qh
