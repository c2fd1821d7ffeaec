/*
 * Holds the session token in memory under tokenMutex_, while operationMutex_ serialises load,
 * store and delete against the keychain. Store and delete change the cached token before touching
 * the keychain, so memory follows the caller even when the keychain fails. Every keychain
 * exception is caught and logged, never rethrown.
 */
#include "Features/Cloud/SessionManager.h"

#include "Features/Backend/AppLog.h"

namespace qh {

namespace {
// The platform's distant future: 4001-01-01 00:00:00 UTC.
constexpr Date distantFuture{63113904000.0};
}  // namespace

SessionManager::SessionManager(std::shared_ptr<KeychainTokenStore> tokenStore)
    : tokenStore_(std::move(tokenStore)) {}

const UUID& SessionManager::accountID() {
    // Parsed once, on the first call, then shared by every caller.
    static const UUID id = *UUID::fromString("00000000-0000-0000-0000-000000000001");
    return id;
}

std::optional<std::string> SessionManager::cachedToken() const {
    std::lock_guard lock(tokenMutex_);
    return cachedToken_;
}

void SessionManager::setCachedToken(std::optional<std::string> token) {
    std::lock_guard lock(tokenMutex_);
    cachedToken_ = std::move(token);
}

void SessionManager::loadToken() {
    // The operation lock is taken before the token lock inside setCachedToken, so cachedToken()
    // readers wait only for the token lock and never for the keychain.
    std::lock_guard operation(operationMutex_);
    try {
        auto stored = tokenStore_->load(accountID());
        // When nothing is stored, the token is cleared and the session is signed out. A throwing
        // load skips this line and leaves the cached token as it was.
        setCachedToken(stored ? std::optional<std::string>(std::move(stored->accessToken)) : std::nullopt);
    } catch (...) {
        AppLog::keychain().error("session token load failed: {}", describeCurrentException());
    }
}

void SessionManager::storeToken(const std::string& token) {
    std::lock_guard operation(operationMutex_);
    setCachedToken(token);
    try {
        // Saved under the fixed accountID, with an empty second field and the distant-future date.
        tokenStore_->save(TokenSet{token, "", distantFuture}, accountID());
    } catch (...) {
        AppLog::keychain().error("session token store failed: {}", describeCurrentException());
    }
}

void SessionManager::deleteToken() {
    std::lock_guard operation(operationMutex_);
    // Cleared before the keychain call, so a failing remove still leaves the session signed out in
    // memory.
    setCachedToken(std::nullopt);
    try {
        tokenStore_->remove(accountID());
    } catch (...) {
        AppLog::keychain().error("session token delete failed: {}", describeCurrentException());
    }
}

}  // namespace qh
