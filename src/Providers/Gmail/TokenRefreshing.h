#pragma once

#include "Core/Concurrency.h"
#include "Core/CredentialStores.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/OAuthClientConfig.h"

#include <memory>
#include <string>

namespace qh {

// The refresh-token grant at the provider's token endpoint.
struct TokenRefreshing {
    OAuthClientConfig config;
    std::shared_ptr<HTTPClient> httpClient;
    std::string tokenURL = OAuthEndpoints{}.tokenURL;
    std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();

    // A new access token; a refresh token in the answer replaces the old one, which the provider
    // may stop accepting.
    TokenSet refresh(const TokenSet& tokens) const;
};

// A form-encoded POST to a token endpoint.
HTTPRequest makeTokenRequest(const std::string& tokenURL, const std::vector<std::pair<std::string, std::string>>& form);

} // namespace qh
