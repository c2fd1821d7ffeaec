#include "Storage/SystemKeychainStores.h"

namespace qh {

namespace {

// The JSON library names the offending byte of text that is not UTF-8; for a secret that byte
// must not reach an error text.
template <class Value>
std::string encodeSecretValue(const Value& value) {
    try {
        return encodeJsonText(value);
    } catch (const nlohmann::json::exception&) {
        throw EncodingError("", "The value holds text that is not valid UTF-8.");
    }
}

}  // namespace

KeychainError::KeychainError(int32_t status, std::string detail)
    : Error(caseDescription("unexpectedStatus", {std::to_string(status)})), status_(status), detail_(std::move(detail)) {}

KeychainError KeychainError::unexpectedStatus(int32_t status, std::string detail) {
    return KeychainError(status, std::move(detail));
}

std::string KeychainError::localizedDescription() const {
    if (detail_.empty()) return description();
    return detail_ + " [" + description() + "]";
}

std::shared_ptr<SecretBackend> systemSecretBackend() {
    static const std::shared_ptr<SecretBackend> backend = makeLibsecretBackend();
    return backend;
}

KeychainItemStore::KeychainItemStore(std::string service, std::string accountSuffix,
                                     std::shared_ptr<SecretBackend> backend)
    : service_(std::move(service)),
      accountSuffix_(std::move(accountSuffix)),
      backend_(backend ? std::move(backend) : systemSecretBackend()) {}

SecretItemQuery KeychainItemStore::query(const UUID& accountID) const {
    return {service_, accountID.uuidString() + accountSuffix_};
}

std::optional<std::string> KeychainItemStore::load(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> data;
    const auto result = backend_->copyMatching(query(accountID), data);
    if (result.status == SecretStatus::itemNotFound) return std::nullopt;
    if (!result.ok()) throw KeychainError::unexpectedStatus(result.status, result.detail);
    return data;
}

void KeychainItemStore::save(const std::string& data, const UUID& accountID) {
    std::lock_guard lock(mutex_);
    const auto item = query(accountID);
    const auto updated = backend_->update(item, data);
    if (updated.ok()) return;
    if (updated.status != SecretStatus::itemNotFound)
        throw KeychainError::unexpectedStatus(updated.status, updated.detail);
    const auto added = backend_->add(item, data);
    if (!added.ok()) throw KeychainError::unexpectedStatus(added.status, added.detail);
}

void KeychainItemStore::remove(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    const auto result = backend_->remove(query(accountID));
    if (result.ok() || result.status == SecretStatus::itemNotFound) return;
    throw KeychainError::unexpectedStatus(result.status, result.detail);
}

SystemKeychainTokenStore::SystemKeychainTokenStore(std::string service, std::shared_ptr<SecretBackend> backend)
    : items_(std::move(service), "", std::move(backend)) {}

std::optional<TokenSet> SystemKeychainTokenStore::load(const UUID& accountID) {
    auto data = items_.load(accountID);
    if (!data) return std::nullopt;
    return decodeJsonText<TokenSet>(*data);
}

void SystemKeychainTokenStore::save(const TokenSet& tokens, const UUID& accountID) {
    items_.save(encodeSecretValue(tokens), accountID);
}

void SystemKeychainTokenStore::remove(const UUID& accountID) { items_.remove(accountID); }

SystemKeychainIMAPCredentialStore::SystemKeychainIMAPCredentialStore(std::string service,
                                                                     std::shared_ptr<SecretBackend> backend)
    : items_(std::move(service), ".imap", std::move(backend)) {}

std::optional<IMAPCredentialBundle> SystemKeychainIMAPCredentialStore::load(const UUID& accountID) {
    auto data = items_.load(accountID);
    if (!data) return std::nullopt;
    return decodeJsonText<IMAPCredentialBundle>(*data);
}

void SystemKeychainIMAPCredentialStore::save(const IMAPCredentialBundle& credentials, const UUID& accountID) {
    items_.save(encodeSecretValue(credentials), accountID);
}

void SystemKeychainIMAPCredentialStore::remove(const UUID& accountID) { items_.remove(accountID); }

}  // namespace qh
