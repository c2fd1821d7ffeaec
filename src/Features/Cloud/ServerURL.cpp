/*
 * Validates and splits absolute http(s) URLs and picks the cloud server's base URL.
 * allURLCharacters limits every input to printable ASCII with well-formed percent escapes before
 * parseWebURL splits it into scheme, authority, host and path. isHTTPSURL, isAcceptableServerURL
 * and resolveAbsolutePath all build on that parse. resolveServerURL tries the environment, then
 * the stored setting, then the built-in default, and returns the first that passes
 * isAcceptableServerURL, as written.
 */
#include "Features/Cloud/ServerURL.h"

#include <cctype>
#include <cstdlib>

#include "Core/Text.h"
#include "Features/Backend/StandardSettings.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {

namespace {

bool isURLCharacter(unsigned char c) {
    // Accepts printable ASCII only, so space and DEL are excluded, and also leaves out the listed
    // characters.
    return c > 0x20 && c < 0x7F &&
           std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool allURLCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (!isURLCharacter(c)) return false;
    // A percent sign must start an escape of two hexadecimal digits.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // A '%' needs two more characters after it: "a%4" fails here, while "a%41" goes on to the
        // hex-digit check.
        if (i + 2 >= text.size()) return false;
        if (!std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
    }
    return true;
}

}  // namespace

std::optional<ParsedURL> parseWebURL(std::string_view text) {
    if (!allURLCharacters(text)) return std::nullopt;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    ParsedURL url;
    for (char c : text.substr(0, sep)) url.scheme += detail::asciiLower(c);
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    const std::string_view rest = text.substr(sep + 3);
    // The authority runs to the first '/', '?' or '#'; with none of these, it takes the whole rest
    // and the path stays empty.
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Any '@' means user information, and the whole URL is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host may hold colons: "[::1]:8080" gives host "::1" and port "8080", and after
    // the ']' only a ':' and a port may follow.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Without brackets, the first colon splits host from port.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    // The port may be empty, as in "host:", but it may hold only digits, at most five of them.
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    if (port.size() > 5) return std::nullopt;
    url.authority = std::string(authority);
    for (char c : host) url.host += detail::asciiLower(c);
    url.pathAndQuery = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    // A fragment never reaches the server.
    if (const auto hash = url.pathAndQuery.find('#'); hash != std::string::npos)
        url.pathAndQuery.resize(hash);
    return url;
}

bool isHTTPSURL(std::string_view text) {
    const auto url = parseWebURL(text);
    return url && url->scheme == "https";
}

bool isAcceptableServerURL(std::string_view text) {
    const auto url = parseWebURL(text);
    // Plain http passes only through isLoopbackURL, which is given the full text.
    return url && (url->scheme == "https" || isLoopbackURL(text));
}

std::optional<std::string> resolveAbsolutePath(std::string_view baseURL, std::string_view reference) {
    // A reference starting with "//" would name a new authority, so only single-slash paths are
    // taken.
    if (reference.empty() || reference.front() != '/' || reference.substr(0, 2) == "//") return std::nullopt;
    if (!allURLCharacters(reference) || reference.find('#') != std::string_view::npos) return std::nullopt;
    const auto base = parseWebURL(baseURL);
    if (!base) return std::nullopt;
    return base->scheme + "://" + base->authority + std::string(reference);
}

std::string resolveServerURL(const std::optional<std::string>& environmentValue,
                             const SettingsStore& settings) {
    // An unacceptable environment value falls through without notice to the setting, and an
    // unacceptable setting falls through to the default.
    if (environmentValue && isAcceptableServerURL(*environmentValue)) return *environmentValue;
    if (auto stored = settings.string(std::string(serverURLDefaultsKey));
        stored && isAcceptableServerURL(*stored))
        return *stored;
    return std::string(defaultServerURL);
}

std::string resolveServerURL() {
    std::optional<std::string> environmentValue;
    // The name is copied into a string because a string_view need not end in a null; an unset
    // variable leaves the value none.
    if (const char* value = std::getenv(std::string(serverURLEnvironmentVariable).c_str()))
        environmentValue = value;
    return resolveServerURL(environmentValue, *standardSettings());
}

}  // namespace qh
