#include "MailProviderIMAP/MimeText.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/LargeAllocations.h"
#include "Core/Text.h"

namespace qh::MimeText {
namespace {

void initGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Keeps text valid UTF-8 whatever a broken part claimed.
std::string validUTF8(const char* data, size_t size) {
    if (!data || size == 0) return {};
    // Valid text, nearly all of it, is copied once, not through a glib copy as well.
    if (g_utf8_validate(data, static_cast<gssize>(size), nullptr)) return copiedLarge(std::string_view(data, size));
    gchar* fixed = g_utf8_make_valid(data, static_cast<gssize>(size));
    std::string out(fixed);
    g_free(fixed);
    return out;
}

// Base64 as mail carries it, a piece at a time: letters outside the alphabet are skipped, and
// padding ends its group, after which the text reads on (a sending program that joins parts pads
// each of them). A group the text ends inside is dropped.
class Base64Decoder {
  public:
    void decode(std::string_view in, std::string& out) {
        static const std::array<int8_t, 256> values = [] {
            std::array<int8_t, 256> table{};
            table.fill(-1);
            constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (size_t i = 0; i < alphabet.size(); ++i)
                table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
            return table;
        }();
        const size_t start = out.size();
        out.resize(start + in.size() / 4 * 3 + 3);
        char* written = out.data() + start;
        for (const char c : in) {
            const int value = values[static_cast<unsigned char>(c)];
            if (value >= 0) {
                bits_ = (bits_ << 6) | static_cast<uint32_t>(value);
                if (++count_ == 4) {
                    *written++ = static_cast<char>(bits_ >> 16);
                    *written++ = static_cast<char>(bits_ >> 8);
                    *written++ = static_cast<char>(bits_);
                    bits_ = 0;
                    count_ = 0;
                }
            } else if (c == '=') {
                if (count_ >= 2) *written++ = static_cast<char>(bits_ >> (count_ == 2 ? 4 : 10));
                if (count_ == 3) *written++ = static_cast<char>(bits_ >> 2);
                bits_ = 0;
                count_ = 0;
            }
        }
        out.resize(static_cast<size_t>(written - out.data()));
    }

  private:
    uint32_t bits_ = 0;
    int count_ = 0;
};

// Quoted-printable, a piece at a time. "=" and two hex digits (in either case) is a byte; "=", maybe
// blanks (transport padding, RFC 2045), then a line end is a soft break; any other "=" stays as
// written with the two characters after it, and one the text ends inside is dropped. Blanks that
// turn out not to pad a line end (two or more, or one and a lone CR) stay as written with their "=",
// and what follows them is decoded again, since it may begin an escape.
class QuotedPrintableDecoder {
  public:
    void decode(std::string_view in, std::string& out) {
        // Nothing decodes longer than it is written but what an earlier piece held back.
        const size_t start = out.size();
        out.resize(start + in.size() + held_.size() + 3);
        char* written = out.data() + start;
        const auto writeHeld = [&](std::initializer_list<char> after) {
            *written++ = '=';
            written = std::copy(held_.begin(), held_.end(), written);
            for (const char c : after) *written++ = c;
            state_ = State::text;
        };
        // Writes the "=" and what it held, and reads the character at hand again as text.
        const auto writeHeldAndReread = [&](bool lineFeedMissing) {
            *written++ = '=';
            written = std::copy(held_.begin(), held_.end(), written);
            if (lineFeedMissing) *written++ = '\r';
            state_ = State::text;
        };
        const char* at = in.data();
        const char* const end = at + in.size();
        while (at < end) {
            if (state_ == State::text) {
                const auto* equals = static_cast<const char*>(std::memchr(at, '=', static_cast<size_t>(end - at)));
                const char* stop = equals ? equals : end;
                written = std::copy(at, stop, written);
                at = stop;
                if (equals) {
                    ++at;
                    state_ = State::equals;
                }
                continue;
            }
            const char c = *at++;
            switch (state_) {
                case State::text:
                    break;
                case State::equals:
                    held_.clear();
                    if (c == '\n') {
                        state_ = State::text;
                    } else if (c == ' ' || c == '\t') {
                        held_ += c;
                        state_ = State::blanks;
                    } else {
                        held_ += c;
                        state_ = State::second;
                    }
                    break;
                case State::second: {
                    const char first = held_.front();
                    if (g_ascii_isxdigit(first) && g_ascii_isxdigit(c)) {
                        *written++ = static_cast<char>(g_ascii_xdigit_value(first) * 16 + g_ascii_xdigit_value(c));
                        state_ = State::text;
                    } else if (first == '\r' && c == '\n') {
                        state_ = State::text;
                    } else {
                        writeHeld({c});
                    }
                    break;
                }
                case State::blanks:
                    if (c == ' ' || c == '\t') {
                        held_ += c;
                    } else if (c == '\n') {
                        state_ = State::text;
                    } else if (c == '\r') {
                        state_ = State::blanksCR;
                    } else if (held_.size() == 1) {
                        writeHeld({c});  // "=" and the two characters after it
                    } else {
                        writeHeldAndReread(false);
                        --at;
                    }
                    break;
                case State::blanksCR:
                    if (c == '\n') {
                        state_ = State::text;
                    } else {
                        writeHeldAndReread(true);
                        --at;
                    }
                    break;
            }
        }
        out.resize(static_cast<size_t>(written - out.data()));
    }

  private:
    enum class State { text, equals, second, blanks, blanksCR };
    State state_ = State::text;
    // After an "=": the character after it, or the blanks after it.
    std::string held_;
};

// A converter is fed its text in pieces that end at a line end, so that no letter is split across
// two: glibc's TSCII converter reads a ligature byte differently when the next byte comes in the next
// piece. A line longer than this goes in pieces that end after an ASCII byte, where no letter is
// open either, or, when it has none, where this many bytes end.
constexpr size_t maxHeldLineBytes = 64 * 1024;

// Where a piece of text to convert may end: after its last line end, else, once the text is long,
// after its last ASCII byte, else at its end; 0 to wait for more.
size_t convertibleEnd(std::string_view text) {
    const size_t newline = text.rfind('\n');
    if (newline != std::string_view::npos) return newline + 1;
    if (text.size() < maxHeldLineBytes) return 0;
    const auto ascii = std::find_if(text.rbegin(), text.rend(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii == text.rend() ? text.size() : static_cast<size_t>(text.rend() - ascii);
}

// A part's text from its octets: decoded from its transfer encoding and converted from its charset,
// straight into a buffer sized once from the part's length, a piece at a time, so that a filter's
// own buffer holds one piece's output and not the whole text's.
std::string decodedOctets(std::string_view octets, GMimeContentEncoding encoding, std::string_view charsetName) {
    initGMime();
    const std::string charset(charsetName);
    const bool converts = !charset.empty() && g_ascii_strcasecmp(charset.c_str(), "utf-8") != 0 &&
                          g_ascii_strcasecmp(charset.c_str(), "us-ascii") != 0;
    GMimeFilter* converter = converts ? g_mime_filter_charset_new(charset.c_str(), "UTF-8") : nullptr;
    const bool byHand = encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    // Other encodings (uuencode) by GMime's own filter.
    GMimeFilter* otherDecoder = encoding != GMIME_CONTENT_ENCODING_DEFAULT && !byHand
                                    ? g_mime_filter_basic_new(encoding, FALSE)
                                    : nullptr;
    if (!converter && !byHand && !otherDecoder) return validUTF8(octets.data(), octets.size());
    // Decoding never lengthens a text; a byte of another charset becomes at most three in UTF-8.
    std::string text = reservedLarge(octets.size() * (converter ? 3 : 1) + 64);
    Base64Decoder base64;
    QuotedPrintableDecoder quotedPrintable;
    std::string decoded;  // what is decoded and not yet converted
    std::vector<char> input;
    const auto convert = [&](size_t length, bool complete) {
        char* out = nullptr;
        size_t outLength = 0;
        size_t outPrespace = 0;
        if (complete)
            g_mime_filter_complete(converter, decoded.data(), length, 0, &out, &outLength, &outPrespace);
        else
            g_mime_filter_filter(converter, decoded.data(), length, 0, &out, &outLength, &outPrespace);
        text.append(out, outLength);
        decoded.erase(0, length);
    };
    constexpr size_t piece = 64 * 1024;
    for (size_t at = 0; at <= octets.size(); at += piece) {
        const bool last = at + piece > octets.size();
        const std::string_view in = octets.substr(at, std::min(piece, octets.size() - at));
        std::string& target = converter ? decoded : text;
        if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
            base64.decode(in, target);
        } else if (encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
            quotedPrintable.decode(in, target);
        } else if (otherDecoder) {
            input.assign(in.begin(), in.end());  // the filter may work in its input
            char* out = nullptr;
            size_t outLength = 0;
            size_t outPrespace = 0;
            if (last)
                g_mime_filter_complete(otherDecoder, input.data(), input.size(), 0, &out, &outLength, &outPrespace);
            else
                g_mime_filter_filter(otherDecoder, input.data(), input.size(), 0, &out, &outLength, &outPrespace);
            target.append(out, outLength);
        } else {
            target.append(in);
        }
        if (!converter) continue;
        if (last)
            convert(decoded.size(), true);
        else if (const size_t end = convertibleEnd(decoded))
            convert(end, false);
    }
    if (converter) g_object_unref(converter);
    if (otherDecoder) g_object_unref(otherDecoder);
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return validUTF8(text.data(), text.size());
}

std::string decodedOctets(std::string_view octets, std::string_view encodingName, std::string_view charsetName) {
    const std::string encoding(encodingName);
    return decodedOctets(octets, g_mime_content_encoding_from_string(encoding.c_str()), charsetName);
}

// A parsed part's text: its octets as they stand, decoded as a part read alone is.
std::string decodedText(GMimePart* part, const char* charset) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GMimeStream* octets = g_mime_data_wrapper_get_stream(content);
    GMimeStream* memory = g_mime_stream_mem_new();
    g_mime_stream_reset(octets);
    g_mime_stream_write_to_stream(octets, memory);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    std::string text = decodedOctets(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len),
                                     g_mime_data_wrapper_get_encoding(content), charset ? charset : "");
    g_object_unref(memory);
    return text;
}

// Parts nested deeper than this are treated as absent: real mail stays far below, and hostile
// nesting would otherwise cost time with the square of its depth.
constexpr int kMaxPartDepth = 64;

struct Line {
    size_t begin = 0;
    size_t end = 0;   // before the line ending
    size_t next = 0;  // after the line ending
};

Line lineAt(std::string_view s, size_t pos) {
    const size_t newline = s.find('\n', pos);
    Line line{pos, newline == std::string_view::npos ? s.size() : newline,
              newline == std::string_view::npos ? s.size() : newline + 1};
    if (line.end > pos && s[line.end - 1] == '\r') --line.end;
    return line;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A header field line: a field name of printable ASCII, maybe blanks, then a colon.
bool isFieldLine(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':') ++i;
    if (i == 0) return false;
    while (i < line.size() && isBlank(line[i])) ++i;
    return i < line.size() && line[i] == ':';
}

// Skips blanks, line breaks and (nested) comments.
size_t skipSpaceAndComments(std::string_view s, size_t i) {
    int depth = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (depth > 0) {
            if (c == '\\') ++i;
            else if (c == '(') ++depth;
            else if (c == ')') --depth;
        } else if (c == '(') {
            depth = 1;
        } else if (!isBlank(c) && c != '\r' && c != '\n') {
            break;
        }
    }
    return i;
}

struct Entity {
    size_t headerEnd = 0;  // the header lines
    size_t bodyStart = 0;  // after the blank line, when there is one
    bool hasSeparator = false;
    std::string contentType;  // unfolded value of the first Content-Type field
    std::string transferEncoding;
};

// Reads the header block as a lenient reader does: it ends at a blank line, or before the first
// line that is neither a field nor the continuation of one.
Entity readHeader(std::string_view s, bool mayStartWithFromLine) {
    Entity entity;
    std::string* open = nullptr;  // the field whose continuation lines are collected
    size_t pos = 0;
    if (mayStartWithFromLine && s.substr(0, 5) == "From ") pos = lineAt(s, 0).next;  // mbox separator
    bool inField = false;
    while (pos < s.size()) {
        const Line line = lineAt(s, pos);
        const std::string_view text = s.substr(line.begin, line.end - line.begin);
        if (text.empty()) {
            entity.headerEnd = pos;
            entity.bodyStart = line.next;
            entity.hasSeparator = true;
            return entity;
        }
        if (inField && isBlank(text.front())) {
            if (open) *open += text;
        } else if (isFieldLine(text)) {
            inField = true;
            open = nullptr;
            const size_t colon = text.find(':');
            std::string_view name = text.substr(0, colon);
            while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
            std::string* target = equalsIgnoringASCIICase(name, "Content-Type")                ? &entity.contentType
                                  : equalsIgnoringASCIICase(name, "Content-Transfer-Encoding") ? &entity.transferEncoding
                                                                                               : nullptr;
            if (target && target->empty()) {
                open = target;
                *open = text.substr(colon + 1);
            }
        } else {
            break;
        }
        pos = line.next;
    }
    entity.headerEnd = pos;
    entity.bodyStart = pos;
    return entity;
}

struct MediaType {
    std::string type;     // lower case
    std::string subtype;  // lower case; empty when the header gave none
    std::optional<std::string> boundary;
    std::optional<std::string> charset;
};

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = detail::asciiLower(c);
    return out;
}

bool isTokenChar(char c) {
    return c > ' ' && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) { return std::all_of(text.begin(), text.end(), isTokenChar); }

MediaType parseMediaType(std::string_view value) {
    MediaType media;
    size_t i = skipSpaceAndComments(value, 0);
    size_t start = i;
    while (i < value.size() && isTokenChar(value[i])) ++i;
    media.type = lowerASCII(value.substr(start, i - start));
    i = skipSpaceAndComments(value, i);
    if (i < value.size() && value[i] == '/') {
        i = skipSpaceAndComments(value, i + 1);
        start = i;
        while (i < value.size() && isTokenChar(value[i])) ++i;
        media.subtype = lowerASCII(value.substr(start, i - start));
    }
    // Parameters: only the boundary matters here.
    while (true) {
        const size_t semicolon = value.find(';', i);
        if (semicolon == std::string_view::npos) break;
        i = skipSpaceAndComments(value, semicolon + 1);
        start = i;
        while (i < value.size() && isTokenChar(value[i])) ++i;
        const std::string name = lowerASCII(value.substr(start, i - start));
        i = skipSpaceAndComments(value, i);
        if (i >= value.size() || value[i] != '=') continue;
        i = skipSpaceAndComments(value, i + 1);
        std::string parameter;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                parameter += value[i];
            }
            if (i < value.size()) ++i;
        } else {
            start = i;
            while (i < value.size() && isTokenChar(value[i])) ++i;
            parameter = value.substr(start, i - start);
        }
        if (name == "boundary" && !media.boundary) media.boundary = parameter;
        if (name == "charset" && !media.charset) media.charset = parameter;
    }
    return media;
}

// "--boundary" or "--boundary--", then only blanks: the delimiter lines of RFC 2046.
enum class Delimiter { none, part, close };

Delimiter delimiterKind(std::string_view line, std::string_view boundary) {
    if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" || line.substr(2, boundary.size()) != boundary)
        return Delimiter::none;
    std::string_view rest = line.substr(boundary.size() + 2);
    Delimiter kind = Delimiter::part;
    if (rest.substr(0, 2) == "--") {
        kind = Delimiter::close;
        rest.remove_prefix(2);
    }
    for (char c : rest)
        if (!isBlank(c)) return Delimiter::none;
    return kind;
}

// Copies an entity, inserting the blank line a header lacks; multiparts and attached messages are
// walked the same way, and what lies below the depth limit is left out.
void normalise(std::string_view s, int depth, bool isMessage, bool defaultIsMessage, std::string& out) {
    const Entity entity = readHeader(s, isMessage && depth == 0);
    out.append(s.substr(0, entity.headerEnd));
    if (entity.hasSeparator) {
        out.append(s.substr(entity.headerEnd, entity.bodyStart - entity.headerEnd));
    } else {
        // The blank line takes the line ending the entity uses.
        const size_t newline = s.find('\n');
        const char* eol = newline != std::string_view::npos && newline > 0 && s[newline - 1] == '\r' ? "\r\n" : "\n";
        if (entity.headerEnd > 0 && s[entity.headerEnd - 1] != '\n') out += eol;
        out += eol;
    }
    const std::string_view body = s.substr(entity.bodyStart);
    const MediaType media = entity.contentType.empty() && defaultIsMessage ? MediaType{"message", "rfc822", {}, {}}
                                                                            : parseMediaType(entity.contentType);
    const std::string encoding = lowerASCII(entity.transferEncoding);
    const bool encoded = !encoding.empty() && encoding.find("bit") == std::string::npos &&
                         encoding.find("binary") == std::string::npos;
    const bool multipart = media.type == "multipart" && media.boundary && !media.boundary->empty();
    const bool attached = media.type == "message" && (media.subtype == "rfc822" || media.subtype == "global") && !encoded;
    if (!multipart && !attached) {
        out.append(body);
        return;
    }
    if (depth >= kMaxPartDepth) return;  // the parts inside would lie below the limit
    if (attached) {
        normalise(body, depth + 1, true, false, out);
        return;
    }
    const std::string& boundary = *media.boundary;
    const bool digest = media.subtype == "digest";
    size_t partStart = std::string_view::npos;  // inside a part since this offset
    size_t pos = 0;
    while (pos < body.size()) {
        const Line line = lineAt(body, pos);
        const Delimiter kind = delimiterKind(body.substr(line.begin, line.end - line.begin), boundary);
        if (kind == Delimiter::none) {
            if (partStart == std::string_view::npos) out.append(body.substr(line.begin, line.next - line.begin));
            pos = line.next;
            continue;
        }
        if (partStart != std::string_view::npos) {
            // The line ending before a delimiter belongs to the delimiter.
            size_t partEnd = line.begin;
            size_t lineEnding = 0;
            if (partEnd > partStart && body[partEnd - 1] == '\n') {
                lineEnding = partEnd - 1 > partStart && body[partEnd - 2] == '\r' ? 2 : 1;
            }
            normalise(body.substr(partStart, partEnd - lineEnding - partStart), depth + 1, false, digest, out);
            out.append(body.substr(partEnd - lineEnding, lineEnding));
        }
        out.append(body.substr(line.begin, line.next - line.begin));
        pos = line.next;
        if (kind == Delimiter::close) {
            out.append(body.substr(pos));  // the epilogue
            return;
        }
        partStart = pos;
    }
    if (partStart != std::string_view::npos) normalise(body.substr(partStart), depth + 1, false, digest, out);
}

// A message that is one text/plain or text/html part, most mail a poll sees and nearly every long
// text: its body as it stands, which is what the full parser would give the decoder, with its charset
// and transfer encoding. None for anything else, or for anything about the header that the parser
// might read otherwise (a repeated or commented field, another parameter, a disposition); those
// take the full parse.
struct SinglePart {
    std::string_view body;
    bool html = false;
    std::string_view charset;   // none: the text is UTF-8 or ASCII
    std::string_view encoding;  // none: as sent

    // UTF-8 or ASCII without a transfer encoding: the text is the body itself.
    bool asSent() const { return encoding.empty() && charset.empty(); }
    // The text in UTF-8, decoded as the full parser's part would be.
    std::string text() const {
        return asSent() ? validUTF8(body.data(), body.size()) : decodedOctets(body, encoding, charset);
    }
};

std::optional<SinglePart> singleTextPart(std::string_view s) {
    if (s.substr(0, 5) == "From ") return std::nullopt;
    std::optional<std::string_view> contentType, encoding;
    bool html = false;
    bool continuable = false;  // a folded line continues a field that is not read here
    size_t pos = 0;
    bool separated = false;
    while (pos < s.size()) {
        const Line line = lineAt(s, pos);
        const std::string_view text = s.substr(line.begin, line.end - line.begin);
        pos = line.next;
        if (text.empty()) {
            separated = true;
            break;
        }
        if (isBlank(text.front())) {
            if (!continuable) return std::nullopt;
            continue;
        }
        if (!isFieldLine(text)) return std::nullopt;
        std::string_view name = text.substr(0, text.find(':'));
        while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
        continuable = true;
        if (name.size() < 8 || !equalsIgnoringASCIICase(name.substr(0, 8), "Content-")) continue;
        std::optional<std::string_view>* field = equalsIgnoringASCIICase(name, "Content-Type") ? &contentType
                                                 : equalsIgnoringASCIICase(name, "Content-Transfer-Encoding")
                                                     ? &encoding
                                                     : nullptr;
        if (equalsIgnoringASCIICase(name, "Content-Disposition") || (field && *field)) return std::nullopt;
        if (!field) continue;
        *field = text.substr(text.find(':') + 1);
        continuable = false;
    }
    if (!separated) return std::nullopt;
    const auto token = [](std::string_view& v) {
        while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
        size_t n = 0;
        while (n < v.size() && isTokenChar(v[n])) ++n;
        const auto t = v.substr(0, n);
        v.remove_prefix(n);
        while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
        return t;
    };
    std::string_view transferEncoding, charset;
    if (encoding) {
        std::string_view v = *encoding;
        const auto t = token(v);
        if (!v.empty()) return std::nullopt;
        if (equalsIgnoringASCIICase(t, "quoted-printable") || equalsIgnoringASCIICase(t, "base64"))
            transferEncoding = t;
        else if (!(equalsIgnoringASCIICase(t, "7bit") || equalsIgnoringASCIICase(t, "8bit") ||
                   equalsIgnoringASCIICase(t, "binary")))
            return std::nullopt;
    }
    if (contentType) {
        std::string_view v = *contentType;
        if (!equalsIgnoringASCIICase(token(v), "text") || v.empty() || v.front() != '/') return std::nullopt;
        v.remove_prefix(1);
        const auto subtype = token(v);
        html = equalsIgnoringASCIICase(subtype, "html");
        if (!html && !equalsIgnoringASCIICase(subtype, "plain")) return std::nullopt;
        while (!v.empty()) {
            if (v.front() != ';') return std::nullopt;
            v.remove_prefix(1);
            const auto name = token(v);
            if (name.empty() && v.empty()) break;  // a trailing semicolon
            if (v.empty() || v.front() != '=') return std::nullopt;
            v.remove_prefix(1);
            std::string_view value;
            if (!v.empty() && v.front() == '"') {
                const auto close = v.find('"', 1);
                if (close == std::string_view::npos) return std::nullopt;
                value = v.substr(1, close - 1);
                v.remove_prefix(close + 1);
                while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
            } else {
                value = token(v);
            }
            if (equalsIgnoringASCIICase(name, "charset")) {
                if (value.empty()) return std::nullopt;
                if (!equalsIgnoringASCIICase(value, "utf-8") && !equalsIgnoringASCIICase(value, "us-ascii"))
                    charset = value;
            } else if (!equalsIgnoringASCIICase(name, "format") && !equalsIgnoringASCIICase(name, "delsp")) {
                return std::nullopt;
            }
            if (!std::all_of(value.begin(), value.end(), isTokenChar)) return std::nullopt;
        }
    }
    return SinglePart{s.substr(pos), html, charset, transferEncoding};
}

// HTML reduced to text; valid UTF-8 is read where it lies.
std::string htmlText(std::string_view html) {
    if (g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr)) return stripHTML(html);
    return stripHTML(validUTF8(html.data(), html.size()));
}

// RFC 5322 dates with their obsolete forms (two-digit years, zone names, comments); a zone glued
// to the time is read too. Anything else gives none, so that the caller falls back.
struct DateReader {
    std::string_view s;
    size_t i = 0;

    void skip() { i = skipSpaceAndComments(s, i); }
    bool atEnd() {
        skip();
        return i >= s.size();
    }
    std::string_view word() {
        const size_t start = i;
        while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
        return s.substr(start, i - start);
    }
    std::optional<int> number(size_t minDigits, size_t maxDigits) {
        const size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < maxDigits) value = value * 10 + (s[i++] - '0');
        if (i - start < minDigits || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
        return value;
    }
    bool accept(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
};

constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Minutes east of UTC for the zone names of RFC 5322; every other name counts as UTC ("-0000").
std::optional<int> zoneNameOffset(std::string_view name) {
    struct Zone {
        std::string_view name;
        int minutes;
    };
    static constexpr std::array<Zone, 10> zones{{{"ut", 0}, {"gmt", 0}, {"est", -300}, {"edt", -240}, {"cst", -360},
                                                 {"cdt", -300}, {"mst", -420}, {"mdt", -360}, {"pst", -480},
                                                 {"pdt", -420}}};
    const std::string lower = lowerASCII(name);
    for (const auto& zone : zones)
        if (zone.name == lower) return zone.minutes;
    if (name.empty()) return std::nullopt;
    return 0;
}

std::optional<Date> readDate(std::string_view text) {
    DateReader r{text};
    r.skip();
    const size_t start = r.i;
    const std::string_view dayName = r.word();
    if (!dayName.empty()) {
        if (std::find(kDays.begin(), kDays.end(), lowerASCII(dayName)) == kDays.end()) return std::nullopt;
        r.skip();
        r.accept(',');
    } else {
        r.i = start;
    }
    r.skip();
    const auto day = r.number(1, 2);
    r.skip();
    const std::string month = lowerASCII(r.word());
    const auto monthAt = std::find(kMonths.begin(), kMonths.end(), month);
    r.skip();
    const size_t yearStart = r.i;
    auto year = r.number(2, 4);
    if (!day || monthAt == kMonths.end() || !year) return std::nullopt;
    const size_t yearDigits = r.i - yearStart;
    if (yearDigits == 2) *year += *year < 50 ? 2000 : 1900;
    else if (yearDigits == 3) *year += 1900;
    r.skip();
    const auto hour = r.number(1, 2);
    if (!hour || !r.accept(':')) return std::nullopt;
    const auto minute = r.number(2, 2);
    if (!minute) return std::nullopt;
    std::optional<int> second = 0;
    if (r.accept(':')) second = r.number(2, 2);
    if (!second) return std::nullopt;
    r.skip();
    std::optional<int> offset;
    if (r.i < text.size() && (text[r.i] == '+' || text[r.i] == '-')) {
        const int sign = text[r.i++] == '-' ? -1 : 1;
        const auto zone = r.number(4, 4);
        if (!zone || *zone % 100 >= 60) return std::nullopt;
        offset = sign * (*zone / 100 * 60 + *zone % 100);
        r.skip();
        r.word();  // a zone name after the number says nothing more
    } else {
        offset = zoneNameOffset(r.word());
    }
    if (!offset || !r.atEnd() || *year < 1900 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    return Date::fromCivil(*year, static_cast<int>(monthAt - kMonths.begin()) + 1, *day,
                           *hour * 3600 + *minute * 60 + *second, int64_t{*offset} * 60);
}

// "text" without a subtype, which RFC 2045 reads as text/plain (GMime does not); with its charset.
std::optional<MediaType> textWithoutSubtype(GMimeObject* object) {
    const char* raw = g_mime_object_get_header(object, "Content-Type");
    if (!raw) return std::nullopt;
    MediaType media = parseMediaType(raw);
    if (media.type != "text" || !media.subtype.empty()) return std::nullopt;
    return media;
}

void collect(GMimeObject* object, Bodies& bodies) {
    if (GMIME_IS_MESSAGE_PART(object)) return;  // an attached message is not this message's text
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) collect(g_mime_multipart_get_part(multipart, i), bodies);
        return;
    }
    if (!GMIME_IS_PART(object) || GMIME_IS_MULTIPART(object)) return;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
    if (disposition && g_mime_content_disposition_is_attachment(disposition)) return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return;
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    if (!bodies.plain && g_mime_content_type_is_type(type, "text", "plain")) {
        bodies.plain = decodedText(GMIME_PART(object), charset);
    } else if (!bodies.html && g_mime_content_type_is_type(type, "text", "html")) {
        bodies.html = decodedText(GMIME_PART(object), charset);
    } else if (const auto text = bodies.plain ? std::nullopt : textWithoutSubtype(object)) {
        bodies.plain = decodedText(GMIME_PART(object), text->charset ? text->charset->c_str() : nullptr);
    }
}

// RFC 2047 encoded-words. Each word is decoded on its own; the bytes of adjacent words in one
// charset are joined before conversion, since senders split a character across two words.

bool isLinearWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isBase64Letter(char c) { return g_ascii_isalnum(c) || c == '+' || c == '/'; }

// A word decodes on its own, so padding ends only its own groups, and padding that ends no group
// is ignored; an unpadded last group keeps its bytes.
std::string decodeBase64Word(std::string_view text) {
    while (!text.empty() && !isBase64Letter(text.back())) text.remove_suffix(1);
    std::string out(text.size() / 4 * 3 + 3, '\0');
    auto* bytes = reinterpret_cast<guchar*>(out.data());
    gint state = 0;
    guint save = 0;
    gsize length = g_base64_decode_step(text.data(), text.size(), bytes, &state, &save);
    const gint pending = std::abs(state);
    if (pending >= 2)
        length += g_base64_decode_step("==", static_cast<gsize>(4 - pending), bytes + length, &state, &save);
    out.resize(length);
    return out;
}

// An "=" that starts no hex pair stays as it is.
std::string decodeQWord(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && g_ascii_isxdigit(text[i + 1]) && g_ascii_isxdigit(text[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(text[i + 1]) * 16 + g_ascii_xdigit_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Invalid bytes become "?" one by one, NULs too, as GMime does for UTF-8 words.
void appendUTF8Checked(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const char* end = nullptr;
        const bool valid = g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), &end);
        const size_t good = static_cast<size_t>(end - bytes.data());
        out.append(bytes.substr(0, good));
        if (valid) return;
        out += '?';
        bytes.remove_prefix(good + 1);
    }
}

// Text outside encoded-words: an 8-bit word is read as UTF-8 when it is valid UTF-8, else as
// ISO-8859-1, the choice GMime makes for such text; by hand, as a header may hold thousands.
void appendRawText(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const bool space = isLinearWhiteSpace(text[i]);
        bool eightBit = false;
        size_t j = i;
        for (; j < text.size() && isLinearWhiteSpace(text[j]) == space; ++j)
            eightBit = eightBit || static_cast<unsigned char>(text[j]) >= 0x80;
        const std::string_view word = text.substr(i, j - i);
        if (eightBit && !g_utf8_validate(word.data(), static_cast<gssize>(word.size()), nullptr)) {
            for (const char c : word) {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x80) {
                    out += c == '\0' ? '?' : c;
                } else {
                    out += static_cast<char>(0xC0 | (byte >> 6));
                    out += static_cast<char>(0x80 | (byte & 0x3F));
                }
            }
        } else {
            out.append(word);
        }
        i = j;
    }
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The name glibc looks a charset up by, for a name of letters, digits and "-_.:" alone: it only
// upper-cases such a name. None for other names, which glibc rewrites first.
std::optional<std::string> lookupName(std::string_view iconvName) {
    if (iconvName.empty()) return std::nullopt;
    std::string name;
    name.reserve(iconvName.size());
    for (const char c : iconvName) {
        if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':') return std::nullopt;
        name += g_ascii_toupper(c);
    }
    return name;
}

// What a converter makes of `bytes` from its present state, flushed: the text and how it ended.
std::string probeReading(iconv_t cd, std::string_view bytes) {
    std::string out(64, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    const int error = result == static_cast<size_t>(-1) ? errno : 0;
    iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    out.resize(out.size() - outLeft);
    return out + '|' + std::to_string(error) + '|' + std::to_string(inLeft);
}

// glibc's reset leaves the byte order that a UTF-16, UTF-32 or UNICODE converter took from a
// byte-order mark, so such a converter reads the next text in it. Told by trying, as any alias or
// spelling may name those charsets: texts marked in either order, each read after the one before,
// must read as a fresh converter reads them.
bool keepsStateOverReset(iconv_t cd, const char* iconvName) {
    static constexpr std::array<std::string_view, 4> marked{
        std::string_view("\xFE\xFF\0b", 4), std::string_view("\xFF\xFE" "a\0", 4),
        std::string_view("\0\0\xFE\xFF\0\0\0b", 8), std::string_view("\xFF\xFE\0\0a\0\0\0", 8)};
    bool keeps = false;
    for (const std::string_view text : marked) {
        const std::string read = probeReading(cd, text);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const iconv_t fresh = iconv_open("UTF-8", iconvName);
        if (fresh == kNoConverter) return true;
        keeps = keeps || probeReading(fresh, text) != read;
        iconv_close(fresh);
    }
    return keeps;
}

// Converters to UTF-8, kept for the thread's life: closing the last converter of a charset makes
// glibc unload its module, and opening one again loads it again, milliseconds each time. A
// converter opened under a name glibc looks up as written stays open, so only the charsets glibc
// knows bound them; recent names as written find theirs without asking GMime, and names iconv cannot
// open, or that glibc rewrites, are kept among those only.
class Converters {
    struct Opened {
        iconv_t cd = kNoConverter;
        std::string iconvName;
        // Used only to keep the module loaded: each conversion opens a converter of its own.
        bool freshEachUse = false;

        ~Opened() {
            if (cd != kNoConverter) iconv_close(cd);
        }
    };

  public:
    // A converter for one conversion, in its initial state.
    class Use {
      public:
        explicit Use(iconv_t cd = kNoConverter, bool own = false) : cd_(cd), own_(own) {}
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() {
            if (own_ && cd_ != kNoConverter) iconv_close(cd_);
        }
        iconv_t cd() const { return cd_; }

      private:
        iconv_t cd_;
        bool own_;
    };

    Converters() = default;
    Converters(const Converters&) = delete;
    Converters& operator=(const Converters&) = delete;

    // The converter for `charset`; kNoConverter when iconv cannot open it.
    Use get(const std::string& charset) {
        const Opened* opened = find(charset);
        if (!opened) return Use();
        if (opened->freshEachUse) return Use(iconv_open("UTF-8", opened->iconvName.c_str()), true);
        iconv(opened->cd, nullptr, nullptr, nullptr, nullptr);
        return Use(opened->cd);
    }

  private:
    const Opened* find(const std::string& charset) {
        ++clock_;
        for (Recent& recent : recent_) {
            if (!equalsIgnoringASCIICase(recent.charset, charset)) continue;
            recent.lastUse = clock_;
            return recent.opened;
        }
        // Names this long are no charset's and are not kept; "x-unknown" names none either (GMime
        // would read it in the locale's charset).
        if (charset.size() > kMaxNameLength) return nullptr;
        Recent recent{charset, nullptr, nullptr, clock_};
        if (!equalsIgnoringASCIICase(charset, "x-unknown")) {
            const char* iconvName = g_mime_charset_iconv_name(charset.c_str());
            const auto name = iconvName ? lookupName(iconvName) : std::nullopt;
            if (const auto known = name ? byLookupName_.find(*name) : byLookupName_.end();
                known != byLookupName_.end()) {
                recent.opened = known->second.get();
            } else if (auto made = iconvName ? open(iconvName) : nullptr) {
                recent.opened = made.get();
                if (name) byLookupName_.emplace(*name, std::move(made));
                else recent.own = std::move(made);
            }
        }
        if (recent_.size() == kMaxRecent)
            recent_.erase(std::min_element(recent_.begin(), recent_.end(), [](const Recent& a, const Recent& b) {
                return a.lastUse < b.lastUse;
            }));
        recent_.push_back(std::move(recent));
        return recent_.back().opened;
    }

    static std::unique_ptr<Opened> open(const char* iconvName) {
        const iconv_t cd = iconv_open("UTF-8", iconvName);
        if (cd == kNoConverter) return nullptr;
        auto opened = std::make_unique<Opened>();
        opened->cd = cd;
        opened->iconvName = iconvName;
        opened->freshEachUse = keepsStateOverReset(cd, iconvName);
        return opened;
    }

    // Twice what one header may use, so that a header never pushes out its own.
    static constexpr size_t kMaxRecent = 2 * maxHeaderCharsets;
    static constexpr size_t kMaxNameLength = 64;

    struct Recent {
        std::string charset;
        const Opened* opened;  // none: iconv cannot open it
        std::unique_ptr<Opened> own;  // opened under a name glibc rewrites
        uint64_t lastUse;
    };
    std::unordered_map<std::string, std::unique_ptr<Opened>> byLookupName_;
    std::vector<Recent> recent_;
    uint64_t clock_ = 0;
};

thread_local Converters converters;

// Bytes in a charset to UTF-8. A charset iconv cannot open is read as raw 8-bit text is; a byte
// that does not convert becomes "?", and an incomplete sequence at the end is dropped.
void appendConverted(std::string& out, std::string_view bytes, const std::string& charset) {
    if (equalsIgnoringASCIICase(charset, "utf-8")) {
        appendUTF8Checked(out, bytes);
        return;
    }
    const auto use = converters.get(charset);
    const iconv_t cd = use.cd();
    if (cd == kNoConverter) {
        std::string text(bytes);
        std::replace(text.begin(), text.end(), '\0', '?');
        appendRawText(out, text);
        return;
    }
    // Converts straight into `out`. glibc's TSCII garbles a letter when the output runs out in
    // the middle of one byte's letters, so a conversion that runs out starts again with twice the room.
    const size_t start = out.size();
    for (size_t room = bytes.size() * 4 + 16;; room *= 2) {
        out.resize(start + room);
        char* in = const_cast<char*>(bytes.data());
        size_t inLeft = bytes.size();
        char* outPtr = out.data() + start;
        size_t outLeft = room;
        bool full = false;
        while (inLeft > 0) {
            if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) continue;
            if (errno == E2BIG || (errno == EILSEQ && outLeft == 0)) {
                full = true;
                break;
            }
            if (errno != EILSEQ) break;  // EINVAL: the input ends inside a character
            *outPtr++ = '?';
            --outLeft;
            ++in;
            --inLeft;
        }
        // Some converters hold the last letter back in case a combining mark follows.
        if (!full && iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1) && errno == E2BIG)
            full = true;
        if (!full) {
            out.resize(static_cast<size_t>(outPtr - out.data()));
            break;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0', '?');
}

struct EncodedWord {
    std::string charset;  // without a language ("utf-8*vi")
    std::string bytes;
    size_t end = 0;  // after "?="
};

// "=?charset?B|Q?text?=" at `begin`; the text runs to the first "?=", blanks included, as
// lenient readers take it. `terminator` caches where the last search for "?=" ended.
std::optional<EncodedWord> encodedWordAt(std::string_view s, size_t begin, size_t& terminator) {
    const size_t question = s.find('?', begin + 2);
    if (question == std::string_view::npos || question + 2 >= s.size() || s[question + 2] != '?') return std::nullopt;
    const char encoding = detail::asciiLower(s[question + 1]);
    if (encoding != 'b' && encoding != 'q') return std::nullopt;
    std::string_view charset = s.substr(begin + 2, question - begin - 2);
    charset = charset.substr(0, charset.find('*'));
    if (charset.empty()) return std::nullopt;
    const size_t textStart = question + 3;
    if (terminator < textStart) terminator = s.find("?=", textStart);
    if (terminator == std::string_view::npos) return std::nullopt;
    const std::string_view text = s.substr(textStart, terminator - textStart);
    return EncodedWord{std::string(charset), encoding == 'b' ? decodeBase64Word(text) : decodeQWord(text),
                       terminator + 2};
}

// The charsets one header has decoded words in, up to maxHeaderCharsets.
class HeaderCharsets {
  public:
    bool admits(std::string_view charset) {
        for (const auto& known : names_)
            if (equalsIgnoringASCIICase(known, charset)) return true;
        if (names_.size() == maxHeaderCharsets) return false;
        names_.emplace_back(charset);
        return true;
    }

  private:
    std::vector<std::string> names_;
};

std::string decodeEncodedWords(std::string_view s) {
    std::string out;
    HeaderCharsets charsets;
    std::string run;  // joined bytes of adjacent words in one charset
    std::string runCharset;
    bool inRun = false;
    size_t textStart = 0;  // where the text not yet written starts
    size_t terminator = 0;
    size_t pos = 0;
    while ((pos = s.find("=?", pos)) != std::string_view::npos) {
        auto word = encodedWordAt(s, pos, terminator);
        if (!word) {
            if (terminator == std::string_view::npos) break;  // no later word can end
            ++pos;
            continue;
        }
        if (!equalsIgnoringASCIICase(word->charset, "utf-8") && !charsets.admits(word->charset)) {
            pos = word->end;  // stays as written, with the text around it
            continue;
        }
        const std::string_view between = s.substr(textStart, pos - textStart);
        const bool adjacent = inRun && std::all_of(between.begin(), between.end(), isLinearWhiteSpace);
        if (!adjacent || !equalsIgnoringASCIICase(word->charset, runCharset)) {
            if (inRun) appendConverted(out, run, runCharset);
            if (!adjacent) appendRawText(out, between);
            run.clear();
            runCharset = std::move(word->charset);
            inRun = true;
        }
        run += word->bytes;
        textStart = pos = word->end;
    }
    if (inRun) appendConverted(out, run, runCharset);
    appendRawText(out, s.substr(textStart));
    return out;
}

// The head of a header that its bound leaves: a word the bound falls inside (an encoded word shown
// as written) goes whole, up to the blank before it or the end of the last encoded word before it.
// A head with neither is cut at the bound.
std::string_view headerHead(std::string_view raw) {
    if (raw.size() <= maxHeaderLength || isLinearWhiteSpace(raw[maxHeaderLength])) return raw.substr(0, maxHeaderLength);
    const std::string_view head = raw.substr(0, maxHeaderLength);
    size_t end = head.find_last_of(" \t\r\n");
    // The "?=" after "?q" or "?b" starts an encoded text, not the end of a word.
    size_t word = head.rfind("?=");
    while (word != std::string_view::npos && word >= 2 && head[word - 2] == '?' &&
           std::string_view("qQbB").find(head[word - 1]) != std::string_view::npos)
        word = head.rfind("?=", word - 1);
    if (word != std::string_view::npos && (end == std::string_view::npos || word + 2 > end)) end = word + 2;
    return end == std::string_view::npos ? head : head.substr(0, end);
}

}  // namespace

std::string decodeHeader(std::string_view raw) {
    initGMime();
    const std::string decoded = decodeEncodedWords(headerHead(raw));
    return validUTF8(decoded.data(), decoded.size());
}

std::optional<Date> parseDate(std::string_view raw) { return readDate(raw); }

Bodies extractBodies(std::string_view rfc822) {
    Bodies bodies;
    if (const auto single = singleTextPart(rfc822)) {
        (single->html ? bodies.html : bodies.plain) = single->text();
        return bodies;
    }
    initGMime();
    std::string normalised;
    normalised.reserve(rfc822.size() + 16);
    normalise(rfc822, 0, true, false, normalised);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(normalised.data(), normalised.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message) {
        if (GMimeObject* body = g_mime_message_get_mime_part(message)) collect(body, bodies);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return bodies;
}

std::string bodyText(std::string_view rfc822) {
    if (const auto single = singleTextPart(rfc822); single && single->html)
        return single->asSent() ? htmlText(single->body) : stripHTML(single->text());
    auto bodies = extractBodies(rfc822);
    if (bodies.plain && !bodies.plain->empty()) return std::move(*bodies.plain);
    if (bodies.html && !bodies.html->empty()) return stripHTML(*bodies.html);
    return {};
}

std::string partText(std::string_view octets, std::string_view subtype, std::string_view charset,
                     std::string_view encoding) {
    // UTF-8 as sent, as nearly all long texts are: read where it lies, copied once at most.
    const bool asSent = encoding.empty() || equalsIgnoringASCIICase(encoding, "7bit") ||
                        equalsIgnoringASCIICase(encoding, "8bit") || equalsIgnoringASCIICase(encoding, "binary");
    const bool utf8 =
        charset.empty() || equalsIgnoringASCIICase(charset, "utf-8") || equalsIgnoringASCIICase(charset, "us-ascii");
    if (asSent && utf8) {
        if (equalsIgnoringASCIICase(subtype, "plain")) return validUTF8(octets.data(), octets.size());
        if (equalsIgnoringASCIICase(subtype, "html")) return htmlText(octets);
    }
    // Plain text in any other form decodes straight from the octets; a name that is no charset's
    // takes the full parse, which reads it as GMime does.
    if (equalsIgnoringASCIICase(subtype, "plain") && isToken(charset) && isToken(encoding))
        return decodedOctets(octets, encoding, charset);
    std::string entity = "Content-Type: text/" + std::string(subtype);
    if (!charset.empty()) entity += "; charset=" + std::string(charset);
    entity += "\r\nContent-Transfer-Encoding: " + std::string(encoding) + "\r\n\r\n";
    entity.append(octets);
    return bodyText(entity);
}

}  // namespace qh::MimeText
