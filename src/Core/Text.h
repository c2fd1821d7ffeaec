#pragma once

#include <memory>
#include <string>
#include <string_view>

// Unicode text helpers over ICU. Every function takes UTF-8; ill-formed bytes are read as
// U+FFFD, so no input can crash them. Pure ASCII input takes a fast path that gives the same
// answers as the full Unicode path.
namespace qh {

// Full Unicode lower-case mapping in the root locale ("İ" -> "i̇", final sigma -> "ς").
std::string lowercased(std::string_view utf8);

// Full Unicode upper-case mapping in the root locale ("ß" -> "SS", dotless "ı" -> "I").
std::string uppercased(std::string_view utf8);

// Which code points trimming removes: blanks are the space separators (Zs, U+00A0 among them) and
// tab; white space and line breaks add the line and paragraph separators and LF, VT, FF, CR, NEL.
enum class TrimSet { blanks, whiteSpaceAndLineBreaks };
// The text without the code points of the set at either end.
std::string_view trimmed(std::string_view utf8, TrimSet set);

// Substring search that ignores letter case (full case folding: "ß" matches "ss") and
// canonical differences ("é" precomposed matches "e" + U+0301) and nothing else: a match
// covers whole characters, so it neither starts on nor ends before a combining mark or other
// grapheme extender ("cafe" is not found in "café"), and it does not split a character whose
// folding expands ("s" is not found in "ß"). An empty needle is never found.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle);

// A text kept in the form that containsIgnoringCase searches, for many searches in one text: the
// needle's caselessForm found in folded() at [begin, end) is a match when isWholeMatch(begin, end),
// and containsIgnoringCase(text, needle) holds exactly when there is such a match.
class CaselessText {
public:
    CaselessText();
    ~CaselessText();
    CaselessText(const CaselessText&) = delete;
    CaselessText& operator=(const CaselessText&) = delete;

    void assign(std::string_view text);
    std::string_view folded() const;
    bool isWholeMatch(size_t begin, size_t end) const;
    // Gives back the memory of a large text.
    void release();

private:
    struct Form;
    std::unique_ptr<Form> form_;
};
// The form of a needle searched for in CaselessText::folded().
std::string caselessForm(std::string_view needle);

// The canonical decomposition (NFD): two texts are canonicallyEqual exactly when their forms are equal.
std::string canonicalForm(std::string_view utf8);

// Equal as Unicode text: canonically equivalent forms are equal; letter case counts.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Order by Unicode scalar values of the NFC forms; letter case counts ("Archive" < "archive").
bool canonicalLess(std::string_view a, std::string_view b);

// The longest head of the text of at most `maximumBytes` that does not end inside a UTF-8 sequence,
// also where the text itself ends inside one.
std::string_view utf8Head(std::string_view utf8, size_t maximumBytes) noexcept;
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

// Protocol names (header fields, MIME types, schemes) compare without regard to ASCII case, and
// never through the C locale, which the GUI sets from the user's: a Turkish one keeps 'I' apart
// from 'i'.
inline bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (detail::asciiLower(a[i]) != detail::asciiLower(b[i])) return false;
    return true;
}

}  // namespace qh
