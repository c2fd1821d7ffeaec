#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "Core/SettingsStore.h"

namespace qh {

// Which backend the application builds at its next start.
class AppMode {
public:
    enum Value { local, cloud };

    constexpr AppMode(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static constexpr std::string_view defaultsKey = "QuillharborAppMode";

    // The case with exactly this raw value, or none.
    static std::optional<AppMode> fromRawValue(std::string_view raw);
    // The stored mode; anything but exactly "cloud" reads as local.
    static AppMode fromDefaults(const SettingsStore& settings);
    // The mode stored in the application's standard settings store.
    static AppMode current();

    std::string_view rawValue() const { return value_ == cloud ? "cloud" : "local"; }
    constexpr operator Value() const { return value_; }  // NOLINT: switch and == on the case

private:
    Value value_;
};

}  // namespace qh

template <>
struct std::hash<qh::AppMode> {
    size_t operator()(const qh::AppMode& mode) const noexcept { return std::hash<std::string_view>{}(mode.rawValue()); }
};
