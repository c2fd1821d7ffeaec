#include "Core/Text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qh {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

using detail::asciiLower;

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

// Ill-formed sequences become U+FFFD (maximal subparts, as UnicodeString::fromUTF8 does). The
// decoder sees at most four bytes, so offsets never overflow its 32-bit index.
inline UChar32 nextCodePoint(std::string_view s, size_t& i) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + i;
    const auto length = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
    int32_t index = 0;
    UChar32 c = 0;
    U8_NEXT(p, index, length, c);
    i += static_cast<size_t>(index);
    return c < 0 ? kReplacement : c;
}

inline void appendScalar(std::string& out, UChar32 c) {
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

inline bool isASCIIByte(char c) noexcept { return static_cast<unsigned char>(c) < 0x80; }

static_assert(std::endian::native == std::endian::little, "asciiRunEnd reads words little-endian");

// Index of the first non-ASCII byte at or after `i`, or the size.
size_t asciiRunEnd(std::string_view s, size_t i) noexcept {
    while (i + 8 <= s.size()) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        const uint64_t high = word & 0x8080808080808080ULL;
        if (high != 0) return i + static_cast<size_t>(std::countr_zero(high) / 8);
        i += 8;
    }
    while (i < s.size() && isASCIIByte(s[i])) ++i;
    return i;
}

// The searchable form of a text: each canonical segment (a starter and the marks that belong
// to it, cut where NFC has a boundary, so equivalent texts cut alike) is mapped to
// NFD(fold(NFD(segment))). `starts` has one entry per byte plus one for the end: 1 where a
// segment's form begins, so that a match can be held to whole characters.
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

void appendCodePointUnicode(UChar32 c, std::string& out) {
    std::string encoded;
    appendScalar(encoded, c);
    appendSegmentUnicode(encoded, out);
}

// The folded form of one code point standing alone as a segment, through a small per-thread
// cache: mail uses few distinct characters, and ICU's normalisers are slow per call.
void appendSingleFolded(UChar32 c, std::string& out) {
    struct Entry {
        UChar32 codePoint = -1;
        uint8_t length = 0;
        char bytes[27] = {};
    };
    thread_local std::vector<Entry> cache(1024);
    Entry& entry = cache[static_cast<size_t>(c) & 1023];
    if (entry.codePoint != c) {
        std::string folded;
        if (u_getIntPropertyValue(c, UCHAR_NFD_QUICK_CHECK) == UNORM_YES &&
            !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) {
            appendScalar(folded, c);
        } else {
            appendCodePointUnicode(c, folded);
        }
        if (folded.size() > sizeof entry.bytes) {
            out += folded;
            return;
        }
        entry.codePoint = c;
        entry.length = static_cast<uint8_t>(folded.size());
        std::memcpy(entry.bytes, folded.data(), folded.size());
    }
    out.append(entry.bytes, entry.length);
}

void appendFoldedSegment(Folded& folded, std::string_view segment, bool wantStarts, bool fast,
                         std::optional<UChar32> single) {
    const size_t base = folded.text.size();
    if (fast && single) {
        appendSingleFolded(*single, folded.text);
    } else {
        appendSegmentUnicode(segment, folded.text);
    }
    if (wantStarts) {
        folded.starts.resize(folded.text.size(), 0);
        folded.starts[base] = 1;
    }
}

// Everything through ICU, one segment at a time.
void foldReference(std::string_view input, Folded& result, bool wantStarts) {
    result.text.clear();
    result.starts.clear();
    const icu::Normalizer2& composing = nfc();
    size_t i = 0;
    while (i < input.size()) {
        const size_t segmentStart = i;
        nextCodePoint(input, i);
        while (i < input.size()) {
            size_t next = i;
            if (composing.hasBoundaryBefore(nextCodePoint(input, next))) break;
            i = next;
        }
        appendFoldedSegment(result, input.substr(segmentStart, i - segmentStart), wantStarts, false, std::nullopt);
    }
    if (wantStarts) result.starts.push_back(1);
}

// The same form, with ASCII runs lowered in bulk and lone code points taken from the cache.
void foldFast(std::string_view input, Folded& result, bool wantStarts) {
    std::string& text = result.text;
    text.clear();
    result.starts.clear();
    const icu::Normalizer2& composing = nfc();
    const size_t size = input.size();
    size_t i = 0;
    while (i < size) {
        size_t segmentStart = i;
        UChar32 first = 0;
        if (isASCIIByte(input[i])) {
            const size_t runEnd = asciiRunEnd(input, i);
            size_t next = runEnd;
            // Every ASCII character starts a segment; the run's last one may take marks after it.
            const bool lastTakesMarks = runEnd < size && !composing.hasBoundaryBefore(nextCodePoint(input, next));
            const size_t bulkEnd = lastTakesMarks ? runEnd - 1 : runEnd;
            const size_t base = text.size();
            text.resize(base + (bulkEnd - i));
            for (size_t k = i; k < bulkEnd; ++k) text[base + (k - i)] = asciiLower(input[k]);
            if (wantStarts) result.starts.resize(text.size(), 1);
            i = bulkEnd;
            if (!lastTakesMarks) continue;
            segmentStart = i;
            first = static_cast<unsigned char>(input[i]);
            ++i;
        } else {
            first = nextCodePoint(input, i);
        }
        bool single = true;
        while (i < size && !isASCIIByte(input[i])) {
            size_t next = i;
            if (composing.hasBoundaryBefore(nextCodePoint(input, next))) break;
            i = next;
            single = false;
        }
        appendFoldedSegment(result, input.substr(segmentStart, i - segmentStart), wantStarts, true,
                            single ? std::optional<UChar32>(first) : std::nullopt);
    }
    if (wantStarts) result.starts.push_back(1);
}

// A match may not start on, nor be followed by, a mark that extends the previous character.
bool isGraphemeExtender(UChar32 c) noexcept {
    if (c < 0x80) return false;
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// Whether the needle's form found at [at, end) of the haystack's form covers whole characters.
bool isWholeMatch(const Folded& hay, size_t at, size_t end) {
    if (!hay.starts[at] || !hay.starts[end]) return false;
    const std::string_view h = hay.text;
    size_t probe = at;
    if (isGraphemeExtender(nextCodePoint(h, probe))) return false;
    probe = end;
    return end == h.size() || !isGraphemeExtender(nextCodePoint(h, probe));
}

bool searchFolded(const Folded& hay, std::string_view n) {
    const std::string_view h = hay.text;
    for (size_t at = h.find(n); at != std::string_view::npos; at = h.find(n, at + 1))
        if (isWholeMatch(hay, at, at + n.size())) return true;
    return false;
}

bool containsFolded(std::string_view haystack, std::string_view needle, bool fast) {
    if (needle.empty()) return false;
    // Buffers reused per thread; one huge text must not stay pinned in memory afterwards.
    thread_local Folded hay;
    thread_local Folded pattern;
    if (fast) {
        foldFast(haystack, hay, true);
        foldFast(needle, pattern, false);
    } else {
        foldReference(haystack, hay, true);
        foldReference(needle, pattern, false);
    }
    const bool found = searchFolded(hay, pattern.text);
    constexpr size_t kKeptCapacity = 1 << 20;
    if (hay.text.capacity() > kKeptCapacity) hay = Folded{};
    if (pattern.text.capacity() > kKeptCapacity) pattern = Folded{};
    return found;
}

// Non-ASCII code points whose folded form is all ASCII ("ß" -> "ss", "ﬁ" -> "fi", Kelvin
// sign -> "k"). Only they can take part in a match of an ASCII phrase.
const icu::UnicodeSet& foldsToASCII() {
    static const icu::UnicodeSet* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Hangul syllables decompose into jamo, never ASCII; leaving them out saves startup time.
        const icu::UnicodeSet candidates(
            icu::UnicodeString(u"[[:NFD_Quick_Check=No:][:Changes_When_Casefolded:]-[\\uAC00-\\uD7A3]]"), status);
        if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
        auto* set = new icu::UnicodeSet();
        for (int32_t r = 0; r < candidates.getRangeCount(); ++r) {
            for (UChar32 c = std::max<UChar32>(candidates.getRangeStart(r), 0x80); c <= candidates.getRangeEnd(r); ++c) {
                std::string folded;
                appendCodePointUnicode(c, folded);
                if (detail::isASCII(folded)) set->add(c);
            }
        }
        set->freeze();
        return set;
    }();
    return *instance;
}

enum class HaystackShape { ascii, nothingFoldsToASCII, other };

HaystackShape shapeOf(std::string_view s) {
    size_t i = asciiRunEnd(s, 0);
    if (i == s.size()) return HaystackShape::ascii;
    const icu::UnicodeSet& special = foldsToASCII();
    while (i < s.size()) {
        if (special.contains(nextCodePoint(s, i))) return HaystackShape::other;
        i = asciiRunEnd(s, i);
    }
    return HaystackShape::nothingFoldsToASCII;
}

// ASCII case-insensitive search of an ASCII needle; `accept` vets each place where it occurs.
template <class Accept>
bool asciiSearch(std::string_view haystack, std::string_view needle, Accept&& accept) {
    const size_t n = needle.size();
    if (n == 0 || n > haystack.size()) return false;
    const char* h = haystack.data();
    const char* p = needle.data();
    const size_t last = haystack.size() - n;  // last possible start
    auto matchesAt = [&](size_t at) {
        for (size_t k = 0; k < n; ++k) {
            if (asciiLower(h[at + k]) != asciiLower(p[k])) return false;
        }
        return accept(at);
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

// An ASCII needle in a text where no non-ASCII character folds to ASCII: a match is a run of
// ASCII characters, whole when the character after it starts a new one that is not an extender.
bool containsASCIINeedle(std::string_view haystack, std::string_view needle) {
    return asciiSearch(haystack, needle, [&](size_t at) {
        const size_t end = at + needle.size();
        if (end == haystack.size() || isASCIIByte(haystack[end])) return true;
        size_t next = end;
        const UChar32 c = nextCodePoint(haystack, next);
        if (!nfc().hasBoundaryBefore(c)) return false;
        std::string folded;
        appendSingleFolded(c, folded);
        size_t probe = 0;
        return !isGraphemeExtender(nextCodePoint(folded, probe));
    });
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

struct CaselessText::Form : Folded {};

CaselessText::CaselessText() : form_(std::make_unique<Form>()) {}
CaselessText::~CaselessText() = default;

void CaselessText::assign(std::string_view text) { foldFast(text, *form_, true); }

std::string_view CaselessText::folded() const { return form_->text; }

bool CaselessText::isWholeMatch(size_t begin, size_t end) const { return qh::isWholeMatch(*form_, begin, end); }

void CaselessText::release() { form_ = std::make_unique<Form>(); }

std::string caselessForm(std::string_view needle) {
    Folded form;
    foldFast(needle, form, false);
    return std::move(form.text);
}

std::string canonicalForm(std::string_view utf8) {
    if (detail::isASCII(utf8)) return std::string(utf8);
    std::string result;
    normalized(nfd(), utf8).toUTF8String(result);
    return result;
}

std::string uppercased(std::string_view utf8) {
    std::string result;
    if (detail::isASCII(utf8)) {
        result.assign(utf8);
        for (char& c : result)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
        return result;
    }
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toUpper(icu::Locale::getRoot());
    text.toUTF8String(result);
    return result;
}

namespace {

bool inTrimSet(UChar32 c, TrimSet set) {
    if (c == '\t') return true;
    const auto type = u_charType(c);
    if (type == U_SPACE_SEPARATOR) return true;
    if (set == TrimSet::blanks) return false;
    return type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR || (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

}  // namespace

std::string_view trimmed(std::string_view utf8, TrimSet set) {
    size_t begin = 0;
    while (begin < utf8.size()) {
        size_t next = begin;
        if (!inTrimSet(nextCodePoint(utf8, next), set)) break;
        begin = next;
    }
    size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last code point (at most four bytes, continuation bytes first).
        size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        size_t probe = start;
        const UChar32 c = nextCodePoint(utf8, probe);
        if (probe != end || !inTrimSet(c, set)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false;
    if (detail::isASCII(needle)) {
        switch (shapeOf(haystack)) {
            case HaystackShape::ascii: return asciiSearch(haystack, needle, [](size_t) { return true; });
            case HaystackShape::nothingFoldsToASCII: return containsASCIINeedle(haystack, needle);
            case HaystackShape::other: break;
        }
    }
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

std::string_view utf8Head(std::string_view utf8, size_t maximumBytes) noexcept {
    const auto continues = [&](size_t at) { return (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80; };
    size_t cut = std::min(maximumBytes, utf8.size());
    while (cut > 0 && cut < utf8.size() && continues(cut)) --cut;
    // A text that was cut short before it came here may end inside a character of its own.
    size_t start = cut;
    while (start > 0 && cut - start < 3 && continues(start - 1)) --start;
    if (start == 0) return utf8.substr(0, cut);
    const auto lead = static_cast<unsigned char>(utf8[start - 1]);
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return utf8.substr(0, cut - (start - 1) < length ? start - 1 : cut);
}

bool isValidUTF8(std::string_view bytes) noexcept {
    for (size_t i = asciiRunEnd(bytes, 0); i < bytes.size(); i = asciiRunEnd(bytes, i)) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + i;
        const auto length = static_cast<int32_t>(std::min<size_t>(bytes.size() - i, 4));
        int32_t index = 0;
        UChar32 c = 0;
        U8_NEXT(p, index, length, c);
        if (c < 0) return false;
        i += static_cast<size_t>(index);
    }
    return true;
}

std::u32string codePointsOf(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) out.push_back(static_cast<char32_t>(nextCodePoint(utf8, i)));
    return out;
}

void appendUTF8(std::string& out, char32_t scalar) {
    const bool isScalar = scalar <= 0x10FFFF && !(scalar >= 0xD800 && scalar <= 0xDFFF);
    appendScalar(out, isScalar ? static_cast<UChar32>(scalar) : kReplacement);
}

namespace {

// A stretch of the HTML that comes out as nothing: [begin, end).
struct Span {
    size_t begin;
    size_t end;
};

// The first `token` at or after `from` that does not start inside one of `hidden` (ordered, apart).
// `h` is where the look in `hidden` stands; searches from one caller only move forward.
size_t findVisible(std::string_view html, std::string_view token, size_t from, const std::vector<Span>& hidden,
                   size_t& h) {
    for (;;) {
        const size_t at = html.find(token, from);
        if (at == std::string_view::npos) return at;
        while (h < hidden.size() && hidden[h].end <= at) ++h;
        if (h == hidden.size() || hidden[h].begin > at) return at;
        from = hidden[h].end;
    }
}

// The elements `<name ...>...</name>` (the name in lower case), leftmost first: from the opening
// tag to the first closing one after it, as a lazy match would take them. What `hidden` covers
// neither opens nor closes one.
std::vector<Span> elementSpans(std::string_view html, std::string_view name, const std::vector<Span>& hidden) {
    const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
    std::vector<Span> spans;
    size_t h = 0;
    for (size_t from = 0;;) {
        const size_t begin = findVisible(html, open, from, hidden, h);
        if (begin == std::string_view::npos) break;
        // Without a '>' or a closing tag after this one, no later opening has them either.
        const size_t tagEnd = findVisible(html, ">", begin + open.size(), hidden, h);
        if (tagEnd == std::string_view::npos) break;
        const size_t closing = findVisible(html, close, tagEnd + 1, hidden, h);
        if (closing == std::string_view::npos) break;
        spans.push_back({begin, closing + close.size()});
        from = closing + close.size();
    }
    return spans;
}

// Spans of both lists, ordered, those inside another taken into it.
std::vector<Span> merged(std::vector<Span> a, const std::vector<Span>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
    std::vector<Span> out;
    for (const Span& span : a) {
        if (!out.empty() && span.begin < out.back().end)
            out.back().end = std::max(out.back().end, span.end);
        else
            out.push_back(span);
    }
    return out;
}

inline bool isASCIIWhiteSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// One walk over the text: scripts are found first and hide what they hold from the styles, both
// hide what they hold from the tags, and white space folds across whatever was dropped.
std::string stripHTML(std::string_view html) {
    const std::vector<Span> scripts = elementSpans(html, "script", {});
    const std::vector<Span> dropped = merged(scripts, elementSpans(html, "style", scripts));
    std::string out;
    out.reserve(html.size());
    bool space = false;  // white space seen since the last character put out
    bool tagsLeft = true;  // false once a '<' found no '>' after it: no later one will
    const auto put = [&](auto&& append) {
        if (space && !out.empty()) out += ' ';
        space = false;
        append();
    };
    size_t h = 0;  // the next dropped span
    for (size_t i = 0; i < html.size();) {
        if (h < dropped.size() && dropped[h].begin == i) {
            i = dropped[h++].end;
            continue;
        }
        const char c = html[i];
        if (c == '<' && tagsLeft) {
            size_t look = h;
            const size_t tagEnd = findVisible(html, ">", i + 1, dropped, look);
            if (tagEnd == std::string_view::npos) tagsLeft = false;
            // A tag holds at least one character that was not dropped.
            size_t next = i + 1, k = h;
            while (k < dropped.size() && dropped[k].begin == next && next < tagEnd) next = dropped[k++].end;
            if (tagEnd != std::string_view::npos && next < tagEnd) {
                i = tagEnd + 1;
                while (h < dropped.size() && dropped[h].begin < i) ++h;
                continue;
            }
        }
        if (isASCIIWhiteSpace(c)) {
            space = true;
            ++i;
            continue;
        }
        if (isASCIIByte(c)) {
            // A run of ordinary characters goes out whole.
            const size_t limit = h < dropped.size() ? dropped[h].begin : html.size();
            size_t end = i + 1;
            while (end < limit && isASCIIByte(html[end]) && html[end] != '<' && !isASCIIWhiteSpace(html[end])) ++end;
            put([&] { out.append(html.substr(i, end - i)); });
            i = end;
            continue;
        }
        const UChar32 code = nextCodePoint(html, i);
        if (u_isUWhiteSpace(code))
            space = true;
        else
            put([&] { appendScalar(out, code); });
    }
    out.shrink_to_fit();
    return out;
}

}  // namespace qh
