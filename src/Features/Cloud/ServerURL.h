#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Core/SettingsStore.h"

namespace qh {

// The parts of an absolute http(s) URL that the cloud client works with.
struct ParsedURL {
    std::string scheme;     // lower case
    std::string authority;  // host and optional port, as written
    std::string host;       // lower case, without brackets
    std::string pathAndQuery;
};

// Absolute http or https URL with a host and no user information; none for anything else,
// including text with white space, control or non-ASCII characters.
std::optional<ParsedURL> parseWebURL(std::string_view text);
// An https URL with a host.
bool isHTTPSURL(std::string_view text);
// An https URL with a host, or an http URL whose host is a loopback address (for tests).
bool isAcceptableServerURL(std::string_view text);

// Resolves a reference that starts with "/" against an absolute base URL, as relative-reference
// resolution does: the base's own path and query are replaced. None when the base is no web URL
// or the reference holds characters that a URL may not carry.
std::optional<std::string> resolveAbsolutePath(std::string_view baseURL, std::string_view reference);

inline constexpr std::string_view serverURLEnvironmentVariable = "QUILLHARBOR_SERVER_URL";
inline constexpr std::string_view serverURLDefaultsKey = "QuillharborServerURL";
inline constexpr std::string_view defaultServerURL = "https://cloud.quillharbor.org";

// The cloud server's base URL: the environment variable when it holds an acceptable URL, else the
// per-user setting when it does, else the built-in default.
std::string resolveServerURL(const std::optional<std::string>& environmentValue,
                             const SettingsStore& settings);
// The same over the process environment and the standard settings.
std::string resolveServerURL();

}  // namespace qh
