#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Core/CredentialStores.h"
#include "Core/Error.h"
#include "Storage/SecretBackend.h"

namespace qh {

// A keychain call answered with a status the operation does not accept.
class KeychainError : public Error {
public:
    enum class Case { unexpectedStatus };
    static KeychainError unexpectedStatus(int32_t status, std::string detail = {});

    Case errorCase() const { return Case::unexpectedStatus; }
    int32_t status() const { return status_; }
    // Says what is missing (no session bus, no Secret Service, keyring locked) when that is known.
    std::string localizedDescription() const override;
    bool operator==(const KeychainError& other) const { return status_ == other.status_; }

private:
    KeychainError(int32_t status, std::string detail);
    int32_t status_;
    std::string detail_;
};

// One item per account under a fixed service, holding JSON text. Serialises its own calls.
class KeychainItemStore {
public:
    KeychainItemStore(std::string service, std::string accountSuffix, std::shared_ptr<SecretBackend> backend);

    const std::string& service() const { return service_; }
    std::optional<std::string> load(const UUID& accountID);
    void save(const std::string& data, const UUID& accountID);
    void remove(const UUID& accountID);

private:
    SecretItemQuery query(const UUID& accountID) const;

    std::mutex mutex_;
    std::string service_;
    std::string accountSuffix_;
    std::shared_ptr<SecretBackend> backend_;
};

// The OAuth token sets of Gmail accounts; the platform's keychain here is the desktop keyring.
class SystemKeychainTokenStore : public KeychainTokenStore {
public:
    explicit SystemKeychainTokenStore(std::string service, std::shared_ptr<SecretBackend> backend = nullptr);

    const std::string& service() const { return items_.service(); }
    std::optional<TokenSet> load(const UUID& accountID) override;
    void save(const TokenSet& tokens, const UUID& accountID) override;
    void remove(const UUID& accountID) override;

private:
    KeychainItemStore items_;
};

// The host, port, user name and password of IMAP accounts, in items named "<UUID>.imap".
class SystemKeychainIMAPCredentialStore : public IMAPCredentialStore {
public:
    explicit SystemKeychainIMAPCredentialStore(std::string service, std::shared_ptr<SecretBackend> backend = nullptr);

    const std::string& service() const { return items_.service(); }
    std::optional<IMAPCredentialBundle> load(const UUID& accountID) override;
    void save(const IMAPCredentialBundle& credentials, const UUID& accountID) override;
    void remove(const UUID& accountID) override;

private:
    KeychainItemStore items_;
};

// The process's connection to the desktop keyring, shared by every store that is given no backend.
std::shared_ptr<SecretBackend> systemSecretBackend();

}  // namespace qh
