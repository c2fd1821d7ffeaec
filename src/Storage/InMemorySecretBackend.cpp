#include "Storage/SecretBackend.h"

namespace qh {

namespace {
std::pair<std::string, std::string> key(const SecretItemQuery& query) { return {query.service, query.account}; }
}  // namespace

std::optional<SecretResult> InMemorySecretBackend::forced(Operation operation) {
    ++calls_[operation];
    if (auto it = forced_.find(operation); it != forced_.end())
        return SecretResult{it->second, "forced status " + std::to_string(it->second)};
    return std::nullopt;
}

SecretResult InMemorySecretBackend::add(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (auto result = forced(Operation::add)) return *result;
    if (!items_.emplace(key(query), std::string(data)).second) return {SecretStatus::duplicateItem, "duplicate item"};
    return {};
}

SecretResult InMemorySecretBackend::update(const SecretItemQuery& query, std::string_view data) {
    std::lock_guard lock(mutex_);
    if (auto result = forced(Operation::update)) return *result;
    auto it = items_.find(key(query));
    if (it == items_.end()) return {SecretStatus::itemNotFound, "no such item"};
    it->second = std::string(data);
    return {};
}

SecretResult InMemorySecretBackend::copyMatching(const SecretItemQuery& query, std::optional<std::string>& data) {
    std::lock_guard lock(mutex_);
    data.reset();
    if (auto result = forced(Operation::copyMatching)) return *result;
    auto it = items_.find(key(query));
    if (it == items_.end()) return {SecretStatus::itemNotFound, "no such item"};
    data = it->second;
    return {};
}

SecretResult InMemorySecretBackend::remove(const SecretItemQuery& query) {
    std::lock_guard lock(mutex_);
    if (auto result = forced(Operation::remove)) return *result;
    if (items_.erase(key(query)) == 0) return {SecretStatus::itemNotFound, "no such item"};
    return {};
}

void InMemorySecretBackend::forceStatus(Operation operation, std::optional<int32_t> status) {
    std::lock_guard lock(mutex_);
    if (status) forced_[operation] = *status;
    else forced_.erase(operation);
}

void InMemorySecretBackend::putItem(const SecretItemQuery& query, std::string data) {
    std::lock_guard lock(mutex_);
    items_[key(query)] = std::move(data);
}

std::optional<std::string> InMemorySecretBackend::item(const SecretItemQuery& query) const {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(key(query)); it != items_.end()) return it->second;
    return std::nullopt;
}

size_t InMemorySecretBackend::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

int InMemorySecretBackend::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

}  // namespace qh
