#include "Core/EscapeReader.h"

namespace qh {

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<char32_t> hexValueAt(std::string_view text, size_t at, size_t count) noexcept {
    if (at > text.size() || text.size() - at < count) return std::nullopt;
    char32_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const int digit = hexDigitValue(text[i]);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

namespace {

// The unit of the escape at `at`, whatever it is.
std::optional<char32_t> unitAt(std::string_view text, size_t at) noexcept {
    if (at >= text.size() || text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    return hexValueAt(text, at + 2, 4);
}

}  // namespace

std::optional<UnicodeEscape> unicodeEscapeAt(std::string_view text, size_t at) noexcept {
    const auto unit = unitAt(text, at);
    if (!unit) return std::nullopt;
    if (isLowSurrogate(*unit)) return UnicodeEscape{6, std::nullopt};
    if (!isHighSurrogate(*unit)) return UnicodeEscape{6, *unit};
    const auto low = unitAt(text, at + 6);
    if (!low || !isLowSurrogate(*low)) return UnicodeEscape{6, std::nullopt};
    return UnicodeEscape{12, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)};
}

}  // namespace qh
