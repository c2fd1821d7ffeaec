#include "GmailFake/FakeGmailServer.h"
#include "GmailTestSupport.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/TokenRefreshing.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace qh {
namespace {

class FailingSaveStore : public InMemoryTokenStore {
public:
    void save(const TokenSet&, const UUID&) override { throw std::runtime_error("keychain locked"); }
};

class AuthorizingHTTPClientTest : public ::testing::Test {
protected:
    AuthorizingHTTPClient makeClient(std::shared_ptr<KeychainTokenStore> tokenStore = nullptr) {
        if (!tokenStore) tokenStore = store;
        return AuthorizingHTTPClient(inner, tokenStore, accountID,
                                     [this](const TokenSet& current) {
                                         refreshCalls.push_back(current);
                                         if (refreshFailure) std::rethrow_exception(refreshFailure);
                                         return TokenSet{"fresh-" + std::to_string(refreshCalls.size()), "r2",
                                                         clock->now() + 3600.0};
                                     },
                                     clock);
    }
    void storeTokens(double secondsLeft) { store->save({"stored", "r1", clock->now() + secondsLeft}, accountID); }
    std::string bearerOf(size_t index) { return inner->requests().at(index).headers.value("Authorization").value_or(""); }

    std::shared_ptr<test::ScriptedHTTPClient> inner = std::make_shared<test::ScriptedHTTPClient>();
    std::shared_ptr<InMemoryTokenStore> store = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    UUID accountID = UUID::random();
    std::vector<TokenSet> refreshCalls;
    std::exception_ptr refreshFailure;
    HTTPRequest request{"https://gmail.example/profile", "GET", {}, std::nullopt, 60};
};

TEST_F(AuthorizingHTTPClientTest, RefreshesOnlyWhenExpiryIsWithinAMinute) {
    for (double left : {61.0, 60.0, 59.0}) {
        store = std::make_shared<InMemoryTokenStore>();
        inner = std::make_shared<test::ScriptedHTTPClient>();
        refreshCalls.clear();
        storeTokens(left);
        inner->enqueue(200);
        auto client = makeClient();
        EXPECT_EQ(client.send(request).response.statusCode, 200);
        bool refreshed = left < 60.0;
        EXPECT_EQ(refreshCalls.size(), refreshed ? 1u : 0u) << left;
        EXPECT_EQ(bearerOf(0), refreshed ? "Bearer fresh-1" : "Bearer stored") << left;
        if (refreshed) {
            EXPECT_EQ(store->load(accountID)->accessToken, "fresh-1");
        }
    }
}

TEST_F(AuthorizingHTTPClientTest, RetriesOnceAfter401) {
    storeTokens(3600);
    request.headers.set("authorization", "Basic old");
    auto client = makeClient();

    inner->enqueue(403, "forbidden");
    EXPECT_EQ(client.send(request).response.statusCode, 403);
    EXPECT_TRUE(refreshCalls.empty());

    inner->enqueue(401);
    inner->enqueue(200, "ok");
    EXPECT_EQ(client.send(request).body, "ok");
    ASSERT_EQ(refreshCalls.size(), 1u);
    EXPECT_EQ(refreshCalls[0].accessToken, "stored");
    EXPECT_EQ(bearerOf(1), "Bearer stored");
    EXPECT_EQ(bearerOf(2), "Bearer fresh-1");
    EXPECT_EQ(inner->requests()[2].headers.all().size(), 1u); // the caller's header was replaced, not added to
    EXPECT_EQ(request.headers.value("Authorization"), "Basic old");

    inner->enqueue(401);
    inner->enqueue(401, "still no");
    EXPECT_EQ(client.send(request).body, "still no");
    EXPECT_EQ(refreshCalls.size(), 2u);
    EXPECT_EQ(inner->requests().size(), 5u);
}

TEST_F(AuthorizingHTTPClientTest, FailedRefreshKeepsTheCachedTokens) {
    storeTokens(3600);
    auto client = makeClient();
    refreshFailure = std::make_exception_ptr(
        GmailProviderError::authRefreshFailed("HTTP 400: {\"error\":\"invalid_grant\"}"));
    inner->enqueue(401);
    try {
        client.send(request);
        FAIL() << "401 with a failing refresh returned";
    } catch (const GmailProviderError& e) {
        EXPECT_EQ(e.kind(), GmailProviderError::Kind::authRefreshFailed);
        EXPECT_EQ(e.text(), "authRefreshFailed(reason: \"HTTP 400: {\\\"error\\\":\\\"invalid_grant\\\"}\")");
    }
    EXPECT_EQ(client.cachedTokens()->accessToken, "stored");

    refreshFailure = std::make_exception_ptr(URLError(7, "transport error: Couldn't connect to server"));
    EXPECT_THROW(client.refreshTokens(*client.cachedTokens()), GmailProviderError);
    EXPECT_EQ(client.cachedTokens()->accessToken, "stored");
}

TEST_F(AuthorizingHTTPClientTest, StoreFailures) {
    auto empty = makeClient();
    try {
        empty.send(request);
        FAIL();
    } catch (const GmailProviderError& e) {
        EXPECT_EQ(e.description(), "noTokensForAccount(" + accountID.uuidString() + ")");
    }
    EXPECT_TRUE(inner->requests().empty());

    auto failing = std::make_shared<FailingSaveStore>();
    failing->InMemoryTokenStore::save({"stored", "r1", clock->now() + 10.0}, accountID);
    auto client = makeClient(failing);
    EXPECT_THROW(client.send(request), std::runtime_error);
    EXPECT_EQ(client.cachedTokens()->accessToken, "stored");
    EXPECT_TRUE(inner->requests().empty());
}

// The whole chain against the fake: an access token the server stopped accepting is refreshed, and
// the refresh token the server rotated replaces the stored one.
TEST(AuthorizingHTTPClientFakeTest, RefreshesAgainstTheTokenEndpoint) {
    test::FakeGmailServer server;
    server.start();
    server.setRotateRefreshTokens(true);
    std::string refresh = server.issueRefreshToken();
    server.acceptAccessToken("ya29.valid-only-for-the-check");

    auto clock = std::make_shared<test::ManualClock>();
    auto store = std::make_shared<InMemoryTokenStore>();
    UUID accountID = UUID::random();
    store->save({"ya29.revoked", refresh, clock->now() + 3000.0}, accountID);
    auto http = std::make_shared<URLSessionHTTPClient>();
    TokenRefreshing refreshing{{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}}, http,
                               server.tokenURL(), clock};
    AuthorizingHTTPClient client(http, store, accountID, [refreshing](const TokenSet& t) { return refreshing.refresh(t); },
                                 clock);

    HTTPRequest request{server.apiBase() + "/profile", "GET", {}, std::nullopt, 60};
    HTTPResult result = client.send(request);
    EXPECT_EQ(result.response.statusCode, 200);

    auto saved = store->load(accountID);
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->refreshToken, refresh);
    EXPECT_EQ(server.validRefreshTokens(), std::set<std::string>{saved->refreshToken});
    auto profileCalls = server.requests("GET", "/profile");
    ASSERT_EQ(profileCalls.size(), 2u);
    EXPECT_EQ(profileCalls[0].header("Authorization"), "Bearer ya29.revoked");
    EXPECT_EQ(profileCalls[1].header("Authorization"), "Bearer " + saved->accessToken);
}

// Concurrent requests that all find the token stale share one refresh: with rotating refresh tokens a
// second refresh would present the token the first one revoked.
TEST(AuthorizingHTTPClientFakeTest, ConcurrentRequestsShareOneRefresh) {
    struct Case {
        const char* name;
        double secondsLeft; // of the stored access token
    };
    for (const Case& c : {Case{"expired", -10.0}, Case{"revokedByTheServer", 3000.0}}) {
        SCOPED_TRACE(c.name);
        test::FakeGmailServer server;
        server.start();
        server.setRotateRefreshTokens(true);
        server.acceptAccessToken("ya29.some-other-token"); // so that "ya29.stale" is refused
        // A slow token endpoint, so that every request finds the token stale before the refresh ends.
        server.setOverride([](const test::RecordedRequest& r) -> std::optional<test::FakeReply> {
            if (r.path == "/token") std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return std::nullopt;
        });
        std::string refresh = server.issueRefreshToken();

        auto clock = std::make_shared<test::ManualClock>();
        auto store = std::make_shared<InMemoryTokenStore>();
        UUID accountID = UUID::random();
        store->save({"ya29.stale", refresh, clock->now() + c.secondsLeft}, accountID);
        auto http = std::make_shared<URLSessionHTTPClient>();
        TokenRefreshing refreshing{{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}}, http,
                                   server.tokenURL(), clock};
        AuthorizingHTTPClient client(http, store, accountID,
                                     [refreshing](const TokenSet& t) { return refreshing.refresh(t); }, clock);

        constexpr int threads = 6;
        std::vector<int> statuses(threads, 0);
        std::vector<std::string> failures(threads);
        std::latch ready(threads);
        {
            std::vector<std::jthread> workers;
            for (int i = 0; i < threads; ++i) {
                workers.emplace_back([&, i] {
                    ready.arrive_and_wait();
                    try {
                        statuses[i] = client.send(HTTPRequest{server.apiBase() + "/profile", "GET", {}, std::nullopt, 10})
                                          .response.statusCode;
                    } catch (const std::exception& e) {
                        failures[i] = describe(e);
                    }
                });
            }
        }
        EXPECT_EQ(statuses, std::vector<int>(threads, 200));
        EXPECT_EQ(failures, std::vector<std::string>(threads));
        auto tokenCalls = server.requests("POST", "/token");
        ASSERT_EQ(tokenCalls.size(), 1u);
        EXPECT_EQ(tokenCalls[0].replyStatus, 200);

        auto saved = store->load(accountID);
        ASSERT_TRUE(saved);
        EXPECT_EQ(server.validRefreshTokens(), std::set<std::string>{saved->refreshToken});
        EXPECT_EQ(client.cachedTokens()->accessToken, saved->accessToken);
        for (const auto& r : server.requests("GET", "/profile")) {
            if (r.replyStatus == 200) {
                EXPECT_EQ(r.header("Authorization"), "Bearer " + saved->accessToken);
            }
        }
    }
}

} // namespace
} // namespace qh
