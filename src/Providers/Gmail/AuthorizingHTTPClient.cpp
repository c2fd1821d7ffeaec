#include "Providers/Gmail/AuthorizingHTTPClient.h"

#include "Core/Error.h"
#include "Providers/Gmail/GmailProviderError.h"

namespace qh {

AuthorizingHTTPClient::AuthorizingHTTPClient(std::shared_ptr<HTTPClient> inner,
                                             std::shared_ptr<KeychainTokenStore> tokenStore, UUID accountID,
                                             RefreshOperation refresh, std::shared_ptr<Clock> clock)
    : inner_(std::move(inner)), tokenStore_(std::move(tokenStore)), accountID_(accountID), refresh_(std::move(refresh)),
      clock_(std::move(clock)) {}

std::optional<TokenSet> AuthorizingHTTPClient::cachedTokens() const {
    std::lock_guard guard(mutex_);
    return cachedTokens_;
}

TokenSet AuthorizingHTTPClient::currentTokens() {
    {
        std::lock_guard guard(mutex_);
        if (cachedTokens_) return *cachedTokens_;
    }
    std::optional<TokenSet> loaded = tokenStore_->load(accountID_);
    if (!loaded) throw GmailProviderError::noTokensForAccount(accountID_);
    std::lock_guard guard(mutex_);
    // Another request may have loaded, or already refreshed, meanwhile: its tokens are as new or newer.
    if (!cachedTokens_) cachedTokens_ = std::move(*loaded);
    return *cachedTokens_;
}

TokenSet AuthorizingHTTPClient::refreshTokens(const TokenSet& current) {
    std::lock_guard refreshing(refreshMutex_);
    return refreshLocked(current);
}

TokenSet AuthorizingHTTPClient::tokensReplacing(const TokenSet& used) {
    std::lock_guard refreshing(refreshMutex_);
    {
        std::lock_guard guard(mutex_);
        if (cachedTokens_ && cachedTokens_->accessToken != used.accessToken) return *cachedTokens_;
    }
    return refreshLocked(used);
}

TokenSet AuthorizingHTTPClient::refreshLocked(const TokenSet& current) {
    TokenSet fresh;
    try {
        fresh = refresh_(current);
    } catch (...) {
        throw GmailProviderError::authRefreshFailed(describeCurrentException());
    }
    tokenStore_->save(fresh, accountID_);
    std::lock_guard guard(mutex_);
    cachedTokens_ = fresh;
    return fresh;
}

HTTPResult AuthorizingHTTPClient::sendWith(const HTTPRequest& request, const TokenSet& tokens) {
    HTTPRequest authorized = request;
    authorized.headers.set("Authorization", "Bearer " + tokens.accessToken);
    return inner_->send(authorized);
}

HTTPResult AuthorizingHTTPClient::send(const HTTPRequest& request) {
    TokenSet tokens = currentTokens();
    if (tokens.expiresAt < clock_->now() + 60.0) tokens = tokensReplacing(tokens);
    HTTPResult first = sendWith(request, tokens);
    if (first.response.statusCode != 401) return first;
    TokenSet fresh = tokensReplacing(tokens);
    return sendWith(request, fresh);
}

} // namespace qh
