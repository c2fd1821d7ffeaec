#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qh {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // A random (version 4) identifier from the system's cryptographic generator.
    static UUID random();
    // Hyphenated 8-4-4-4-12 hexadecimal text in either letter case; none for anything else.
    static std::optional<UUID> fromString(std::string_view text);
    // Upper-case hyphenated text of 36 characters.
    std::string uuidString() const;

    auto operator<=>(const UUID&) const = default;
};

}  // namespace qh

template <>
struct std::hash<qh::UUID> {
    size_t operator()(const qh::UUID& id) const noexcept;
};
