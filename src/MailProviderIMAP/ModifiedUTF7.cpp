#include "MailProviderIMAP/ModifiedUTF7.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "Core/Text.h"

namespace qh::ModifiedUTF7 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

void flushBase64(std::string& out, std::vector<uint16_t>& units) {
    if (units.empty()) return;
    out += '&';
    uint32_t buffer = 0;
    int bits = 0;
    for (uint16_t u : units) {
        buffer = (buffer << 16) | u;
        bits += 16;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3f];
    out += '-';
    units.clear();
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

std::optional<std::string> tryDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c != '&') {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
            out += c;
            continue;
        }
        const auto end = s.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == i + 1) {
            out += '&';
            i = end;
            continue;
        }
        uint32_t buffer = 0;
        int bits = 0;
        std::vector<uint16_t> units;
        for (size_t k = i + 1; k < end; ++k) {
            const int v = base64Value(s[k]);
            if (v < 0) return std::nullopt;
            buffer = (buffer << 6) | static_cast<uint32_t>(v);
            bits += 6;
            if (bits >= 16) {
                bits -= 16;
                units.push_back(static_cast<uint16_t>((buffer >> bits) & 0xffff));
            }
        }
        for (size_t k = 0; k < units.size(); ++k) {
            char32_t cp = units[k];
            if (cp >= 0xd800 && cp <= 0xdbff && k + 1 < units.size() && units[k + 1] >= 0xdc00 &&
                units[k + 1] <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (units[k + 1] - 0xdc00);
                ++k;
            } else if (cp >= 0xd800 && cp <= 0xdfff) {
                return std::nullopt;
            }
            appendUTF8(out, cp);
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string encode(std::string_view utf8) {
    std::string out;
    std::vector<uint16_t> units;
    for (char32_t cp : codePointsOf(utf8)) {
        if (cp >= 0x20 && cp <= 0x7e) {
            flushBase64(out, units);
            out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
        } else if (cp >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    flushBase64(out, units);
    return out;
}

std::string decode(std::string_view wire) {
    auto decoded = tryDecode(wire);
    return decoded ? *decoded : std::string(wire);
}

}  // namespace qh::ModifiedUTF7
