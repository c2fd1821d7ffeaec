#pragma once

#include "Core/Concurrency.h"
#include "Core/CredentialStores.h"
#include "Core/UUID.h"
#include "Providers/Gmail/HTTPClient.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qh {

// Adds one account's bearer token to every request, refreshes it shortly before it expires, and
// refreshes and resends once on a 401. The token lock covers only the token state, so requests run
// in parallel; refreshes take a lock of their own, so that concurrent requests share one refresh
// (the provider may rotate the refresh token, and a second refresh would present a revoked one).
class AuthorizingHTTPClient final : public HTTPClient {
public:
    using RefreshOperation = std::function<TokenSet(const TokenSet&)>;

    AuthorizingHTTPClient(std::shared_ptr<HTTPClient> inner, std::shared_ptr<KeychainTokenStore> tokenStore,
                          UUID accountID, RefreshOperation refresh,
                          std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());

    HTTPResult send(const HTTPRequest& request) override;
    TokenSet currentTokens();
    // Always asks the provider for new tokens.
    TokenSet refreshTokens(const TokenSet& current);

    std::optional<TokenSet> cachedTokens() const;

private:
    HTTPResult sendWith(const HTTPRequest& request, const TokenSet& tokens);
    // Tokens newer than `used`: the cached ones when another request has refreshed meanwhile,
    // else a refresh of its own.
    TokenSet tokensReplacing(const TokenSet& used);
    TokenSet refreshLocked(const TokenSet& current);

    const std::shared_ptr<HTTPClient> inner_;
    const std::shared_ptr<KeychainTokenStore> tokenStore_;
    const UUID accountID_;
    const RefreshOperation refresh_;
    const std::shared_ptr<Clock> clock_;
    std::mutex refreshMutex_; // taken before mutex_, never the other way round
    mutable std::mutex mutex_;
    std::optional<TokenSet> cachedTokens_;
};

} // namespace qh
