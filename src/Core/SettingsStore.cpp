#include "Core/SettingsStore.h"

namespace qh {

bool SettingsStore::boolValue(const std::string& key) const {
    const auto value = string(key);
    return value && (*value == "true" || *value == "1");
}

std::optional<std::string> InMemorySettingsStore::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

void InMemorySettingsStore::setString(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

void InMemorySettingsStore::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

}  // namespace qh
