#include "Providers/Gmail/OAuthClientConfig.h"

#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/PropertyList.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef QH_GMAIL_OAUTH_CLIENT_ID
#define QH_GMAIL_OAUTH_CLIENT_ID "YOUR_CLIENT_ID.apps.googleusercontent.com"
#endif
#ifndef QH_GMAIL_OAUTH_CLIENT_SECRET
#define QH_GMAIL_OAUTH_CLIENT_SECRET "YOUR_CLIENT_SECRET"
#endif

namespace qh {

namespace {
constexpr const char* placeholderClientID = "YOUR_CLIENT_ID.apps.googleusercontent.com";
}

OAuthClientConfig OAuthClientConfig::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw PropertyListError("The file \"" + file.filename().string() + "\" couldn't be opened (" +
                                std::strerror(errno) + ").");
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    PropertyListValue root = parsePropertyList(contents.str());

    auto text = [&](const char* key) -> const std::string* {
        if (root.type != PropertyListValue::Type::dictionary) return nullptr;
        const PropertyListValue* value = root.find(key);
        if (!value || value->type != PropertyListValue::Type::string || value->text.empty()) return nullptr;
        return &value->text;
    };
    const std::string* id = text("OAuthClientID");
    const std::string* secret = text("OAuthClientSecret");
    if (!id || !secret)
        throw GmailProviderError::oauthFailed("OAuthClientID / OAuthClientSecret missing or empty in " + file.string());
    return {*id, *secret, {gmailModifyScope}};
}

OAuthClientConfig OAuthClientConfig::builtIn() {
    return {QH_GMAIL_OAUTH_CLIENT_ID, QH_GMAIL_OAUTH_CLIENT_SECRET, {gmailModifyScope}};
}

bool OAuthClientConfig::isPlaceholder() const { return clientID == placeholderClientID; }

OAuthClientConfig OAuthClientConfig::applicationSettings(const std::vector<std::filesystem::path>& candidateFiles) {
    for (const auto& file : candidateFiles) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        try {
            return load(file);
        } catch (const std::exception&) {
            // an unusable file falls back to the built-in settings
        }
        break;
    }
    OAuthClientConfig config = builtIn();
    if (config.isPlaceholder())
        throw GmailProviderError::oauthFailed("OAuth credentials not configured. See docs/setup/google-oauth.md.");
    return config;
}

std::vector<std::filesystem::path> OAuthClientConfig::defaultConfigFiles() {
    std::vector<std::filesystem::path> files;
#ifdef QH_INSTALL_DATADIR
    files.push_back(std::filesystem::path(QH_INSTALL_DATADIR) / "quillharbor" / configFileName);
#endif
#ifdef QH_BUILD_TREE_DIR
    files.push_back(std::filesystem::path(QH_BUILD_TREE_DIR) / configFileName);
#endif
    return files;
}

} // namespace qh
