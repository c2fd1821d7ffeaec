#pragma once

#include "Core/Concurrency.h"
#include "Core/CredentialStores.h"
#include "Providers/Gmail/HTTPClient.h"
#include "Providers/Gmail/OAuthClientConfig.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace qh {

// The browser sign-in: authorisation code with PKCE (S256) and a loopback redirect to 127.0.0.1.
class LoopbackOAuthClient {
public:
    using OpenURL = std::function<void(const std::string&)>;
    static constexpr std::chrono::minutes defaultSignInTimeout{5};

    LoopbackOAuthClient(OAuthClientConfig config, std::shared_ptr<HTTPClient> httpClient, OpenURL openURL,
                        OAuthEndpoints endpoints = {}, std::chrono::milliseconds signInTimeout = defaultSignInTimeout,
                        std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());

    // Runs one sign-in. A stop request ends it with oauthCancelled; the timeout with oauthFailed.
    TokenSet authorize(std::stop_token stop = {});
    TokenSet exchangeCode(const std::string& code, const std::string& verifier, uint16_t port);

    static std::string redirectURI(uint16_t port);

private:
    TokenSet exchangeCodeLocked(const std::string& code, const std::string& verifier, uint16_t port);

    const OAuthClientConfig config_;
    const std::shared_ptr<HTTPClient> httpClient_;
    const OpenURL openURL_;
    const OAuthEndpoints endpoints_;
    const std::chrono::milliseconds signInTimeout_;
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
};

} // namespace qh
