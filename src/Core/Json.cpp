#include "Core/Json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <streambuf>

#include "Core/EscapeReader.h"
#include "Core/Text.h"

namespace qh {
namespace {

const char* kindName(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound: return "keyNotFound";
        case DecodingError::Kind::valueNotFound: return "valueNotFound";
        case DecodingError::Kind::typeMismatch: return "typeMismatch";
        case DecodingError::Kind::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

// What one pass over JSON text finds without building anything; brackets, letters and digits
// inside texts do not count.
struct JsonTextShape {
    // Arrays and objects nested deeper than the limit: the parser never sees such text, so nothing
    // downstream has to cope with it.
    bool nestsTooDeeply = false;
    // Values and object keys: each starts with a bracket, a quotation mark, a number or a literal's
    // first letter. Exact for valid JSON; the parser refuses the rest anyway.
    size_t nodes = 0;
    // A \u escape of half a surrogate pair without its other half, which the parser refuses.
    bool loneSurrogates = false;
};

struct StringEscape {
    size_t length;  // from the backslash on
    bool loneSurrogate;
};

// The escape whose backslash is at `at`, inside a string: a surrogate pair is one escape.
StringEscape stringEscapeAt(std::string_view text, size_t at) {
    const auto escape = unicodeEscapeAt(text, at);
    if (!escape) return {2, false};
    return {escape->length, !escape->scalar};
}

// Reads JSON text for its shape a piece at a time, and can write each lone surrogate escape as
// \uFFFD on the way, which is just as long.
class JsonTextScanner {
  public:
    // The longest escape, a surrogate pair, takes this many bytes.
    static constexpr size_t longestEscape = 12;

    // Reads the next piece of the text and says how much of it is read: all of it but an escape
    // that the end of the piece may cut, which must come again at the head of the next piece. The
    // last piece is read whole. With `mended`, which holds the piece's bytes, each lone surrogate
    // escape is written there as \uFFFD.
    size_t scan(std::string_view text, bool last, char* mended = nullptr);
    const JsonTextShape& shape() const { return shape_; }

  private:
    JsonTextShape shape_;
    size_t depth_ = 0;
    bool inString_ = false;
    bool inNumber_ = false;
};

size_t JsonTextScanner::scan(std::string_view text, bool last, char* mended) {
    if (shape_.nestsTooDeeply) return text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString_) {
            if (c == '\\') {
                if (!last && text.size() - i < longestEscape) return i;
                const auto escape = stringEscapeAt(text, i);
                shape_.loneSurrogates = shape_.loneSurrogates || escape.loneSurrogate;
                if (escape.loneSurrogate && mended) std::memcpy(mended + i + 2, "FFFD", 4);
                i += escape.length - 1;
            } else if (c == '"') {
                inString_ = false;
            }
        } else if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') {
            inString_ = c == '"';
            inNumber_ = false;
            ++shape_.nodes;
            if ((c == '[' || c == '{') && ++depth_ > jsonMaximumDepth) {
                shape_.nestsTooDeeply = true;
                return text.size();
            }
        } else if ((c >= '0' && c <= '9') || c == '-') {
            if (!inNumber_) ++shape_.nodes;
            inNumber_ = true;
        } else {
            if ((c == ']' || c == '}') && depth_ > 0) --depth_;
            if (c != '.' && c != 'e' && c != 'E' && c != '+') inNumber_ = false;
        }
    }
    return text.size();
}

JsonTextShape shapeOf(std::string_view text) {
    JsonTextScanner scanner;
    scanner.scan(text, true);
    return scanner.shape();
}

// The text with each lone surrogate escape written as \uFFFD, which is just as long.
std::string withLoneSurrogatesReplaced(std::string_view text) {
    std::string out(text);
    JsonTextScanner().scan(out, true, out.data());
    return out;
}

// A source read a piece at a time through a scanner: each piece ends where the scanner stopped,
// and what it left comes again at the head of the next.
class ScannedPieces {
  public:
    ScannedPieces(JsonTextSource& source, bool mend) : source_(source), mend_(mend), buffer_(pieceBytes) {}

    // The next piece, empty at the end of the text.
    std::string_view next() {
        std::memmove(buffer_.data(), buffer_.data() + done_, held_ - done_);
        held_ -= done_;
        done_ = 0;
        // Only an escape cut at the end is left, so a piece is empty only at the end of the text.
        while (done_ == 0 && !(ended_ && held_ == 0)) {
            if (!ended_) {
                const size_t got = source_.read(buffer_.data() + held_, buffer_.size() - held_);
                held_ += got;
                ended_ = got == 0;
            }
            done_ = scanner_.scan({buffer_.data(), held_}, ended_, mend_ ? buffer_.data() : nullptr);
        }
        return {buffer_.data(), done_};
    }
    const JsonTextShape& shape() const { return scanner_.shape(); }

  private:
    static constexpr size_t pieceBytes = 64 * 1024;

    JsonTextSource& source_;
    const bool mend_;
    JsonTextScanner scanner_;
    std::vector<char> buffer_;
    size_t held_ = 0;
    size_t done_ = 0;
    bool ended_ = false;
};

JsonTextShape shapeOf(JsonTextSource& text) {
    text.rewind();
    ScannedPieces pieces(text, false);
    while (!pieces.next().empty() && !pieces.shape().nestsTooDeeply) {
    }
    return pieces.shape();
}

// The text of a source as a stream for the parser, each lone surrogate escape written as \uFFFD.
class MendedStreamBuffer final : public std::streambuf {
  public:
    // From where the source stands.
    explicit MendedStreamBuffer(JsonTextSource& text) : pieces_(text, true) {}

  protected:
    int_type underflow() override {
        const std::string_view piece = pieces_.next();
        if (piece.empty()) return traits_type::eof();
        // The piece lies in the reader's own buffer, which stays until the next piece is asked for.
        char* begin = const_cast<char*>(piece.data());
        setg(begin, begin, begin + piece.size());
        return traits_type::to_int_type(*begin);
    }

  private:
    ScannedPieces pieces_;
};

[[noreturn]] void refuseNestingTooDeep() {
    throw DecodingError(
        DecodingError::Kind::dataCorrupted, "",
        fmt::format("The given data was not valid JSON: arrays and objects nested deeper than {}.",
                    jsonMaximumDepth));
}

Json parseShaped(std::string_view text, const JsonTextShape& shape) {
    if (shape.nestsTooDeeply) refuseNestingTooDeep();
    // Some servers cut an emoji between the halves of its escape: the half left reads as U+FFFD, as
    // a broken character reads anywhere else, instead of refusing the whole text.
    const std::string mended = shape.loneSurrogates ? withLoneSurrogatesReplaced(text) : std::string();
    Json json = Json::parse(shape.loneSurrogates ? std::string_view(mended) : text, nullptr, false);
    if (json.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    return json;
}

// A text's shape, refused as corrupted data when it holds more than `maximumNodes`
// values and keys. Counted before the tree is built, so a refused text costs nothing. (The parser's
// callback could count too, but it scans the whole parent array after each object: quadratic in a
// long array.)
JsonTextShape within(JsonTextShape shape, size_t maximumNodes) {
    if (!shape.nestsTooDeeply && shape.nodes > maximumNodes)
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "",
            fmt::format("The given data holds more than {} JSON values and keys.", maximumNodes));
    return shape;
}

}  // namespace

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : Error(caseDescription(kindName(kind), {"codingPath: " + quotedText(codingPath),
                                             "debugDescription: " + quotedText(debugDescription)})),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

EncodingError::EncodingError(std::string codingPath, std::string debugDescription)
    : Error(caseDescription("invalidValue", {"codingPath: " + quotedText(codingPath),
                                             "debugDescription: " + quotedText(debugDescription)})),
      debugDescription_(std::move(debugDescription)) {}

Json parseJson(std::string_view text) { return parseShaped(text, shapeOf(text)); }

std::string invalidValueExcerpt(std::string_view value) {
    if (value.size() <= invalidValueExcerptBytes) return std::string(value);
    return fmt::format("{}\u2026 [cut, {} bytes in all]", utf8Head(value, invalidValueExcerptBytes), value.size());
}

Json parseJson(std::string_view text, size_t maximumNodes) {
    return parseShaped(text, within(shapeOf(text), maximumNodes));
}

namespace {

// Builds the tree as the parser reads, but hands each element of a list under a key of the
// top-level object to the sink once it is complete, and drops it.
class ElementwiseTreeBuilder {
  public:
    ElementwiseTreeBuilder(size_t maximumHeld, const JsonElementSink& sink)
        : maximumHeld_(maximumHeld), sink_(sink) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
    bool string(Json::string_t& v) { return value(std::move(v)); }
    bool binary(Json::binary_t& v) { return value(std::move(v)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) {
        if (stack_.size() == 1 && stack_.front()->is_object()) nextIndex_ = 0;
        return open(Json::array());
    }
    bool key(Json::string_t& k) {
        if (!hold()) return false;
        if (stack_.size() == 1) listKey_ = k;
        member_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool heldTooMany() const { return heldTooMany_; }
    Json take() { return std::move(root_); }

  private:
    bool hold() {
        heldTooMany_ = ++held_ > maximumHeld_;
        return !heldTooMany_;
    }
    // Whether the innermost open value is a list whose elements go to the sink.
    bool inList() const { return stack_.size() == 2 && stack_[0]->is_object() && stack_[1]->is_array(); }
    Json* place(Json v) {
        const size_t heldBefore = held_;
        if (!hold()) return nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (!parent.is_array()) {
            *member_ = std::move(v);
            return member_;
        }
        if (inList()) heldBeforeElement_ = heldBefore;
        parent.push_back(std::move(v));
        return &parent.back();
    }
    bool value(Json v) { return place(std::move(v)) && completed(); }
    bool open(Json v) {
        Json* placed = place(std::move(v));
        if (placed) stack_.push_back(placed);
        return placed;
    }
    bool close() {
        stack_.pop_back();
        return completed();
    }
    // A value is complete: when it is an element of a list, the sink takes it and it goes.
    bool completed() {
        if (!inList()) return true;
        Json& list = *stack_.back();
        sink_(listKey_, nextIndex_++, list.back());
        list.clear();
        held_ = heldBeforeElement_;
        return true;
    }

    const size_t maximumHeld_;
    const JsonElementSink& sink_;
    Json root_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    std::string listKey_;
    size_t nextIndex_ = 0;
    size_t held_ = 0;
    size_t heldBeforeElement_ = 0;
    bool heldTooMany_ = false;
};

// What a parse of elements gives, or why it failed.
Json parsedByElement(bool parsed, ElementwiseTreeBuilder& builder, size_t maximumHeld) {
    if (parsed) return builder.take();
    if (builder.heldTooMany())
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "",
            fmt::format("The given data holds more than {} JSON values and keys to read at once.",
                        maximumHeld));
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
}

}  // namespace

Json parseJsonByElement(std::string_view text, size_t maximumNodes, size_t maximumHeld,
                        const JsonElementSink& element) {
    const JsonTextShape shape = within(shapeOf(text), maximumNodes);
    if (shape.nestsTooDeeply) refuseNestingTooDeep();
    // A text to mend streams through the mending reader rather than being copied whole.
    if (shape.loneSurrogates) {
        JsonTextInMemory source(text);
        return parseJsonByElement(source, maximumNodes, maximumHeld, element);
    }
    ElementwiseTreeBuilder builder(maximumHeld, element);
    return parsedByElement(Json::sax_parse(text, &builder), builder, maximumHeld);
}

Json parseJsonByElement(JsonTextSource& text, size_t maximumNodes, size_t maximumHeld,
                        const JsonElementSink& element) {
    const JsonTextShape shape = within(shapeOf(text), maximumNodes);
    if (shape.nestsTooDeeply) refuseNestingTooDeep();
    ElementwiseTreeBuilder builder(maximumHeld, element);
    // Half a surrogate pair reads as U+FFFD here too, as in every other answer.
    text.rewind();
    MendedStreamBuffer mended(text);
    std::istream stream(&mended);
    return parsedByElement(Json::sax_parse(stream, &builder), builder, maximumHeld);
}

size_t JsonTextInMemory::read(char* buffer, size_t size) {
    const size_t count = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, count);
    at_ += count;
    return count;
}

size_t jsonValueCount(const Json& json) {
    size_t count = 1;
    if (json.is_object())
        for (const auto& member : json) count += 1 + jsonValueCount(member);
    else if (json.is_array())
        for (const auto& value : json) count += jsonValueCount(value);
    return count;
}

std::string jsonChildPath(const std::string& path, std::string_view key) {
    if (path.empty()) return std::string(key);
    return path + "." + std::string(key);
}

std::string jsonIndexPath(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

std::string jsonTypeName(const Json& json) {
    if (json.is_null()) return "null";
    if (json.is_boolean()) return "Bool";
    if (json.is_number_integer()) return "Int";
    if (json.is_number()) return "Double";
    if (json.is_string()) return "String";
    if (json.is_array()) return "Array";
    return "Dictionary";
}

void throwTypeMismatch(std::string_view expected, const Json& found, const std::string& path) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path,
                        fmt::format("Expected to decode {} but found {} instead.", expected, jsonTypeName(found)));
}

JsonObjectReader::JsonObjectReader(const Json& json, JsonStyle style, std::string path)
    : json_(json), style_(style), path_(std::move(path)) {
    if (!json_.is_object()) throwTypeMismatch("Dictionary", json_, path_);
}

const Json* JsonObjectReader::find(std::string_view key) const {
    auto it = json_.find(std::string(key));
    return it == json_.end() ? nullptr : &*it;
}

std::string JsonCodec<std::string>::decode(const Json& json, JsonStyle, const std::string& path) {
    if (!json.is_string()) throwTypeMismatch("String", json, path);
    return json.get<std::string>();
}

bool JsonCodec<bool>::decode(const Json& json, JsonStyle, const std::string& path) {
    if (!json.is_boolean()) throwTypeMismatch("Bool", json, path);
    return json.get<bool>();
}

int64_t JsonCodec<int64_t>::decode(const Json& json, JsonStyle, const std::string& path) {
    if (json.is_number_unsigned()) {
        const auto value = json.get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                                fmt::format("Parsed JSON number <{}> does not fit in Int64.", value));
        return static_cast<int64_t>(value);
    }
    if (json.is_number_integer()) return json.get<int64_t>();
    if (json.is_number_float())
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            fmt::format("Parsed JSON number <{}> does not fit in Int64.", json.dump()));
    throwTypeMismatch("Int64", json, path);
}

Json JsonCodec<double>::encode(double value, JsonStyle) {
    if (!std::isfinite(value)) throw EncodingError("", "Unable to encode a non-finite number directly in JSON.");
    return value;
}

double JsonCodec<double>::decode(const Json& json, JsonStyle, const std::string& path) {
    if (!json.is_number()) throwTypeMismatch("Double", json, path);
    const double value = json.get<double>();
    if (!std::isfinite(value))
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            fmt::format("Parsed JSON number <{}> does not fit in Double.", json.dump()));
    return value;
}

Json JsonCodec<Date>::encode(const Date& value, JsonStyle style) {
    if (style == JsonStyle::local) return JsonCodec<double>::encode(value.secondsSinceReferenceDate, style);
    auto text = value.iso8601();
    if (!text) throw EncodingError("", "Date cannot be written as ISO 8601 text.");
    return *text;
}

Date JsonCodec<Date>::decode(const Json& json, JsonStyle style, const std::string& path) {
    if (style == JsonStyle::local) return Date{JsonCodec<double>::decode(json, style, path)};
    const auto text = JsonCodec<std::string>::decode(json, style, path);
    if (auto date = Date::fromISO8601(text)) return *date;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Expected date string to be ISO8601-formatted.");
}

UUID JsonCodec<UUID>::decode(const Json& json, JsonStyle style, const std::string& path) {
    const auto text = JsonCodec<std::string>::decode(json, style, path);
    if (auto id = UUID::fromString(text)) return *id;
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, "Attempted to decode UUID from invalid UUID string.");
}

}  // namespace qh
