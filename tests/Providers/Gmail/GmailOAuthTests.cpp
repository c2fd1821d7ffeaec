#include "GmailFake/FakeGmailServer.h"
#include "GmailTestSupport.h"
#include "Providers/Gmail/CallbackListener.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/LoopbackOAuthClient.h"
#include "Providers/Gmail/TokenRefreshing.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace qh {
namespace {

using test::FakeGmailServer;

std::string callbackRequest(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

std::string expectedPage() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 79\r\nConnection: close\r\n\r\n"
           "<html><body><h2>quillharbor</h2><p>You can close this window.</p></body></html>";
}

GmailProviderError::Kind errorKind(const std::function<void()>& body, std::string* text = nullptr) {
    try {
        body();
    } catch (const GmailProviderError& e) {
        if (text) *text = e.text();
        return e.kind();
    }
    ADD_FAILURE() << "no GmailProviderError";
    return GmailProviderError::Kind::malformedResponse;
}

TEST(CallbackListenerTest, AnswersEveryRequestAndHandsOverOnlyItsOwnState) {
    CallbackListener listener("S1");
    listener.start();
    const uint16_t port = listener.port();
    ASSERT_NE(port, 0);

    // Unusable requests are dropped without an answer.
    for (std::string bytes : {std::string("\xff\xfe\r\n\r\n"), std::string("GET\r\n\r\n"),
                              std::string("GET /x?code=a&state=\"S1\" HTTP/1.1\r\n\r\n"), std::string("\r\n\r\n")})
        EXPECT_EQ(test::rawExchange(port, bytes), "") << bytes;

    // Wrong or missing state: answered, ignored.
    EXPECT_EQ(test::rawExchange(port, callbackRequest("/oauth/callback?code=evil&state=other")), expectedPage());
    EXPECT_EQ(test::rawExchange(port, callbackRequest("/oauth/callback?code=evil")), expectedPage());
    EXPECT_EQ(test::rawExchange(port, callbackRequest("/oauth/callback?error=access_denied&state=nope")), expectedPage());

    // Any path with the right state is taken; values are percent-decoded.
    EXPECT_EQ(test::rawExchange(port, callbackRequest("/favicon?code=4%2F0Ab%2Bc&state=S1&scope=x")), expectedPage());
    auto captured = listener.awaitCallback({}, std::chrono::seconds(5));
    EXPECT_EQ(captured, (CallbackListener::Captured{"4/0Ab+c", "S1"}));

    // A later request is still answered and changes nothing that was handed over.
    EXPECT_EQ(test::rawExchange(port, callbackRequest("/oauth/callback?code=late&state=S1")), expectedPage());

    listener.stop();
    EXPECT_FALSE(test::canConnect(port));
}

TEST(CallbackListenerTest, ListensOnlyOn127001) {
    CallbackListener listener("S");
    listener.start();
    EXPECT_TRUE(test::canConnect(listener.port(), "127.0.0.1"));
    EXPECT_FALSE(test::canConnect(listener.port(), "127.0.0.2"));
}

TEST(CallbackListenerTest, ErrorsAndMissingCode) {
    struct Case {
        std::string target;
        std::string message;
    };
    for (const Case& c : {Case{"/oauth/callback?error=access_denied&code=c&state=S", "OAuth returned error: access_denied"},
                          Case{"/oauth/callback?state=S", "OAuth callback missing code or state"}}) {
        CallbackListener listener("S");
        listener.start();
        EXPECT_EQ(test::rawExchange(listener.port(), callbackRequest(c.target)), expectedPage());
        std::string text;
        EXPECT_EQ(errorKind([&] { listener.awaitCallback({}, std::chrono::seconds(5)); }, &text),
                  GmailProviderError::Kind::oauthFailed);
        EXPECT_EQ(text, c.message);
    }
}

// A browser stand-in: reads the authorisation URL, lets the fake issue a code for its challenge
// and calls the redirect address.
struct FakeBrowser {
    FakeGmailServer* server;
    std::vector<std::pair<std::string, std::string>> lastQuery;
    std::string lastURL;

    std::string param(const std::string& name) const {
        for (const auto& [n, v] : lastQuery)
            if (n == name) return v;
        return {};
    }
    void read(const std::string& url) {
        lastURL = url;
        lastQuery = decodeQuery(url.substr(url.find('?') + 1));
    }
    uint16_t port() const {
        std::string redirect = param("redirect_uri");
        return static_cast<uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
    }
    std::string redirectTarget(const std::string& query) const { return "/oauth/callback?" + query; }
    std::string issueCode(bool withRefreshToken = true) const {
        return server->issueAuthorizationCode(param("code_challenge"), param("redirect_uri"), withRefreshToken);
    }
    std::string call(const std::string& query) const { return test::rawExchange(port(), callbackRequest(redirectTarget(query))); }
};

class LoopbackOAuthClientTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    LoopbackOAuthClient client(LoopbackOAuthClient::OpenURL open,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return LoopbackOAuthClient(config, std::make_shared<URLSessionHTTPClient>(), std::move(open),
                                   OAuthEndpoints{server.authorizationURL(), server.tokenURL()}, timeout, clock);
    }

    FakeGmailServer server;
    FakeBrowser browser{&server, {}, {}};
    OAuthClientConfig config{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}};
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::vector<std::jthread> threads;
};

TEST_F(LoopbackOAuthClientTest, SignsInWithTheRightState) {
    std::string page;
    auto oauth = client([&](const std::string& url) {
        browser.read(url);
        threads.emplace_back([&, code = browser.issueCode()] { page = browser.call("code=" + code + "&state=" + browser.param("state")); });
    });
    TokenSet tokens = oauth.authorize();
    threads.clear();

    EXPECT_EQ(page, expectedPage());
    EXPECT_EQ(tokens.accessToken.rfind("ya29.", 0), 0u);
    EXPECT_EQ(tokens.refreshToken.rfind("1//", 0), 0u);
    EXPECT_EQ(tokens.expiresAt, clock->now() + 3599.0);

    // The authorisation URL: nine items, in order.
    EXPECT_EQ(browser.lastURL.rfind(server.authorizationURL() + "?", 0), 0u);
    std::vector<std::string> names;
    for (const auto& [n, v] : browser.lastQuery) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope", "access_type",
                                               "prompt", "state", "code_challenge", "code_challenge_method"}));
    EXPECT_EQ(browser.param("client_id"), "test-client-id");
    EXPECT_EQ(browser.param("redirect_uri"), "http://127.0.0.1:" + std::to_string(browser.port()) + "/oauth/callback");
    EXPECT_EQ(browser.param("response_type"), "code");
    EXPECT_EQ(browser.param("scope"), "https://www.googleapis.com/auth/gmail.modify");
    EXPECT_EQ(browser.param("access_type"), "offline");
    EXPECT_EQ(browser.param("prompt"), "consent");
    EXPECT_EQ(browser.param("state").size(), 22u);
    EXPECT_EQ(browser.param("code_challenge").size(), 43u);
    EXPECT_EQ(browser.param("code_challenge_method"), "S256");

    // The code exchange: six form items in order; the fake checked the verifier against the challenge.
    auto tokenRequests = server.requests("POST", "/token");
    ASSERT_EQ(tokenRequests.size(), 1u);
    auto form = tokenRequests[0].form();
    std::vector<std::string> formNames;
    for (const auto& [n, v] : form) formNames.push_back(n);
    EXPECT_EQ(formNames, (std::vector<std::string>{"client_id", "client_secret", "code", "code_verifier", "redirect_uri",
                                                   "grant_type"}));
    EXPECT_EQ(form[4].second, browser.param("redirect_uri"));
    EXPECT_EQ(form[5].second, "authorization_code");
    EXPECT_EQ(tokenRequests[0].header("Content-Type"), "application/x-www-form-urlencoded");

    // The listener is gone once the sign-in ends.
    EXPECT_FALSE(test::canConnect(browser.port()));
}

TEST_F(LoopbackOAuthClientTest, IgnoresForeignCallbacksUntilTheRealOneArrives) {
    auto oauth = client([&](const std::string& url) {
        browser.read(url);
        threads.emplace_back([&, code = browser.issueCode()] {
            EXPECT_EQ(browser.call("code=forged&state=guessed"), expectedPage());
            EXPECT_EQ(browser.call("code=forged"), expectedPage());
            EXPECT_EQ(browser.call("error=access_denied"), expectedPage());
            browser.call("code=" + code + "&state=" + browser.param("state"));
        });
    });
    TokenSet tokens = oauth.authorize();
    threads.clear();
    EXPECT_FALSE(tokens.accessToken.empty());
    auto tokenRequests = server.requests("POST", "/token");
    ASSERT_EQ(tokenRequests.size(), 1u); // the forged codes never reached the token endpoint
    EXPECT_NE(tokenRequests[0].body.find("code=4%2Fcode-"), std::string::npos);
}

TEST_F(LoopbackOAuthClientTest, ARequestBeforeTheWaitIsNotLost) {
    // The browser answers while the URL is still being opened, before the sign-in waits.
    auto oauth = client([&](const std::string& url) {
        browser.read(url);
        browser.call("code=" + browser.issueCode() + "&state=" + browser.param("state"));
    });
    EXPECT_FALSE(oauth.authorize().refreshToken.empty());
}

TEST_F(LoopbackOAuthClientTest, ProviderErrorEndsTheSignIn) {
    auto oauth = client([&](const std::string& url) {
        browser.read(url);
        browser.call("error=access_denied&state=" + browser.param("state"));
    });
    std::string text;
    EXPECT_EQ(errorKind([&] { oauth.authorize(); }, &text), GmailProviderError::Kind::oauthFailed);
    EXPECT_EQ(text, "OAuth returned error: access_denied");
    EXPECT_TRUE(server.requests("POST", "/token").empty());
    EXPECT_FALSE(test::canConnect(browser.port()));
}

TEST_F(LoopbackOAuthClientTest, TimesOutAndCancels) {
    auto oauth = client([&](const std::string& url) { browser.read(url); }, std::chrono::milliseconds(100));
    std::string text;
    EXPECT_EQ(errorKind([&] { oauth.authorize(); }, &text), GmailProviderError::Kind::oauthFailed);
    EXPECT_EQ(text, "Timed out waiting for the browser sign-in");
    EXPECT_FALSE(test::canConnect(browser.port()));

    std::stop_source stop;
    auto cancellable = client([&](const std::string& url) {
        browser.read(url);
        stop.request_stop();
    });
    EXPECT_EQ(errorKind([&] { cancellable.authorize(stop.get_token()); }), GmailProviderError::Kind::oauthCancelled);
    EXPECT_FALSE(test::canConnect(browser.port()));
}

TEST_F(LoopbackOAuthClientTest, TokenEndpointFailures) {
    auto oauth = client([&](const std::string& url) {
        browser.read(url);
        browser.call("code=" + browser.issueCode(false) + "&state=" + browser.param("state"));
    });
    std::string text;
    EXPECT_EQ(errorKind([&] { oauth.authorize(); }, &text), GmailProviderError::Kind::oauthFailed);
    EXPECT_EQ(text, "No refresh_token in response (was access_type=offline + prompt=consent passed?)");

    auto direct = client([](const std::string&) {});
    EXPECT_EQ(errorKind([&] { direct.exchangeCode("unknown", "verifier", 4242); }, &text), GmailProviderError::Kind::oauthFailed);
    EXPECT_EQ(text, R"(Token exchange returned 400: {"error":"invalid_grant","error_description":"Malformed auth code."})");

    server.setOverride([](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        return test::FakeReply{200, R"({"access_token":"a","refresh_token":"r","token_type":"Bearer"})", {}};
    });
    EXPECT_THROW(direct.exchangeCode("c", "v", 4242), DecodingError);
}

class TokenRefreshingTest : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }
    TokenRefreshing refreshing() {
        return TokenRefreshing{{"test-client-id", "test-client-secret", {OAuthClientConfig::gmailModifyScope}},
                               std::make_shared<URLSessionHTTPClient>(), server.tokenURL(), clock};
    }
    FakeGmailServer server;
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
};

TEST_F(TokenRefreshingTest, RefreshesAndTakesOverARotatedRefreshToken) {
    std::string refresh = server.issueRefreshToken();
    TokenSet old{"ya29.old", refresh, clock->now()};

    TokenSet kept = refreshing().refresh(old);
    EXPECT_EQ(kept.refreshToken, refresh);
    EXPECT_NE(kept.accessToken, old.accessToken);
    EXPECT_EQ(kept.expiresAt, clock->now() + 3599.0);

    auto form = server.requests("POST", "/token").back().form();
    EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"client_id", "test-client-id"},
                                                                      {"client_secret", "test-client-secret"},
                                                                      {"refresh_token", refresh},
                                                                      {"grant_type", "refresh_token"}}));

    server.setRotateRefreshTokens(true);
    TokenSet rotated = refreshing().refresh(old);
    EXPECT_NE(rotated.refreshToken, refresh);
    EXPECT_EQ(server.validRefreshTokens(), std::set<std::string>{rotated.refreshToken});
}

TEST_F(TokenRefreshingTest, Failures) {
    std::string text;
    EXPECT_EQ(errorKind([&] { refreshing().refresh({"a", "1//revoked", Date{}}); }, &text),
              GmailProviderError::Kind::authRefreshFailed);
    EXPECT_EQ(text, R"(HTTP 400: {"error":"invalid_grant","error_description":"Token has been expired or revoked."})");

    server.setOverride([](const test::RecordedRequest&) -> std::optional<test::FakeReply> {
        return test::FakeReply{200, R"({"access_token":"a","token_type":"Bearer"})", {}};
    });
    EXPECT_THROW(refreshing().refresh({"a", "r", Date{}}), DecodingError);
}

} // namespace
} // namespace qh
