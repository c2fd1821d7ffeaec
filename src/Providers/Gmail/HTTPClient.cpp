#include "Providers/Gmail/HTTPClient.h"

#include <cstdint>

namespace qh {

std::string utf8OrEmpty(std::string_view bytes) { return isValidUTF8(bytes) ? std::string(bytes) : std::string(); }

void HTTPHeaderFields::set(std::string_view name, std::string value) {
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (equalsIgnoringASCIICase(it->first, name))
            it = fields_.erase(it);
        else
            ++it;
    }
    fields_.emplace_back(std::string(name), std::move(value));
}

void HTTPHeaderFields::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equalsIgnoringASCIICase(n, name)) return v;
    }
    return std::nullopt;
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~' ||
                   alsoKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]);
            int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out;
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> decodeQuery(std::string_view query, bool plusIsBlank) {
    std::vector<std::pair<std::string, std::string>> items;
    auto plusToBlank = [plusIsBlank](std::string_view s) {
        std::string t(s);
        if (plusIsBlank)
            for (auto& c : t)
                if (c == '+') c = ' ';
        return t;
    };
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                items.emplace_back(percentDecode(plusToBlank(item)), std::string());
            else
                items.emplace_back(percentDecode(plusToBlank(item.substr(0, eq))),
                                   percentDecode(plusToBlank(item.substr(eq + 1))));
        }
        start = end + 1;
    }
    return items;
}

std::string buildURL(std::string_view base, const std::vector<std::string>& pathSegments,
                     const std::vector<std::pair<std::string, std::string>>& query) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    for (const auto& segment : pathSegments) {
        url += '/';
        url += percentEncode(segment);
    }
    if (!query.empty()) {
        url += '?';
        url += encodeQuery(query);
    }
    return url;
}

} // namespace qh
