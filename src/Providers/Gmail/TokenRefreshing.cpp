#include "Providers/Gmail/TokenRefreshing.h"

#include "Core/Json.h"
#include "Providers/Gmail/GmailProviderError.h"

namespace qh {

HTTPRequest makeTokenRequest(const std::string& tokenURL, const std::vector<std::pair<std::string, std::string>>& form) {
    HTTPRequest request;
    request.url = tokenURL;
    request.method = "POST";
    request.timeoutSeconds = 60;
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body = encodeQuery(form);
    return request;
}

TokenSet TokenRefreshing::refresh(const TokenSet& tokens) const {
    HTTPRequest request = makeTokenRequest(tokenURL, {{"client_id", config.clientID},
                                                      {"client_secret", config.clientSecret},
                                                      {"refresh_token", tokens.refreshToken},
                                                      {"grant_type", "refresh_token"}});
    HTTPResult result = httpClient->send(request);
    if (result.response.statusCode != 200) {
        throw GmailProviderError::authRefreshFailed("HTTP " + std::to_string(result.response.statusCode) + ": " +
                                                    utf8OrEmpty(result.body));
    }
    Json json = parseJson(result.body);
    if (!json.is_object()) throwTypeMismatch("Dictionary", json, "");
    JsonObjectReader reader(json, JsonStyle::local, "");
    auto accessToken = reader.get<std::string>("access_token");
    auto expiresIn = reader.get<double>("expires_in");
    auto newRefreshToken = reader.getOptional<std::string>("refresh_token");
    TokenSet out;
    out.accessToken = std::move(accessToken);
    out.refreshToken = newRefreshToken && !newRefreshToken->empty() ? *newRefreshToken : tokens.refreshToken;
    out.expiresAt = clock->now() + expiresIn;
    return out;
}

} // namespace qh
