#include "Features/Cloud/SecretScrubber.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

#include "Core/EscapeReader.h"
#include "Core/Text.h"
#include "Providers/Gmail/Base64.h"

namespace qh {

namespace {

// A secret cut short by an excerpt is taken out from this many characters on; a shorter head tells
// nothing of it, and matching shorter ones would blot out ordinary text. A secret shorter than this
// is taken out only where it stands whole, for the same reason.
constexpr size_t minimumSecretHead = 4;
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

// The named character references that HTML encoders write: the five of XML, and the Latin-1
// letters and signs, U+00A0 to U+00FF in order.
constexpr std::array<std::pair<std::string_view, char32_t>, 5> xmlReferences{
    {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
constexpr std::array<std::string_view, 96> latin1References{
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
    "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
    "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
    "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
    "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
    "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
// "&" and the longest name, without the ";".
constexpr size_t longestReference = 7;

std::optional<char32_t> namedReference(std::string_view name) {
    for (const auto& [known, scalar] : xmlReferences)
        if (name == known) return scalar;
    for (size_t i = 0; i < latin1References.size(); ++i)
        if (name == latin1References[i]) return static_cast<char32_t>(0xA0 + i);
    return std::nullopt;
}

// An HTML character reference at `at` (its "&"): "&#83;", "&#x53;" in either case, or "&amp;" and
// the other names above; what it reads as and how long it is.
std::optional<std::pair<std::string, size_t>> referenceAt(std::string_view text, size_t at) {
    const size_t semicolon = text.substr(at, longestReference + 3).find(';');
    if (semicolon == std::string_view::npos || semicolon < 2) return std::nullopt;
    const std::string_view body = text.substr(at + 1, semicolon - 1);
    const size_t length = semicolon + 1;
    if (body[0] != '#') {
        if (const auto scalar = namedReference(body)) return std::pair{utf8Of(*scalar), length};
        return std::nullopt;
    }
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > referenceDigits) return std::nullopt;
    char32_t value = 0;
    if (hex) {
        const auto read = hexValueAt(digits, 0, digits.size());
        if (!read) return std::nullopt;
        value = *read;
    } else {
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<char32_t>(c - '0');
        }
    }
    if (!isScalar(value)) return std::nullopt;
    return std::pair{utf8Of(value), length};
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

// The text with every character in lower case (one character for one, so "ß" stays), each still
// knowing where it was read from; bytes that are not UTF-8 stay as they are.
ReadText folded(const ReadText& in) {
    ReadText out;
    out.text.reserve(in.text.size());
    out.from.reserve(in.text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.text.data());
    const auto size = static_cast<int32_t>(in.text.size());
    for (int32_t i = 0; i < size;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        const std::pair span{in.from[static_cast<size_t>(start)].first,
                             in.from[static_cast<size_t>(i - 1)].second};
        if (c >= 0 && c < 0x80)
            appendRead(out, std::string(1, detail::asciiLower(static_cast<char>(c))), span);
        else if (c < 0)
            appendRead(
                out,
                std::string_view(in.text).substr(static_cast<size_t>(start), static_cast<size_t>(i - start)),
                span);
        else
            appendRead(out, utf8Of(static_cast<char32_t>(u_tolower(c))), span);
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
        return rest.size() <= longestReference + 2 && std::all_of(rest.begin(), rest.end(), [](char c) {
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
    // The longest escape is a surrogate pair of 12 bytes.
    for (size_t length = std::min<size_t>(text.size(), 11); length > 0; --length)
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
        // A short secret's base64 is as short: only its whole form, standing whole, is taken for it.
        made.base64Forms =
            made.onlyWhole ? std::vector<std::string>{base64Encode(secret)} : base64FormsOf(secret);
        secrets_.push_back(std::move(made));
    }
}

std::string SecretScrubber::scrub(std::string_view text, bool cutAtEnd) const {
    if (secrets_.empty()) return std::string(text);
    // Spans of the original to take out, found in the text as it stands and at every level of
    // escapes read, so that a secret matches in whatever form the server echoed it.
    std::vector<std::pair<size_t, size_t>> spans;
    auto take = [&](const ReadText& read, const std::string& found, bool onlyWhole) {
        const std::string& t = read.text;
        for (size_t at = t.find(found); at != std::string::npos; at = t.find(found, at + 1))
            if (!onlyWhole || standsWhole(t, at, found.size()))
                spans.emplace_back(read.from[at].first, read.from[at + found.size() - 1].second);
    };
    ReadText read = unread(text);
    for (size_t level = 0; level <= escapeLevelsRead; ++level) {
        const ReadText lower = folded(read);
        for (const auto& secret : secrets_) {
            take(lower, secret.folded, secret.onlyWhole);
            for (const auto& form : secret.base64Forms) take(read, form, secret.onlyWhole);
        }
        // Where an excerpt was cut, a secret's head may stand right before the cut, perhaps
        // followed by half an escape.
        const std::string& t = lower.text;
        std::vector<size_t> cuts;
        for (size_t at = t.find(cutMarker); at != std::string::npos;
             at = t.find(cutMarker, at + cutMarker.size()))
            cuts.push_back(at);
        if (cutAtEnd) cuts.push_back(t.size());
        for (const size_t cut : cuts) {
            if (cut == 0) continue;
            const size_t headEnd = cut - cutEscapeBytes(std::string_view(t).substr(0, cut));
            if (const auto head = secretHeadBefore(t, headEnd))
                spans.emplace_back(lower.from[headEnd - head].first, lower.from[cut - 1].second);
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

}  // namespace qh
