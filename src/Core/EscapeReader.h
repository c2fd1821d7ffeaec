#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qh {

// The reading of the escapes that JSON and its neighbours write, shared by the JSON parser's
// checks and the secret scrubber, so both read a \u escape the same way.

// The value of a hex digit in either case; -1 for any other character.
int hexDigitValue(char c) noexcept;
// The value of `count` hex digits at `at`; none when they are not all there.
std::optional<char32_t> hexValueAt(std::string_view text, size_t at, size_t count) noexcept;

inline bool isHighSurrogate(char32_t unit) noexcept {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool isLowSurrogate(char32_t unit) noexcept {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A JSON \u escape: a high surrogate followed by the escape of a low one is one escape of 12
// characters.
struct UnicodeEscape {
    size_t length;  // 6, or 12 for a surrogate pair
    // None for half a surrogate pair without its other half.
    std::optional<char32_t> scalar;
};
// The \u escape whose backslash is at `at`, in either case of hex digits; none when the text there
// is not a backslash, a 'u' and four hex digits.
std::optional<UnicodeEscape> unicodeEscapeAt(std::string_view text, size_t at) noexcept;

}  // namespace qh
