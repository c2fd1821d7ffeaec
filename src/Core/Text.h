#pragma once

#include <string>
#include <string_view>

// Unicode text helpers over ICU. Every function takes UTF-8; ill-formed bytes are read as
// U+FFFD, so no input can crash them. Pure ASCII input takes a fast path that gives the same
// answers as the full Unicode path.
namespace qh {

// Full Unicode lower-case mapping in the root locale ("İ" -> "i̇", final sigma -> "ς").
std::string lowercased(std::string_view utf8);

// Substring search that ignores letter case (full case folding: "ß" matches "ss") and
// canonical differences ("é" precomposed matches "e" + U+0301) and nothing else: a match
// covers whole characters, so it neither starts on nor ends before a combining mark or other
// grapheme extender ("cafe" is not found in "café"), and it does not split a character whose
// folding expands ("s" is not found in "ß"). An empty needle is never found.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// Equal as Unicode text: canonically equivalent forms are equal; letter case counts.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Order by Unicode scalar values of the NFC forms; letter case counts ("Archive" < "archive").
bool canonicalLess(std::string_view a, std::string_view b);

// The text without white space and line breaks (the Unicode White_Space characters) at either end.
std::string_view trimmed(std::string_view utf8) noexcept;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes) noexcept;
// The code points of UTF-8 text; ill-formed sequences read as U+FFFD.
std::u32string codePointsOf(std::string_view utf8);
// Appends a Unicode scalar value as UTF-8; anything else is appended as U+FFFD.
void appendUTF8(std::string& out, char32_t scalar);

// HTML reduced to plain text: script and style elements (lower-case names) removed with their
// content, every remaining tag removed, runs of white space folded to one blank, ends trimmed.
// Character references stay as written.
std::string stripHTML(std::string_view html);

namespace detail {
// The ICU paths without the ASCII shortcuts, so tests can hold the shortcuts to them.
std::string lowercasedUnicode(std::string_view utf8);
bool containsIgnoringCaseUnicode(std::string_view haystack, std::string_view needle);
bool canonicallyEqualUnicode(std::string_view a, std::string_view b);
bool canonicalLessUnicode(std::string_view a, std::string_view b);

bool isASCII(std::string_view text) noexcept;
inline char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
}  // namespace detail

}  // namespace qh
