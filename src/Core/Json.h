#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/Date.h"
#include "Core/Error.h"
#include "Core/UUID.h"

namespace qh {

// Ordered, so objects keep their keys in declaration order.
using Json = nlohmann::ordered_json;

// Locally stored JSON writes dates as seconds since 2001-01-01 (a number); the server API writes
// ISO 8601 text with whole seconds.
enum class JsonStyle { local, server };

class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const { return kind_; }
    // Dotted path of keys and [index] steps from the decoded root to the failing value.
    const std::string& codingPath() const { return codingPath_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
};

class EncodingError : public Error {
public:
    EncodingError(std::string codingPath, std::string debugDescription);
    const std::string& debugDescription() const { return debugDescription_; }

private:
    std::string debugDescription_;
};

// Specialised for every type with a JSON form:
//   static Json encode(const T&, JsonStyle);
//   static T decode(const Json&, JsonStyle, const std::string& path);
template <class T, class Enable = void>
struct JsonCodec;

template <class T>
Json toJson(const T& value, JsonStyle style = JsonStyle::local) {
    return JsonCodec<T>::encode(value, style);
}

template <class T>
T fromJson(const Json& json, JsonStyle style = JsonStyle::local) {
    return JsonCodec<T>::decode(json, style, "");
}

// Arrays and objects nested deeper than this are refused: real documents stay far below it, and
// much deeper ones would exhaust the stack of the code that copies, compares or decodes them.
inline constexpr size_t jsonMaximumDepth = 256;

// Parses JSON text; malformed or too deeply nested text fails with a data-corrupted decoding error.
Json parseJson(std::string_view text);
// The same for text from outside: a tree takes some hundred bytes per value however short its text,
// so more than `maximumNodes` values and keys fail as corrupted data before the tree outgrows them.
Json parseJson(std::string_view text, size_t maximumNodes);

// JSON text handed over a piece at a time, so that it need not be in memory at once (a download
// waiting in a file). Its reader may go through it more than once.
class JsonTextSource {
  public:
    virtual ~JsonTextSource() = default;
    // Starts again at the first byte.
    virtual void rewind() = 0;
    // Copies up to `size` of the bytes that follow into `buffer` and says how many; 0 only at the end.
    virtual size_t read(char* buffer, size_t size) = 0;
};

// Text in memory, as a source.
class JsonTextInMemory final : public JsonTextSource {
  public:
    explicit JsonTextInMemory(std::string_view text) : text_(text) {}
    void rewind() override { at_ = 0; }
    size_t read(char* buffer, size_t size) override;

  private:
    std::string_view text_;
    size_t at_ = 0;
};

// Takes one element of a list that parseJsonByElement reads: the key the list stands under, the
// element's index in it, and the element.
using JsonElementSink = std::function<void(const std::string& key, size_t index, const Json& element)>;
// For text from outside whose bulk is in lists under the keys of its top-level object: parses as
// parseJson(text, maximumNodes) does, but hands each element of those lists to `element` once read
// and drops it, so the tree of the whole text never exists at once. The tree returned holds the
// rest, those lists empty. More than `maximumHeld` values and keys held at once (outside the
// lists, or in one element) fail as corrupted data.
Json parseJsonByElement(std::string_view text, size_t maximumNodes, size_t maximumHeld,
                        const JsonElementSink& element);
// The same for text read from a source, twice (its values are counted before any is built): of
// the text, only a piece is held at a time.
Json parseJsonByElement(JsonTextSource& text, size_t maximumNodes, size_t maximumHeld,
                        const JsonElementSink& element);
// The values and keys of a tree, as the bounds above count them in its text.
size_t jsonValueCount(const Json& json);

template <class T>
T decodeJsonText(std::string_view text, JsonStyle style = JsonStyle::local) {
    return fromJson<T>(parseJson(text), style);
}

template <class T>
std::string encodeJsonText(const T& value, JsonStyle style = JsonStyle::local) {
    return toJson(value, style).dump();
}

// Decoding errors quote at most this much of an invalid value: enough to recognise it, never
// enough to swamp a log line or a label, whatever a server sends.
inline constexpr size_t invalidValueExcerptBytes = 40;
// `value` itself when it is that short; otherwise its head, cut at a character boundary and
// marked with the full length.
std::string invalidValueExcerpt(std::string_view value);

std::string jsonChildPath(const std::string& path, std::string_view key);
std::string jsonIndexPath(const std::string& path, size_t index);
// The JSON type's name as decoding errors report it.
std::string jsonTypeName(const Json& json);
[[noreturn]] void throwTypeMismatch(std::string_view expected, const Json& found, const std::string& path);

// Reads an object's keys strictly: required keys must be present and non-null, optionals may be
// missing or null, unknown keys are ignored.
class JsonObjectReader {
public:
    JsonObjectReader(const Json& json, JsonStyle style, std::string path);

    template <class T>
    T get(std::string_view key) const {
        const Json* value = find(key);
        if (!value) throw DecodingError(DecodingError::Kind::keyNotFound, jsonChildPath(path_, key),
                                        "No value associated with key \"" + std::string(key) + "\".");
        if (value->is_null())
            throw DecodingError(DecodingError::Kind::valueNotFound, jsonChildPath(path_, key),
                                "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
        return JsonCodec<T>::decode(*value, style_, jsonChildPath(path_, key));
    }

    template <class T>
    std::optional<T> getOptional(std::string_view key) const {
        const Json* value = find(key);
        if (!value || value->is_null()) return std::nullopt;
        return JsonCodec<T>::decode(*value, style_, jsonChildPath(path_, key));
    }

    const Json* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Json& json() const { return json_; }
    JsonStyle style() const { return style_; }
    const std::string& path() const { return path_; }

private:
    const Json& json_;
    JsonStyle style_;
    std::string path_;
};

class JsonObjectWriter {
public:
    explicit JsonObjectWriter(JsonStyle style) : style_(style), json_(Json::object()) {}

    template <class T>
    JsonObjectWriter& put(std::string_view key, const T& value) {
        json_[std::string(key)] = JsonCodec<T>::encode(value, style_);
        return *this;
    }

    // An absent optional leaves the key out; it is never written as null.
    template <class T>
    JsonObjectWriter& putOptional(std::string_view key, const std::optional<T>& value) {
        if (value) put(key, *value);
        return *this;
    }

    JsonStyle style() const { return style_; }
    Json take() { return std::move(json_); }

private:
    JsonStyle style_;
    Json json_;
};

// A raw JSON value, passed through untouched.
template <>
struct JsonCodec<Json> {
    static Json encode(const Json& value, JsonStyle) { return value; }
    static Json decode(const Json& json, JsonStyle, const std::string&) { return json; }
};

template <>
struct JsonCodec<std::string> {
    static Json encode(const std::string& value, JsonStyle) { return value; }
    static std::string decode(const Json& json, JsonStyle, const std::string& path);
};

template <>
struct JsonCodec<bool> {
    static Json encode(bool value, JsonStyle) { return value; }
    static bool decode(const Json& json, JsonStyle, const std::string& path);
};

// Integers must be JSON integers: a number with a fraction or exponent is refused.
template <>
struct JsonCodec<int64_t> {
    static Json encode(int64_t value, JsonStyle) { return value; }
    static int64_t decode(const Json& json, JsonStyle, const std::string& path);
};

template <>
struct JsonCodec<double> {
    static Json encode(double value, JsonStyle);
    static double decode(const Json& json, JsonStyle, const std::string& path);
};

template <>
struct JsonCodec<Date> {
    static Json encode(const Date& value, JsonStyle style);
    static Date decode(const Json& json, JsonStyle style, const std::string& path);
};

template <>
struct JsonCodec<UUID> {
    static Json encode(const UUID& value, JsonStyle) { return value.uuidString(); }
    static UUID decode(const Json& json, JsonStyle, const std::string& path);
};

template <class T>
struct JsonCodec<std::vector<T>> {
    static Json encode(const std::vector<T>& values, JsonStyle style) {
        Json out = Json::array();
        for (const auto& value : values) out.push_back(JsonCodec<T>::encode(value, style));
        return out;
    }
    static std::vector<T> decode(const Json& json, JsonStyle style, const std::string& path) {
        if (!json.is_array()) throwTypeMismatch("Array", json, path);
        std::vector<T> out;
        out.reserve(json.size());
        for (size_t i = 0; i < json.size(); ++i)
            out.push_back(JsonCodec<T>::decode(json[i], style, jsonIndexPath(path, i)));
        return out;
    }
};

// Enumerations with text raw values travel as the bare raw value; any other text is refused.
template <class E, std::string_view (*ToRaw)(E), std::optional<E> (*FromRaw)(std::string_view)>
struct RawValueCodec {
    static Json encode(E value, JsonStyle) { return std::string(ToRaw(value)); }
    static E decode(const Json& json, JsonStyle style, const std::string& path, std::string_view typeName) {
        const auto raw = JsonCodec<std::string>::decode(json, style, path);
        if (auto value = FromRaw(raw)) return *value;
        throw DecodingError(DecodingError::Kind::dataCorrupted, path,
                            "Cannot initialize " + std::string(typeName) + " from invalid String value " +
                                invalidValueExcerpt(raw));
    }
};

}  // namespace qh
