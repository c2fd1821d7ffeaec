#include "MailProviderIMAP/IMAPCredentials.h"

namespace qh {

Json JsonCodec<IMAPCredentials>::encode(const IMAPCredentials& value, JsonStyle style) {
    return JsonObjectWriter(style)
        .put("host", value.host)
        .put("port", value.port)
        .put("username", value.username)
        .put("password", value.password)
        .take();
}

IMAPCredentials JsonCodec<IMAPCredentials>::decode(const Json& json, JsonStyle style, const std::string& path) {
    JsonObjectReader reader(json, style, path);
    return IMAPCredentials{reader.get<std::string>("host"), reader.get<int64_t>("port"),
                           reader.get<std::string>("username"), reader.get<std::string>("password")};
}

namespace IMAPPresets {

const IMAPPreset& icloud() {
    static const IMAPPreset preset{
        "icloud", "iCloud Mail", "imap.mail.me.com", 993,
        "Generate an app-specific password at appleid.apple.com → Sign-In and Security → App-Specific "
        "Passwords. Use your @icloud.com address as username."};
    return preset;
}

const IMAPPreset& fastmail() {
    static const IMAPPreset preset{
        "fastmail", "Fastmail", "imap.fastmail.com", 993,
        "Generate an app password at fastmail.com → Settings → Password & Security → New app password. "
        "Pick mail (IMAP/SMTP) as the access scope."};
    return preset;
}

const IMAPPreset& custom() {
    static const IMAPPreset preset{"custom", "Custom IMAP server", "", 993,
                                   "Enter your IMAP server's hostname and port. Most servers use 993 (TLS)."};
    return preset;
}

const std::vector<IMAPPreset>& all() {
    static const std::vector<IMAPPreset> presets{icloud(), fastmail(), custom()};
    return presets;
}

}  // namespace IMAPPresets
}  // namespace qh
