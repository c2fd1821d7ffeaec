#include "Features/Cloud/SecretScrubber.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "Core/EscapeReader.h"
#include "Core/Text.h"
#include "Providers/Gmail/Base64.h"

namespace qh {

namespace {

// A secret cut short by an excerpt is taken out from this many characters on; a shorter head tells
// nothing of it, and matching shorter ones would blot out ordinary text. A secret shorter than this
// is taken out only where it stands whole, for the same reason.
constexpr size_t minimumSecretHead = 4;
// The base64 characters that carry as many bytes of a secret.
constexpr size_t minimumBase64Head = (minimumSecretHead * 4 + 2) / 3;
constexpr std::string_view redactedText = "<redacted>";
constexpr std::string_view cutMarker = "\u2026 [cut, ";
// Escapes read within escapes read: a JSON text quoted as a string inside another, percent-encoding
// inside either, and our own quoted texts around them.
constexpr size_t escapeLevelsRead = 3;

// A text with its escapes read, each byte knowing which bytes of the original it was read from.
struct ReadText {
    std::string text;
    std::vector<std::pair<size_t, size_t>> from;  // [begin, end) in the original, per byte
};

ReadText unread(std::string_view text) {
    ReadText out{std::string(text), {}};
    out.from.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) out.from.emplace_back(i, i + 1);
    return out;
}

std::string utf8Of(char32_t scalar) {
    std::string out;
    appendUTF8(out, scalar);
    return out;
}

bool isScalar(char32_t value) {
    return value <= 0x10FFFF && !isHighSurrogate(value) && !isLowSurrogate(value);
}

// The longest \u{...} our own quoted texts write.
constexpr size_t bracedEscapeDigits = 8;
// The longest numeric character reference's digits: U+10FFFF, in hex or in decimal.
constexpr size_t referenceDigits = 7;

// HTML's named character references: a name with its ";", or one of the older names that also
// stand without it. A few read as two characters.
struct NamedReference {
    std::string_view name;
    char32_t first;
    char32_t second;  // 0: none
};
constexpr NamedReference namedReferences[] = {
#include "Features/Cloud/HTMLReferences.inc"
};
constexpr size_t longestReferenceName = [] {
    size_t longest = 0;
    for (const auto& reference : namedReferences) longest = std::max(longest, reference.name.size());
    return longest;
}();

const NamedReference* namedReference(std::string_view name) {
    const auto* end = std::end(namedReferences);
    const auto* found = std::lower_bound(std::begin(namedReferences), end, name,
                                         [](const NamedReference& r, std::string_view n) { return r.name < n; });
    return found != end && found->name == name ? found : nullptr;
}

bool isASCIIAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A numeric reference's digits after "&#" or "&#x" at `at`, read as browsers read them: any number
// of leading zeros, and the ";" left out or not.
std::optional<std::pair<std::string, size_t>> numericReferenceAt(std::string_view text, size_t at, size_t start,
                                                                 bool hex) {
    size_t i = start;
    while (i < text.size() && text[i] == '0') ++i;
    const size_t significant = i;
    char32_t value = 0;
    for (; i < text.size(); ++i) {
        const int digit = hex ? hexDigitValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        if (digit < 0) break;
        if (i - significant == referenceDigits) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    }
    if (i == start || !isScalar(value)) return std::nullopt;
    if (i < text.size() && text[i] == ';') ++i;
    return std::pair{utf8Of(value), i - at};
}

// An HTML character reference at `at` (its "&"): "&#83;", "&#x53;" in either case, or a named one;
// what it reads as and how long it is.
std::optional<std::pair<std::string, size_t>> referenceAt(std::string_view text, size_t at) {
    const size_t start = at + 1;
    if (start < text.size() && text[start] == '#') {
        const bool hex = start + 1 < text.size() && (text[start + 1] == 'x' || text[start + 1] == 'X');
        return numericReferenceAt(text, at, start + (hex ? 2 : 1), hex);
    }
    size_t end = start;
    while (end < text.size() && end - start < longestReferenceName && isASCIIAlphanumeric(text[end])) ++end;
    auto read = [&](const NamedReference& reference, size_t nameLength) {
        std::string out = utf8Of(reference.first);
        if (reference.second) out += utf8Of(reference.second);
        return std::pair{std::move(out), nameLength + 1};
    };
    if (end < text.size() && text[end] == ';')
        if (const auto* reference = namedReference(text.substr(start, end + 1 - start)))
            return read(*reference, end + 1 - start);
    // The older names stand without ";", also right before other letters.
    for (size_t length = end - start; length > 0; --length)
        if (const auto* reference = namedReference(text.substr(start, length))) return read(*reference, length);
    return std::nullopt;
}

// One escape at `at`: what it reads as and how long it is; none for anything else, a lone
// surrogate or an escape cut short among them.
std::optional<std::pair<std::string, size_t>> escapeAt(std::string_view text, size_t at) {
    const char c = text[at];
    if (c == '%') {
        if (const auto byte = hexValueAt(text, at + 1, 2))
            return std::pair{std::string(1, static_cast<char>(*byte)), 3};
        return std::nullopt;
    }
    if (c == '&') return referenceAt(text, at);
    if (c != '\\' || at + 1 >= text.size()) return std::nullopt;
    const char kind = text[at + 1];
    if (kind != 'u') {
        // JSON's named escapes, and the \0 of our own quoted texts.
        static constexpr std::string_view names = "\"\\/bfnrt0";
        static constexpr std::string_view reads("\"\\/\b\f\n\r\t\0", names.size());
        const size_t named = names.find(kind);
        if (named == std::string_view::npos) return std::nullopt;
        return std::pair{std::string(1, reads[named]), 2};
    }
    if (at + 2 < text.size() && text[at + 2] == '{') {
        const size_t close = text.find('}', at + 3);
        if (close == std::string_view::npos || close == at + 3 || close - (at + 3) > bracedEscapeDigits)
            return std::nullopt;
        const auto scalar = hexValueAt(text, at + 3, close - (at + 3));
        if (!scalar || !isScalar(*scalar)) return std::nullopt;
        return std::pair{utf8Of(*scalar), close + 1 - at};
    }
    const auto escape = unicodeEscapeAt(text, at);
    if (!escape || !escape->scalar) return std::nullopt;
    return std::pair{utf8Of(*escape->scalar), escape->length};
}

// Appends `read` to `out` as read from the original bytes `span`.
void appendRead(ReadText& out, std::string_view read, std::pair<size_t, size_t> span) {
    for (const char c : read) {
        out.text += c;
        out.from.push_back(span);
    }
}

// One level of escapes read: JSON string escapes (\u in either case, surrogate pairs joined), the
// \u{...} and \0 of our own quoted texts, percent-encoding in either case and HTML character
// references. Never longer than what it reads.
ReadText readEscapes(const ReadText& in) {
    ReadText out;
    out.text.reserve(in.text.size());
    out.from.reserve(in.text.size());
    for (size_t i = 0; i < in.text.size();) {
        const auto escape = escapeAt(in.text, i);
        const size_t length = escape ? escape->second : 1;
        appendRead(out, escape ? std::string_view(escape->first) : std::string_view(in.text).substr(i, 1),
                   {in.from[i].first, in.from[i + length - 1].second});
        i += length;
    }
    return out;
}

// A few characters, without allocating: a compatibility decomposition is at most 18 characters long
// (U+FDFA), and one character's form as it compares no longer.
struct FewCharacters {
    std::array<UChar32, 32> characters{};
    size_t size = 0;
    void push_back(UChar32 c) {
        if (size < characters.size()) characters[size++] = c;
    }
    const UChar32* begin() const { return characters.data(); }
    const UChar32* end() const { return characters.data() + size; }
};

// The compatibility decomposition of `c` (NFKD's, "é" -> "e" + U+0301, fullwidth "Ｈ" -> "H"),
// appended: a text that shows the same letters compares the same.
void appendDecomposed(UChar32 c, FewCharacters& out) {
    static const UNormalizer2* const nfkd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2* instance = unorm2_getNFKDInstance(&status);
        return U_SUCCESS(status) ? instance : nullptr;
    }();
    std::array<UChar, 32> decomposition{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        nfkd ? unorm2_getDecomposition(nfkd, c, decomposition.data(), decomposition.size(), &status) : -1;
    if (U_FAILURE(status) || length < 0) {
        out.push_back(c);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 unit = 0;
        U16_NEXT(decomposition.data(), i, length, unit);
        out.push_back(unit);
    }
}

// One character as it compares, appended: the full case folding of its upper case, so that every
// letter case a server may write meets in one form ("ς", "σ" and "Σ"; "ß" and "SS"), decomposed
// before and after, so that a text normalised to NFC, NFD, NFKC or NFKD meets the others.
void appendCaseless(UChar32 c, FewCharacters& out) {
    FewCharacters decomposed;
    appendDecomposed(c, decomposed);
    for (const UChar32 part : decomposed) {
        std::array<UChar, 2> one{};
        int32_t length = 0;
        U16_APPEND_UNSAFE(one.data(), length, part);
        // Full case mappings of one character are at most three characters long.
        std::array<UChar, 8> upper{};
        std::array<UChar, 16> folding{};
        UErrorCode status = U_ZERO_ERROR;
        const int32_t upperLength = u_strToUpper(upper.data(), upper.size(), one.data(), length, "", &status);
        const int32_t foldedLength =
            u_strFoldCase(folding.data(), folding.size(), upper.data(), upperLength, U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) {
            out.push_back(part);
            continue;
        }
        for (int32_t i = 0; i < foldedLength;) {
            UChar32 unit = 0;
            U16_NEXT(folding.data(), i, foldedLength, unit);
            appendDecomposed(unit, out);
        }
    }
}

// appendCaseless() of `c`, from a few hundred recent characters: a text in one script repeats a
// few dozen, and every log line is compared so.
const FewCharacters& caselessForm(UChar32 c) {
    struct Slot {
        UChar32 c = -1;
        FewCharacters form;
    };
    using Slots = std::array<Slot, 256>;
    // Made on a thread's first use: a thread-local array itself would be copied into every thread
    // the process starts, those of Qt and of the libraries too, 36 KB each.
    thread_local std::unique_ptr<Slots> slots;
    if (!slots) slots = std::make_unique<Slots>();
    Slot& slot = (*slots)[static_cast<size_t>(c) % slots->size()];
    if (slot.c != c) {
        slot.c = c;
        slot.form = {};
        appendCaseless(c, slot.form);
    }
    return slot.form;
}

// Writes characters as they compare, each with the bytes of the original it was read from. The
// combining marks after a character are held until the next one and then put in canonical order,
// as NFD does; marks that move are taken as read from all of their bytes, so that what is taken out
// still covers whole characters. Marks that no secret holds are left out, their bytes going with
// the character before them, so that a secret is found inside a longer cluster ("é" followed by a
// dot below). Turkish writes "i" and "ı" in upper case as "İ" and "I": the dot above that "İ"
// decomposes to is dropped after an "i", so all four meet in "i".
class ComparedWriter {
  public:
    // `kept`: the marks to write, sorted; none: all of them.
    ComparedWriter(ReadText& out, const std::vector<UChar32>* kept) : out_(out), kept_(kept) {}

    void add(UChar32 c, std::pair<size_t, size_t> from) {
        const uint8_t combiningClass = c < 0x80 ? 0 : u_getCombiningClass(c);
        if (combiningClass != 0) {
            marks_.push_back(Mark{c, combiningClass, from});
            return;
        }
        flushMarks();
        write(c, combiningClass, from);
    }

    // Bytes that are not UTF-8, as they are.
    void addRaw(std::string_view bytes, std::pair<size_t, size_t> from) {
        flushMarks();
        lastWritten_ = out_.text.size();
        appendRead(out_, bytes, from);
        under_ = -1;
    }

    void finish() { flushMarks(); }

  private:
    static constexpr UChar32 combiningDotAbove = 0x0307;
    static constexpr uint8_t aboveClass = 230;

    struct Mark {
        UChar32 c;
        uint8_t combiningClass;
        std::pair<size_t, size_t> from;
    };

    void flushMarks() {
        const auto byClass = [](const Mark& a, const Mark& b) { return a.combiningClass < b.combiningClass; };
        if (!std::is_sorted(marks_.begin(), marks_.end(), byClass)) {
            std::stable_sort(marks_.begin(), marks_.end(), byClass);
            std::pair joint = marks_.front().from;
            for (const Mark& mark : marks_) {
                joint.first = std::min(joint.first, mark.from.first);
                joint.second = std::max(joint.second, mark.from.second);
            }
            for (Mark& mark : marks_) mark.from = joint;
        }
        for (const Mark& mark : marks_) {
            if (!kept_ || std::binary_search(kept_->begin(), kept_->end(), mark.c))
                write(mark.c, mark.combiningClass, mark.from);
            else
                coverWithLastWritten(mark.from);
        }
        marks_.clear();
    }

    void coverWithLastWritten(std::pair<size_t, size_t> from) {
        for (size_t i = lastWritten_; i < out_.from.size(); ++i) {
            out_.from[i].first = std::min(out_.from[i].first, from.first);
            out_.from[i].second = std::max(out_.from[i].second, from.second);
        }
    }

    void write(UChar32 c, uint8_t combiningClass, std::pair<size_t, size_t> from) {
        if (c == combiningDotAbove && under_ == 'i') return;
        if (combiningClass == 0 || combiningClass == aboveClass) under_ = c;
        lastWritten_ = out_.text.size();
        if (c < 0x80) {
            out_.text += static_cast<char>(c);
            out_.from.push_back(from);
            return;
        }
        std::array<char, 4> bytes{};
        int32_t length = 0;
        U8_APPEND_UNSAFE(bytes.data(), length, c);
        appendRead(out_, std::string_view(bytes.data(), static_cast<size_t>(length)), from);
    }

    ReadText& out_;
    const std::vector<UChar32>* kept_;
    std::vector<Mark> marks_;
    // Where the bytes of the last character written start.
    size_t lastWritten_ = 0;
    // The last character of class 0 or 230 (above) written: what a dot above would sit on.
    UChar32 under_ = -1;
};

// The text with every character as it compares, each still knowing where it was read from; bytes
// that are not UTF-8 stay as they are. `keptMarks` as ComparedWriter takes them.
ReadText folded(const ReadText& in, const std::vector<UChar32>* keptMarks = nullptr) {
    ReadText out;
    out.text.reserve(in.text.size());
    out.from.reserve(in.text.size());
    if (std::all_of(in.text.begin(), in.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (const char c : in.text) out.text += detail::asciiLower(c);
        out.from = in.from;
        return out;
    }
    ComparedWriter writer(out, keptMarks);
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.text.data());
    const auto size = static_cast<int32_t>(in.text.size());
    for (int32_t i = 0; i < size;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        const std::pair span{in.from[static_cast<size_t>(start)].first,
                             in.from[static_cast<size_t>(i - 1)].second};
        if (c < 0)
            writer.addRaw(
                std::string_view(in.text).substr(static_cast<size_t>(start), static_cast<size_t>(i - start)),
                span);
        else if (c < 0x80)
            writer.add(static_cast<unsigned char>(detail::asciiLower(static_cast<char>(c))), span);
        else
            for (const UChar32 part : caselessForm(c)) writer.add(part, span);
    }
    writer.finish();
    return out;
}

// The text without line breaks, as base64 that mail breaks every 76 characters reads.
ReadText withoutLineBreaks(const ReadText& in) {
    ReadText out;
    out.text.reserve(in.text.size());
    out.from.reserve(in.text.size());
    for (size_t i = 0; i < in.text.size(); ++i) {
        if (in.text[i] == '\r' || in.text[i] == '\n') continue;
        out.text += in.text[i];
        out.from.push_back(in.from[i]);
    }
    return out;
}

// Whether `text` is an escape cut short: what an excerpt's cut leaves of a whole one.
bool isCutEscape(std::string_view text) {
    if (text.empty()) return false;
    auto allHex = [](std::string_view digits) {
        return std::all_of(digits.begin(), digits.end(), [](char c) { return hexDigitValue(c) >= 0; });
    };
    if (text[0] == '%') return text.size() <= 2 && allHex(text.substr(1));
    if (text[0] == '&') {
        // "&", "&#", "&#x", digits or a name's head, none of them closed.
        const std::string_view rest = text.substr(1);
        return rest.size() < longestReferenceName + 2 && std::all_of(rest.begin(), rest.end(), [](char c) {
                   return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                          (c >= 'A' && c <= 'Z');
               });
    }
    if (text[0] != '\\') return false;
    if (text.size() == 1) return true;
    if (text[1] != 'u') return false;
    if (text.size() > 2 && text[2] == '{')
        return text.size() - 3 <= bracedEscapeDigits && allHex(text.substr(3));
    if (text.size() < 6) return allHex(text.substr(2));
    // A high surrogate whose low half was cut off.
    const auto unit = hexValueAt(text, 2, 4);
    if (!unit || !isHighSurrogate(*unit)) return false;
    const std::string_view rest = text.substr(6);
    return rest.size() < 6 &&
           (rest.empty() ||
            (rest[0] == '\\' && (rest.size() == 1 || (rest[1] == 'u' && allHex(rest.substr(2))))));
}

// How many bytes at the end of `text` are an escape cut short; 0 when none.
size_t cutEscapeBytes(std::string_view text) {
    // The longest escapes: a surrogate pair of 12 bytes, and the longest named reference.
    constexpr size_t longestCut = std::max<size_t>(11, longestReferenceName + 1);
    for (size_t length = std::min(text.size(), longestCut); length > 0; --length)
        if (isCutEscape(text.substr(text.size() - length))) return length;
    return 0;
}

// A letter, digit or any character beyond ASCII: what a word is made of.
bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') || byte == '_';
}

// Whether the `length` bytes at `at` stand whole: no part of a longer word on either side.
bool standsWhole(std::string_view text, size_t at, size_t length) {
    return (at == 0 || !isWordByte(text[at - 1])) &&
           (at + length == text.size() || !isWordByte(text[at + length]));
}

// What base64 writes of `secret` whatever bytes came before it (none, one or two of its group of
// three) and after it: the characters made of its bits alone, in the standard alphabet and the URL
// one. A secret alone is also written whole, with its padding.
std::vector<std::string> base64FormsOf(const std::string& secret) {
    std::vector<std::string> forms;
    auto add = [&](std::string form) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    for (size_t before = 0; before < 3; ++before) {
        const std::string bytes = std::string(before, '\0') + secret;
        const size_t first = (before * 8 + 5) / 6;
        const size_t last = bytes.size() * 8 / 6;
        add(base64Encode(bytes).substr(first, last - first));
        add(base64URLEncodeUnpadded(bytes).substr(first, last - first));
    }
    add(base64Encode(secret));
    return forms;
}

}  // namespace

SecretScrubber::SecretScrubber(const std::vector<std::string>& secrets) {
    std::vector<std::string> distinct;
    for (const auto& secret : secrets)
        if (!secret.empty() && std::find(distinct.begin(), distinct.end(), secret) == distinct.end())
            distinct.push_back(secret);
    std::stable_sort(distinct.begin(), distinct.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& secret : distinct) {
        Secret made;
        made.folded = folded(unread(secret)).text;
        made.onlyWhole = codePointsOf(secret).size() < minimumSecretHead;
        ReadText read = unread(secret);
        for (size_t level = 0; level < escapeLevelsRead && !made.onlyWhole; ++level) {
            ReadText next = readEscapes(read);
            if (next.text == read.text) break;
            read = std::move(next);
            // A form read down to a few characters would blot out ordinary text.
            if (codePointsOf(read.text).size() >= minimumSecretHead)
                made.foldedReadForms.push_back(folded(read).text);
        }
        // A short secret's base64 is as short: only its whole form, standing whole, is taken for it.
        made.base64Forms =
            made.onlyWhole ? std::vector<std::string>{base64Encode(secret)} : base64FormsOf(secret);
        const auto keepMarksOf = [this](const std::string& form) {
            for (const char32_t c : codePointsOf(form))
                if (c >= 0x80 && u_getCombiningClass(static_cast<UChar32>(c)) != 0)
                    keptMarks_.push_back(static_cast<UChar32>(c));
        };
        keepMarksOf(made.folded);
        for (const auto& form : made.foldedReadForms) keepMarksOf(form);
        secrets_.push_back(std::move(made));
    }
    std::sort(keptMarks_.begin(), keptMarks_.end());
    keptMarks_.erase(std::unique(keptMarks_.begin(), keptMarks_.end()), keptMarks_.end());
}

std::string SecretScrubber::scrub(std::string_view text, bool cutAtEnd) const {
    if (secrets_.empty()) return std::string(text);
    static const std::string foldedCutMarker = folded(unread(cutMarker)).text;
    // Spans of the original to take out, found in the text as it stands and at every level of
    // escapes read, so that a secret matches in whatever form the server echoed it.
    std::vector<std::pair<size_t, size_t>> spans;
    auto take = [&](const ReadText& read, const std::string& found, bool onlyWhole) {
        const std::string& t = read.text;
        for (size_t at = t.find(found); at != std::string::npos; at = t.find(found, at + 1))
            if (!onlyWhole || standsWhole(t, at, found.size()))
                spans.emplace_back(read.from[at].first, read.from[at + found.size() - 1].second);
    };
    // Where an excerpt was cut, a secret's head may stand right before the cut, perhaps followed by
    // half an escape; `headBefore` gives its length at a place, 0 for none.
    auto takeHeads = [&](const ReadText& read, std::string_view marker, const auto& headBefore) {
        const std::string& t = read.text;
        std::vector<size_t> cuts;
        for (size_t at = t.find(marker); at != std::string::npos; at = t.find(marker, at + marker.size()))
            cuts.push_back(at);
        if (cutAtEnd) cuts.push_back(t.size());
        for (const size_t cut : cuts) {
            if (cut == 0) continue;
            // What looks like half an escape may be the secret's own text: the head may end either side.
            for (const size_t headEnd : {cut, cut - cutEscapeBytes(std::string_view(t).substr(0, cut))})
                if (const size_t head = headBefore(t, headEnd))
                    spans.emplace_back(read.from[headEnd - head].first, read.from[cut - 1].second);
        }
    };
    const auto plainHead = [this](std::string_view t, size_t end) { return secretHeadBefore(t, end); };
    const auto base64Head = [this](std::string_view t, size_t end) { return base64HeadBefore(t, end); };
    ReadText read = unread(text);
    for (size_t level = 0; level <= escapeLevelsRead; ++level) {
        // The text as it compares, and, when it has line breaks, without them too: servers wrap long
        // lines, and mail breaks base64 every 76 characters.
        const ReadText lower = folded(read, &keptMarks_);
        const bool broken = read.text.find_first_of("\r\n") != std::string::npos;
        const ReadText unbrokenLower = broken ? withoutLineBreaks(lower) : ReadText{};
        const ReadText unbroken = broken ? withoutLineBreaks(read) : ReadText{};
        for (const ReadText* compared : {&lower, &unbrokenLower}) {
            if (compared == &unbrokenLower && !broken) continue;
            for (const auto& secret : secrets_) {
                take(*compared, secret.folded, secret.onlyWhole);
                for (const auto& form : secret.foldedReadForms) take(*compared, form, false);
            }
            takeHeads(*compared, foldedCutMarker, plainHead);
        }
        for (const ReadText* asRead : {static_cast<const ReadText*>(&read), &unbroken}) {
            if (asRead == &unbroken && !broken) continue;
            for (const auto& secret : secrets_)
                for (const auto& form : secret.base64Forms) take(*asRead, form, secret.onlyWhole);
            takeHeads(*asRead, cutMarker, base64Head);
        }
        if (level == escapeLevelsRead) break;
        ReadText next = readEscapes(read);
        if (next.text == read.text) break;
        read = std::move(next);
    }
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t i = 0; i < spans.size();) {
        auto [begin, end] = spans[i];
        for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
        out.append(text.substr(done, begin - done));
        out += redactedText;
        done = end;
    }
    out.append(text.substr(done));
    return out;
}

size_t SecretScrubber::secretHeadBefore(std::string_view folded, size_t end) const {
    for (const auto& secret : secrets_)
        for (size_t length = std::min(secret.folded.size() - 1, end); length >= minimumSecretHead; --length)
            if (folded.compare(end - length, length, secret.folded, 0, length) == 0) return length;
    return 0;
}

size_t SecretScrubber::base64HeadBefore(std::string_view text, size_t end) const {
    for (const auto& secret : secrets_) {
        if (secret.onlyWhole) continue;
        for (const auto& form : secret.base64Forms)
            for (size_t length = std::min(form.size() - 1, end); length >= minimumBase64Head; --length)
                if (text.compare(end - length, length, form, 0, length) == 0) return length;
    }
    return 0;
}

}  // namespace qh
