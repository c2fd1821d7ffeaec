#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Core/CredentialStores.h"
#include "Core/Json.h"

namespace qh {

// The provider's credentials: the same four fields and JSON form as the keychain's bundle, held in
// memory only.
using IMAPCredentials = IMAPCredentialBundle;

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
