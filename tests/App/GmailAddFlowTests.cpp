#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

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
        gmail.config = OAuthClientConfig{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}};
        gmail.refreshing = TokenRefreshing{gmail.config, std::make_shared<URLSessionHTTPClient>(), server.tokenURL()};
        gmail.connection.endpoints = OAuthEndpoints{server.authorizationURL(), server.tokenURL()};
        gmail.connection.apiBase = server.apiBase();
    }
    void TearDown() override {
        browsers.clear();
        server.stop();
    }

    // The browser: the user agrees, and the fake's consent page redirects to the loopback listener.
    void agreeInBrowser() {
        gmail.connection.openURL = [this](const std::string& url) {
            auto query = decodeQuery(url.substr(url.find('?') + 1));
            auto param = [&](const std::string& name) {
                for (const auto& [n, v] : query)
                    if (n == name) return v;
                return std::string();
            };
            const std::string redirect = param("redirect_uri");
            const std::string code = server.issueAuthorizationCode(param("code_challenge"), redirect);
            const int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
            browsers.emplace_back([port, code, state = param("state")] {
                httplib::Client client("127.0.0.1", port);
                client.Get("/oauth/callback?code=" + code + "&state=" + state);
            });
        };
    }

    FakeGmailServer server{"person@example.com"};
    GmailAccess gmail;
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<SystemKeychainTokenStore> tokens =
        std::make_shared<SystemKeychainTokenStore>("org.quillharbor.Quillharbor", secrets);
    std::vector<std::jthread> browsers;
};

TEST_F(GmailAddFlowTest, SignsInAndStoresTheTokensUnderTheNewAccountID) {
    agreeInBrowser();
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
    for (const auto& request : server.requests("GET", "/messages"))
        EXPECT_EQ(request.header("Authorization"), "Bearer " + stored->accessToken);
}

TEST_F(GmailAddFlowTest, ACancelledSignInSavesNothing) {
    std::stop_source stop;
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
    server.setOverride([](const test::RecordedRequest& request) -> std::optional<test::FakeReply> {
        if (request.path.ends_with("/profile")) return test::FakeReply{500, "{}", {}};
        return std::nullopt;
    });
    EXPECT_ANY_THROW(localGmailAddAccount(gmail, tokens));
    EXPECT_FALSE(server.requests("POST", "/token").empty()) << "the sign-in itself went through";
    EXPECT_EQ(secrets->itemCount(), 0u);
}

}  // namespace
}  // namespace qh
