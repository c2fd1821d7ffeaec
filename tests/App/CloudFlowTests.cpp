#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "App/Shell/CloudStacks.h"
#include "CloudFake/FakeCloudServer.h"
#include "Common/TempDir.h"
#include "Features/Cloud/CloudBackendError.h"
#include "Features/Cloud/CloudStack.h"
#include "Features/Cloud/SessionManager.h"
#include "GmailFake/FakeGmailServer.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"
#include "Storage/SecretBackend.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

class CloudFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        cloudServer.start();
        settings.dataFolder = dir.path() / "Quillharbor";
        settings.secrets = secrets;
        settings.userDefaults = std::make_shared<InMemorySettingsStore>();
        const std::string base = cloudServer.baseURL();
        settings.environment = [base](const std::string& name) -> std::optional<std::string> {
            if (name == "QUILLHARBOR_SERVER_URL") return base;
            return std::nullopt;
        };
    }
    void TearDown() override { cloudServer.stop(); }

    // A session stored by an earlier sign-in, which the built backend restores.
    void storeSession() {
        SystemKeychainTokenStore(cloudSessionKeychainService(), secrets)
            .save(TokenSet{cloudServer.issueSessionToken(), "", Date{1e9}}, SessionManager::accountID());
    }

    test::TempDir dir;
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    CompositionSettings settings;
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
    GmailAccess gmail;
    gmail.config = OAuthClientConfig{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}};
    gmail.refreshing = TokenRefreshing{gmail.config, std::make_shared<URLSessionHTTPClient>(), gmailServer.tokenURL()};
    gmail.connection.endpoints = OAuthEndpoints{gmailServer.authorizationURL(), gmailServer.tokenURL()};
    gmail.connection.apiBase = gmailServer.apiBase();
    std::vector<std::jthread> browsers;
    gmail.connection.openURL = [&](const std::string& url) {
        auto query = decodeQuery(url.substr(url.find('?') + 1));
        std::map<std::string, std::string> params(query.begin(), query.end());
        const std::string code = gmailServer.issueAuthorizationCode(params["code_challenge"], params["redirect_uri"]);
        const int port = std::stoi(params["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
        browsers.emplace_back([port, code, state = params["state"]] {
            httplib::Client("127.0.0.1", port).Get("/oauth/callback?code=" + code + "&state=" + state);
        });
    };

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
