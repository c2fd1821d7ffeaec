#include "MailProviderIMAP/IMAPProviderError.h"

#include <fmt/format.h>

namespace qh {
namespace {

// Quotes with backslash escapes for quotation marks, backslashes and control characters.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

IMAPProviderError IMAPProviderError::noCredentialsForAccount(const UUID& accountID) {
    auto text = accountID.uuidString();
    return {Kind::noCredentialsForAccount, text, "noCredentialsForAccount(" + text + ")"};
}

IMAPProviderError IMAPProviderError::loginFailed(std::string reason) {
    auto description = "loginFailed(reason: " + quoted(reason) + ")";
    return {Kind::loginFailed, std::move(reason), std::move(description)};
}

IMAPProviderError IMAPProviderError::unexpectedResponse(std::string text) {
    auto description = "unexpectedResponse(" + quoted(text) + ")";
    return {Kind::unexpectedResponse, std::move(text), std::move(description)};
}

IMAPProviderError IMAPProviderError::connectionLost(std::string reason) {
    auto description = "connectionLost(reason: " + quoted(reason) + ")";
    return {Kind::connectionLost, std::move(reason), std::move(description)};
}

IMAPProviderError IMAPProviderError::junkMailboxNotFound() {
    return {Kind::junkMailboxNotFound, {}, "junkMailboxNotFound"};
}

IMAPLibraryError::IMAPLibraryError(std::string operation, std::string reason, std::string responseCode,
                                   std::string responseText)
    : Error(fmt::format("{} failed: {}{}{}", operation, reason,
                        responseCode.empty() ? "" : " [" + responseCode + "]",
                        responseText.empty() ? "" : " " + responseText)),
      operation_(std::move(operation)),
      responseCode_(std::move(responseCode)),
      responseText_(std::move(responseText)) {}

}  // namespace qh
