#pragma once

// Generic-password items keyed by (service, account), reached through four operations that answer
// with the keychain's status codes.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qh {

namespace SecretStatus {
inline constexpr int32_t success = 0;
inline constexpr int32_t itemNotFound = -25300;
inline constexpr int32_t duplicateItem = -25299;
// No keychain can be reached (no session bus, no Secret Service, no default keyring).
inline constexpr int32_t notAvailable = -25291;
// The keychain is locked and cannot be unlocked without the user.
inline constexpr int32_t interactionNotAllowed = -25308;
inline constexpr int32_t internalComponent = -2070;
}  // namespace SecretStatus

struct SecretItemQuery {
    std::string service;
    std::string account;
};

struct SecretResult {
    int32_t status = SecretStatus::success;
    // What went wrong, for the user; never holds item data.
    std::string detail;

    bool ok() const { return status == SecretStatus::success; }
};

class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    // Creates the item; duplicateItem when one exists.
    virtual SecretResult add(const SecretItemQuery& query, std::string_view data) = 0;
    // Replaces the data of the existing item; itemNotFound when there is none.
    virtual SecretResult update(const SecretItemQuery& query, std::string_view data) = 0;
    // The item's data; itemNotFound when there is none.
    virtual SecretResult copyMatching(const SecretItemQuery& query, std::optional<std::string>& data) = 0;
    // itemNotFound when there is none.
    virtual SecretResult remove(const SecretItemQuery& query) = 0;
};

// Items in a map, for tests. Any operation can be made to answer a given status instead.
class InMemorySecretBackend : public SecretBackend {
public:
    enum class Operation { add, update, copyMatching, remove };

    SecretResult add(const SecretItemQuery& query, std::string_view data) override;
    SecretResult update(const SecretItemQuery& query, std::string_view data) override;
    SecretResult copyMatching(const SecretItemQuery& query, std::optional<std::string>& data) override;
    SecretResult remove(const SecretItemQuery& query) override;

    void forceStatus(Operation operation, std::optional<int32_t> status);
    // Stores raw item data directly, as another program might have written it.
    void putItem(const SecretItemQuery& query, std::string data);
    std::optional<std::string> item(const SecretItemQuery& query) const;
    size_t itemCount() const;
    // How many times each operation was asked.
    int calls(Operation operation) const;

private:
    std::optional<SecretResult> forced(Operation operation);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::map<Operation, int32_t> forced_;
    std::map<Operation, int> calls_;
};

// The desktop keyring through the Secret Service (libsecret). Connecting is deferred to the first
// operation, so creating it touches nothing.
std::shared_ptr<SecretBackend> makeLibsecretBackend();

}  // namespace qh
