#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qh {

// Where the sign-in and the token grants go; tests point them at a loopback fake.
struct OAuthEndpoints {
    std::string authorizationURL = "https://accounts.google.com/o/oauth2/v2/auth";
    std::string tokenURL = "https://oauth2.googleapis.com/token";
};

struct OAuthClientConfig {
    static constexpr const char* gmailModifyScope = "https://www.googleapis.com/auth/gmail.modify";
    static constexpr const char* configFileName = "Quillharbor.config.plist";

    std::string clientID;
    std::string clientSecret;
    std::vector<std::string> scopes;

    // Reads "OAuthClientID" and "OAuthClientSecret" from an XML property list.
    static OAuthClientConfig load(const std::filesystem::path& file);
    // The settings compiled in (build settings QH_GMAIL_OAUTH_CLIENT_ID / _SECRET); by default a placeholder.
    static OAuthClientConfig builtIn();
    bool isPlaceholder() const;

    // The application's settings: the first candidate file that loads, else the built-in ones.
    // Fails with oauthFailed when that leaves only the placeholder.
    static OAuthClientConfig applicationSettings(const std::vector<std::filesystem::path>& candidateFiles);
    // The configuration file in the application's data directories: share/quillharbor under the
    // install prefix, then the build tree.
    static std::vector<std::filesystem::path> defaultConfigFiles();

    bool operator==(const OAuthClientConfig&) const = default;
};

} // namespace qh
