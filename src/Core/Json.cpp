#include "Core/Json.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Core/EscapeReader.h"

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

JsonTextShape shapeOf(std::string_view text) {
    JsonTextShape shape;
    size_t depth = 0;
    bool inString = false;
    bool inNumber = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                const auto escape = stringEscapeAt(text, i);
                shape.loneSurrogates = shape.loneSurrogates || escape.loneSurrogate;
                i += escape.length - 1;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"' || c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') {
            inString = c == '"';
            inNumber = false;
            ++shape.nodes;
            if ((c == '[' || c == '{') && ++depth > jsonMaximumDepth) {
                shape.nestsTooDeeply = true;
                return shape;
            }
        } else if ((c >= '0' && c <= '9') || c == '-') {
            if (!inNumber) ++shape.nodes;
            inNumber = true;
        } else {
            if ((c == ']' || c == '}') && depth > 0) --depth;
            if (c != '.' && c != 'e' && c != 'E' && c != '+') inNumber = false;
        }
    }
    return shape;
}

// The text with each lone surrogate escape written as \uFFFD, which is just as long.
std::string withLoneSurrogatesReplaced(std::string_view text) {
    std::string out(text);
    bool inString = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!inString) {
            inString = out[i] == '"';
        } else if (out[i] == '"') {
            inString = false;
        } else if (out[i] == '\\') {
            const auto escape = stringEscapeAt(out, i);
            if (escape.loneSurrogate) out.replace(i + 2, 4, "FFFD");
            i += escape.length - 1;
        }
    }
    return out;
}

Json parseShaped(std::string_view text, const JsonTextShape& shape) {
    if (shape.nestsTooDeeply)
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "",
            fmt::format("The given data was not valid JSON: arrays and objects nested deeper than {}.",
                        jsonMaximumDepth));
    // Some servers cut an emoji between the halves of its escape: the half left reads as U+FFFD, as
    // a broken character reads anywhere else, instead of refusing the whole text.
    const std::string mended = shape.loneSurrogates ? withLoneSurrogatesReplaced(text) : std::string();
    Json json = Json::parse(shape.loneSurrogates ? std::string_view(mended) : text, nullptr, false);
    if (json.is_discarded())
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
    return json;
}

// The shape of text from outside, refused as corrupted data when it holds more than `maximumNodes`
// values and keys. Counted before the tree is built, so a refused text costs nothing. (The parser's
// callback could count too, but it scans the whole parent array after each object: quadratic in a
// long array.)
JsonTextShape shapeWithin(std::string_view text, size_t maximumNodes) {
    JsonTextShape shape = shapeOf(text);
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
    size_t cut = invalidValueExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}\u2026 [cut, {} bytes in all]", value.substr(0, cut), value.size());
}

Json parseJson(std::string_view text, size_t maximumNodes) {
    return parseShaped(text, shapeWithin(text, maximumNodes));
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

}  // namespace

Json parseJsonByElement(std::string_view text, size_t maximumNodes, size_t maximumHeld,
                        const JsonElementSink& element) {
    const JsonTextShape shape = shapeWithin(text, maximumNodes);
    if (shape.nestsTooDeeply) return parseShaped(text, shape);  // which refuses it as too deep
    ElementwiseTreeBuilder builder(maximumHeld, element);
    // Half a surrogate pair reads as U+FFFD here too, as in every other answer.
    const std::string mended = shape.loneSurrogates ? withLoneSurrogatesReplaced(text) : std::string();
    if (Json::sax_parse(shape.loneSurrogates ? std::string_view(mended) : text, &builder))
        return builder.take();
    if (builder.heldTooMany())
        throw DecodingError(
            DecodingError::Kind::dataCorrupted, "",
            fmt::format("The given data holds more than {} JSON values and keys to read at once.",
                        maximumHeld));
    throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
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
