#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qh {

// Per-user settings by key. The application backs it with its settings file; tests use memory.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void remove(const std::string& key) = 0;
    // A missing or unreadable value reads as false.
    bool boolValue(const std::string& key) const;
    void setBool(const std::string& key, bool value) { setString(key, value ? "true" : "false"); }
};

class InMemorySettingsStore : public SettingsStore {
public:
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void remove(const std::string& key) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> values_;
};

}  // namespace qh
