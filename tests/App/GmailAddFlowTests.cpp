/*
 * Tests the Gmail account-add flow against a fake Gmail server. The fixture starts the fake,
 * points the application's Gmail access at it, and keeps tokens in a keychain store backed by
 * in-memory secrets. Each test runs localGmailAddAccount with a scripted browser, then checks what
 * reached the fake and what the keychain holds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "GmailFlowSupport.h"
#include "App/Shell/AccountAddFlows.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using test::FakeGmailServer;

class GmailAddFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.start();
        gmail = test::gmailAccessFor(server);
    }
    // Clearing the vector destroys each std::jthread, which joins it, so every browser thread has
    // finished its callback request before the fake server stops.
    void TearDown() override {
        browsers.clear();
        server.stop();
    }

    // Must run before the add flow, since the flow opens the sign-in URL through this callback.
    void agreeInBrowser() { gmail.connection.openURL = test::agreeingBrowser(server, browsers); }

    FakeGmailServer server{"person@example.com"};
    GmailAccess gmail;
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<SystemKeychainTokenStore> tokens =
        std::make_shared<SystemKeychainTokenStore>("org.quillharbor.Quillharbor", secrets);
    std::vector<std::jthread> browsers;
};

TEST_F(GmailAddFlowTest, SignsInAndStoresTheTokensUnderTheNewAccountID) {
    agreeInBrowser();
    // One message on the fake, so the new provider's inbox below has exactly one entry.
    server.deliver({"a@example.com", "person@example.com", "hello", "body", {}, 1'700'000'000'000});

    auto [account, provider] = localGmailAddAccount(gmail, tokens);
    EXPECT_EQ(account.provider, ProviderKind::gmail);
    EXPECT_EQ(account.emailAddress, "person@example.com");
    EXPECT_EQ(account.displayName, "person@example.com");
    EXPECT_EQ(account.pollingInterval, 180.0);
    EXPECT_EQ(account.status, AccountStatus::active);
    EXPECT_EQ(secrets->itemCount(), 1u);
    std::optional<TokenSet> stored = tokens->load(account.id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->refreshToken.empty());

    // The profile was read under another, temporary id with the same tokens; the provider reads the
    // keychain's tokens of the new id.
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->listInbox().size(), 1u);
    // Every message request carries the stored access token, showing the provider reads the token
    // set kept under the new id.
    for (const auto& request : server.requests("GET", "/messages"))
        EXPECT_EQ(request.header("Authorization"), "Bearer " + stored->accessToken);
}

TEST_F(GmailAddFlowTest, ACancelledSignInSavesNothing) {
    std::stop_source stop;
    // The browser requests a stop instead of agreeing, so no authorization code is ever issued.
    gmail.connection.openURL = [&](const std::string&) { stop.request_stop(); };
    try {
        localGmailAddAccount(gmail, tokens, stop.get_token());
        ADD_FAILURE() << "a cancelled sign-in must fail";
    } catch (const GmailProviderError& error) {
        EXPECT_EQ(error.kind(), GmailProviderError::Kind::oauthCancelled);
    }
    EXPECT_TRUE(server.requests("POST", "/token").empty());
    EXPECT_EQ(secrets->itemCount(), 0u);
}

TEST_F(GmailAddFlowTest, AFailedProfileReadSavesNothing) {
    agreeInBrowser();
    // Only the profile path fails with a 500; returning nullopt lets every other request get the
    // fake's normal reply.
    server.setOverride([](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
        if (request.path.ends_with("/profile")) return test::FakeReply{500, "{}", {}};
        return std::nullopt;
    });
    EXPECT_ANY_THROW(localGmailAddAccount(gmail, tokens));
    // The tokens were obtained, yet nothing was kept: saving only happens after the profile read
    // succeeds.
    EXPECT_FALSE(server.requests("POST", "/token").empty()) << "the sign-in itself went through";
    EXPECT_EQ(secrets->itemCount(), 0u);
}

}  // namespace
}  // namespace qh
