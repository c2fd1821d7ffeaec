#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/Json.h"

namespace qh {

// Held in memory only; the keychain keeps the IMAPCredentialBundle these are built from.
struct IMAPCredentials {
    std::string host;
    int64_t port = 993;
    std::string username;
    std::string password;

    bool operator==(const IMAPCredentials&) const = default;
};

template <>
struct JsonCodec<IMAPCredentials> {
    static Json encode(const IMAPCredentials& value, JsonStyle style);
    static IMAPCredentials decode(const Json& json, JsonStyle style, const std::string& path);
};

struct IMAPPreset {
    std::string id;
    std::string displayName;
    std::string host;
    int64_t port = 993;
    std::string helpText;

    bool operator==(const IMAPPreset&) const = default;
};

namespace IMAPPresets {
const IMAPPreset& icloud();
const IMAPPreset& fastmail();
const IMAPPreset& custom();
// In display order: iCloud Mail, Fastmail, custom.
const std::vector<IMAPPreset>& all();
}  // namespace IMAPPresets

}  // namespace qh
