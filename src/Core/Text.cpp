#include "Core/Text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qh {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

inline char asciiLower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

const icu::Normalizer2& nfd() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status) || n == nullptr) throw std::runtime_error(u_errorName(status));
        return n;
    }();
    return *instance;
}

const icu::Normalizer2& nfc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status) || n == nullptr) throw std::runtime_error(u_errorName(status));
        return n;
    }();
    return *instance;
}

// Ill-formed sequences become U+FFFD (maximal subparts, as UnicodeString::fromUTF8 does).
inline UChar32 nextCodePoint(std::string_view s, size_t& i) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    auto index = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, index, length, c);
    i = static_cast<size_t>(index);
    return c < 0 ? kReplacement : c;
}

inline void appendUTF8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, c);  // c is a scalar value
    out.append(buffer, static_cast<size_t>(length));
}

icu::UnicodeString normalized(const icu::Normalizer2& form, std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString result = form.normalize(text, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    return result;
}

// A match may not start on, nor be followed by, a mark that extends the previous character.
bool isGraphemeExtender(UChar32 c) noexcept {
    if (c < 0x80) return false;
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// The searchable form of a text: each canonical segment (a starter and the marks that belong
// to it, cut where NFC has a boundary, so equivalent texts cut alike) is mapped to
// NFD(fold(NFD(segment))). `starts` marks the byte offsets where a segment begins, plus the end,
// so that a match can be held to whole characters.
struct Folded {
    std::string text;
    std::vector<uint8_t> starts;
};

void appendSegmentUnicode(std::string_view segment, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString s = nfd().normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size()))), status);
    s.foldCase(U_FOLD_CASE_DEFAULT);
    s = nfd().normalize(s, status);
    if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
    s.toUTF8String(out);
}

void markStart(Folded& folded) {
    folded.starts.resize(folded.text.size() + 1, 0);
    folded.starts.back() = 1;
}

void fold(std::string_view input, bool shortcuts, Folded& result, bool wantStarts) {
    result.text.clear();
    result.starts.clear();
    result.text.reserve(input.size() + input.size() / 8 + 8);
    const icu::Normalizer2& composing = nfc();
    size_t i = 0;
    while (i < input.size()) {
        const size_t segmentStart = i;
        const UChar32 first = nextCodePoint(input, i);
        // Extend the segment over every code point NFC cannot cut before.
        bool single = true;
        while (i < input.size()) {
            if (shortcuts && static_cast<unsigned char>(input[i]) < 0x80) break;  // ASCII always starts one
            size_t next = i;
            const UChar32 c = nextCodePoint(input, next);
            if (composing.hasBoundaryBefore(c)) break;
            i = next;
            single = false;
        }
        if (wantStarts) markStart(result);
        if (shortcuts && single) {
            if (first < 0x80) {
                result.text.push_back(asciiLower(static_cast<char>(first)));
                continue;
            }
            if (u_getIntPropertyValue(first, UCHAR_NFD_QUICK_CHECK) == UNORM_YES &&
                !u_hasBinaryProperty(first, UCHAR_CHANGES_WHEN_CASEFOLDED)) {
                appendUTF8(result.text, first);
                continue;
            }
        }
        appendSegmentUnicode(input.substr(segmentStart, i - segmentStart), result.text);
    }
    if (wantStarts) markStart(result);
}

bool containsFolded(std::string_view haystack, std::string_view needle, bool shortcuts) {
    if (needle.empty()) return false;
    thread_local Folded hay;
    thread_local Folded pattern;
    fold(haystack, shortcuts, hay, true);
    fold(needle, shortcuts, pattern, false);
    const std::string_view h = hay.text;
    const std::string_view n = pattern.text;
    size_t from = 0;
    while (true) {
        const size_t at = h.find(n, from);
        if (at == std::string_view::npos) return false;
        const size_t end = at + n.size();
        if (hay.starts[at] && hay.starts[end]) {
            size_t probe = at;
            const bool startsOnExtender = isGraphemeExtender(nextCodePoint(h, probe));
            probe = end;
            const bool endsBeforeExtender = end < h.size() && isGraphemeExtender(nextCodePoint(h, probe));
            if (!startsOnExtender && !endsBeforeExtender) return true;
        }
        from = at + 1;
    }
}

// ASCII case-insensitive search; the caller has checked that both texts are ASCII.
bool asciiContainsIgnoringCase(std::string_view haystack, std::string_view needle) noexcept {
    const size_t n = needle.size();
    if (n == 0 || n > haystack.size()) return false;
    const char* h = haystack.data();
    const char* p = needle.data();
    const size_t last = haystack.size() - n;  // last possible start
    auto matchesAt = [&](size_t at) noexcept {
        for (size_t k = 0; k < n; ++k) {
            if (asciiLower(h[at + k]) != asciiLower(p[k])) return false;
        }
        return true;
    };
    const char firstLower = asciiLower(p[0]);
    const char lastLower = asciiLower(p[n - 1]);
    size_t at = 0;
#if defined(__SSE2__)
    // Compare the needle's first and last bytes at 16 starts at once; verify the candidates.
    auto caseless = [](char c) { return c >= 'a' && c <= 'z'; };
    const __m128i firstWant = _mm_set1_epi8(firstLower);
    const __m128i lastWant = _mm_set1_epi8(lastLower);
    const __m128i firstBit = _mm_set1_epi8(caseless(firstLower) ? 0x20 : 0);
    const __m128i lastBit = _mm_set1_epi8(caseless(lastLower) ? 0x20 : 0);
    for (; at + 16 <= last + 1; at += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + at + n - 1));
        const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstBit), firstWant),
                                         _mm_cmpeq_epi8(_mm_or_si128(b, lastBit), lastWant));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq));
        while (mask != 0) {
            const auto bit = static_cast<size_t>(__builtin_ctz(mask));
            if (matchesAt(at + bit)) return true;
            mask &= mask - 1;
        }
    }
#endif
    for (; at <= last; ++at) {
        if (asciiLower(h[at]) == firstLower && asciiLower(h[at + n - 1]) == lastLower && matchesAt(at)) return true;
    }
    return false;
}

}  // namespace

namespace detail {

bool isASCII(std::string_view text) noexcept {
    const char* p = text.data();
    size_t size = text.size();
    uint64_t bits = 0;
    while (size >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        bits |= w[0] | w[1] | w[2] | w[3];
        if (bits & 0x8080808080808080ULL) return false;
        p += 32;
        size -= 32;
    }
    while (size >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        bits |= w;
        p += 8;
        size -= 8;
    }
    for (; size > 0; --size, ++p) bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ULL) == 0;
}

std::string lowercasedUnicode(std::string_view utf8) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string result;
    text.toUTF8String(result);
    return result;
}

bool containsIgnoringCaseUnicode(std::string_view haystack, std::string_view needle) {
    return containsFolded(haystack, needle, false);
}

bool canonicallyEqualUnicode(std::string_view a, std::string_view b) {
    return normalized(nfd(), a) == normalized(nfd(), b);
}

bool canonicalLessUnicode(std::string_view a, std::string_view b) {
    return normalized(nfc(), a).compareCodePointOrder(normalized(nfc(), b)) < 0;
}

}  // namespace detail

std::string lowercased(std::string_view utf8) {
    if (!detail::isASCII(utf8)) return detail::lowercasedUnicode(utf8);
    std::string result(utf8);
    for (char& c : result) c = asciiLower(c);
    return result;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (detail::isASCII(needle) && detail::isASCII(haystack)) return asciiContainsIgnoringCase(haystack, needle);
    return containsFolded(haystack, needle, true);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (detail::isASCII(a) && detail::isASCII(b)) return false;
    return detail::canonicallyEqualUnicode(a, b);
}

bool canonicalLess(std::string_view a, std::string_view b) {
    if (detail::isASCII(a) && detail::isASCII(b)) return a < b;
    return detail::canonicalLessUnicode(a, b);
}

}  // namespace qh
