#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Core/Date.h"
#include "Core/Json.h"
#include "Core/UUID.h"

namespace qh {

struct TokenSet {
    std::string accessToken;
    std::string refreshToken;  // may be empty
    Date expiresAt;

    bool operator==(const TokenSet&) const = default;
};

struct IMAPCredentialBundle {
    std::string host;
    int64_t port = 993;
    std::string username;
    std::string password;

    bool operator==(const IMAPCredentialBundle&) const = default;
};

// One item per account id. load of a missing id gives none; remove of a missing id succeeds.
// Implementations report any other trouble by throwing.
template <class Value>
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<Value> load(const UUID& accountID) = 0;
    virtual void save(const Value& value, const UUID& accountID) = 0;
    virtual void remove(const UUID& accountID) = 0;
};

using KeychainTokenStore = CredentialStore<TokenSet>;
using IMAPCredentialStore = CredentialStore<IMAPCredentialBundle>;

template <class Value>
class InMemoryCredentialStore : public CredentialStore<Value> {
public:
    std::optional<Value> load(const UUID& accountID) override {
        std::lock_guard lock(mutex_);
        if (auto it = storage_.find(accountID); it != storage_.end()) return it->second;
        return std::nullopt;
    }
    void save(const Value& value, const UUID& accountID) override {
        std::lock_guard lock(mutex_);
        storage_.insert_or_assign(accountID, value);
    }
    void remove(const UUID& accountID) override {
        std::lock_guard lock(mutex_);
        storage_.erase(accountID);
    }

private:
    std::mutex mutex_;
    std::unordered_map<UUID, Value> storage_;
};

using InMemoryTokenStore = InMemoryCredentialStore<TokenSet>;
using InMemoryIMAPCredentialStore = InMemoryCredentialStore<IMAPCredentialBundle>;

template <>
struct JsonCodec<TokenSet> {
    static Json encode(const TokenSet& value, JsonStyle style);
    static TokenSet decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<IMAPCredentialBundle> {
    static Json encode(const IMAPCredentialBundle& value, JsonStyle style);
    static IMAPCredentialBundle decode(const Json& json, JsonStyle style, const std::string& path);
};

}  // namespace qh
