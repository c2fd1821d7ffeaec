#pragma once

#include "Core/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qh {

class PropertyListError : public Error {
public:
    using Error::Error;
};

// One value of an XML property list.
struct PropertyListValue {
    enum class Type { string, integer, real, boolean, date, data, array, dictionary };
    Type type = Type::string;
    std::string text;    // string; date as written; data as decoded bytes
    int64_t integer = 0;
    double real = 0;
    bool boolean = false;
    std::vector<PropertyListValue> array;
    std::vector<std::pair<std::string, PropertyListValue>> dictionary;

    // The first entry of a dictionary with that key, or null.
    const PropertyListValue* find(std::string_view key) const;
};

// Arrays and dictionaries nested deeper than this are refused.
inline constexpr size_t propertyListMaximumDepth = 256;

// A small reader for XML property lists (the form the configuration file is written in).
PropertyListValue parsePropertyList(std::string_view xml);

} // namespace qh
