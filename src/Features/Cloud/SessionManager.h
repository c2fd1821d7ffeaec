#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/CredentialStores.h"
#include "Core/UUID.h"

namespace qh {

// Keeps the cloud session token in memory and in the keychain. Never talks to the server; keychain
// failures are logged under "keychain" and never reach the caller.
class SessionManager {
  public:
    explicit SessionManager(std::shared_ptr<KeychainTokenStore> tokenStore);

    // The fixed key of the session's keychain item, 00000000-0000-0000-0000-000000000001.
    static const UUID& accountID();

    // The in-memory token; none means signed out. Reads never touch the keychain.
    std::optional<std::string> cachedToken() const;
    bool hasToken() const { return cachedToken().has_value(); }
    std::optional<std::string> token() const { return cachedToken(); }

    // Reads the persisted token; a failing keychain keeps the token in memory as it was.
    void loadToken();
    // Adopts the token at once, then persists it.
    void storeToken(const std::string& token);
    // Forgets the token at once, then removes the persisted one.
    void deleteToken();

  private:
    void setCachedToken(std::optional<std::string> token);

    const std::shared_ptr<KeychainTokenStore> tokenStore_;
    // Serialises the keychain operations; the token itself has its own lock so that reads during
    // a keychain write already see the new state.
    std::mutex operationMutex_;
    mutable std::mutex tokenMutex_;
    std::optional<std::string> cachedToken_;
};

}  // namespace qh
