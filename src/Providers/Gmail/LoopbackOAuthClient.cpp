#include "Providers/Gmail/LoopbackOAuthClient.h"

#include "Core/Json.h"
#include "Providers/Gmail/CallbackListener.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/PKCE.h"
#include "Providers/Gmail/TokenRefreshing.h"

namespace qh {

LoopbackOAuthClient::LoopbackOAuthClient(OAuthClientConfig config, std::shared_ptr<HTTPClient> httpClient,
                                         OpenURL openURL, OAuthEndpoints endpoints,
                                         std::chrono::milliseconds signInTimeout, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), httpClient_(std::move(httpClient)), openURL_(std::move(openURL)),
      endpoints_(std::move(endpoints)), signInTimeout_(signInTimeout), clock_(std::move(clock)) {}

std::string LoopbackOAuthClient::redirectURI(uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
}

TokenSet LoopbackOAuthClient::authorize(std::stop_token stop) {
    std::lock_guard guard(mutex_);
    const std::string verifier = makeCodeVerifier();
    const std::string challenge = codeChallenge(verifier);
    const std::string state = makeState();

    CallbackListener listener(state); // stopped on every way out of this function
    listener.start();
    const uint16_t port = listener.port();

    std::string scope;
    for (const auto& s : config_.scopes) {
        if (!scope.empty()) scope += ' ';
        scope += s;
    }
    std::string url = buildURL(endpoints_.authorizationURL, {},
                               {{"client_id", config_.clientID},
                                {"redirect_uri", redirectURI(port)},
                                {"response_type", "code"},
                                {"scope", scope},
                                {"access_type", "offline"},
                                {"prompt", "consent"},
                                {"state", state},
                                {"code_challenge", challenge},
                                {"code_challenge_method", "S256"}});
    openURL_(url);

    CallbackListener::Captured captured = listener.awaitCallback(stop, signInTimeout_);
    listener.stop();
    return exchangeCodeLocked(captured.code, verifier, port);
}

TokenSet LoopbackOAuthClient::exchangeCode(const std::string& code, const std::string& verifier, uint16_t port) {
    std::lock_guard guard(mutex_);
    return exchangeCodeLocked(code, verifier, port);
}

TokenSet LoopbackOAuthClient::exchangeCodeLocked(const std::string& code, const std::string& verifier, uint16_t port) {
    HTTPRequest request = makeTokenRequest(endpoints_.tokenURL, {{"client_id", config_.clientID},
                                                                 {"client_secret", config_.clientSecret},
                                                                 {"code", code},
                                                                 {"code_verifier", verifier},
                                                                 {"redirect_uri", redirectURI(port)},
                                                                 {"grant_type", "authorization_code"}});
    HTTPResult result = httpClient_->send(request);
    if (result.response.statusCode != 200) {
        throw GmailProviderError::oauthFailed("Token exchange returned " + std::to_string(result.response.statusCode) +
                                              ": " + utf8OrEmpty(result.body));
    }
    Json json = parseJson(result.body);
    if (!json.is_object()) throwTypeMismatch("Dictionary", json, "");
    JsonObjectReader reader(json, JsonStyle::local, "");
    auto accessToken = reader.get<std::string>("access_token");
    auto refreshToken = reader.getOptional<std::string>("refresh_token");
    auto expiresIn = reader.get<double>("expires_in");
    reader.get<std::string>("token_type");
    if (!refreshToken)
        throw GmailProviderError::oauthFailed(
            "No refresh_token in response (was access_type=offline + prompt=consent passed?)");
    return TokenSet{std::move(accessToken), std::move(*refreshToken), clock_->now() + expiresIn};
}

} // namespace qh
