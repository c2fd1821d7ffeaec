#include "MailProviderIMAP/IMAPCredentials.h"

namespace qh {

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
