#include <gtest/gtest.h>

#include <thread>

#include "GmailFlowSupport.h"
#include "App/Shell/CloudStacks.h"
#include "CloudFake/FakeCloudServer.h"
#include "CompositionFixture.h"
#include "Features/Cloud/CloudBackendError.h"
#include "Features/Cloud/CloudStack.h"
#include "Features/Cloud/SessionManager.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

class CloudFlowTest : public test::CompositionFixture {
protected:
    void SetUp() override {
        cloudServer.start();
        environment["QUILLHARBOR_SERVER_URL"] = cloudServer.baseURL();
    }
    void TearDown() override { cloudServer.stop(); }

    // A session stored by an earlier sign-in, which the built backend restores.
    void storeSession() {
        SystemKeychainTokenStore(cloudSessionKeychainService(), secrets)
            .save(TokenSet{cloudServer.issueSessionToken(), "", Date{1e9}}, SessionManager::accountID());
    }

    test::FakeCloudServer cloudServer;
};

TEST_F(CloudFlowTest, TheBackendRestoresTheStoredSessionAndKeepsItsCacheBesideTheLocalStore) {
    auto signedOut = buildCloudBackend(settings);
    EXPECT_FALSE(signedOut->signedIn());
    EXPECT_TRUE(std::filesystem::exists(settings.dataFolder / cloudCacheFileName));
    storeSession();
    EXPECT_TRUE(buildCloudBackend(settings)->signedIn());
}

TEST_F(CloudFlowTest, IMAPAccountsAreCreatedOnTheServerWithTheCredentialsUnchanged) {
    storeSession();
    auto cloud = buildCloudBackend(settings);
    const IMAPCredentialBundle bundle{"imap.example.com", 993, "user name", "p@ss \"word\""};
    auto [account, provider] = cloudIMAPAddAccount(bundle, "", *cloud);
    ASSERT_EQ(cloudServer.accounts().size(), 1u);
    const test::ServerAccount stored = cloudServer.accounts().at(0);
    EXPECT_EQ(account.id, stored.id);
    EXPECT_EQ(stored.emailAddress, "user name");
    EXPECT_EQ(stored.displayName, "");
    EXPECT_NE(stored.credentials.dump().find(Json("p@ss \"word\"").dump()), std::string::npos) << stored.credentials.dump();
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->listInbox().empty()) << "an empty mailbox that only completes the pair";
    EXPECT_EQ(secrets->itemCount(), 1u) << "only the session; no credentials are kept here";
}

TEST_F(CloudFlowTest, SignedOutTheServerIsNotAsked) {
    auto cloud = buildCloudBackend(settings);
    EXPECT_THROW(cloudIMAPAddAccount({"h", 993, "u", "p"}, "x", *cloud), CloudBackendError);
    EXPECT_TRUE(cloudServer.accounts().empty());
}

TEST_F(CloudFlowTest, GmailSignInHandsTheTokensToTheServer) {
    storeSession();
    test::FakeGmailServer gmailServer("person@example.com");
    gmailServer.start();
    GmailAccess gmail = test::gmailAccessFor(gmailServer);
    std::vector<std::jthread> browsers;
    gmail.connection.openURL = test::agreeingBrowser(gmailServer, browsers);

    auto cloud = buildCloudBackend(settings);
    auto [account, provider] = cloudGmailAddAccount(gmail, *cloud);
    browsers.clear();
    ASSERT_EQ(cloudServer.accounts().size(), 1u);
    EXPECT_EQ(cloudServer.accounts()[0].emailAddress, "person@example.com");
    EXPECT_EQ(cloudServer.accounts()[0].displayName, "person@example.com");
    EXPECT_EQ(cloudServer.accounts()[0].provider, "gmail");
    EXPECT_EQ(account.id, cloudServer.accounts()[0].id);
    EXPECT_EQ(secrets->itemCount(), 1u) << "the tokens went to the server, not the keychain";
    gmailServer.stop();
}

}  // namespace
}  // namespace qh
