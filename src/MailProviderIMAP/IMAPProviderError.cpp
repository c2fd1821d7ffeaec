#include "MailProviderIMAP/IMAPProviderError.h"

#include <fmt/format.h>

namespace qh {

IMAPProviderError IMAPProviderError::noCredentialsForAccount(const UUID& accountID) {
    auto text = accountID.uuidString();
    return {Kind::noCredentialsForAccount, text, "noCredentialsForAccount(" + text + ")"};
}

IMAPProviderError IMAPProviderError::loginFailed(std::string reason) {
    auto description = "loginFailed(reason: " + quotedText(reason) + ")";
    return {Kind::loginFailed, std::move(reason), std::move(description)};
}

IMAPProviderError IMAPProviderError::unexpectedResponse(std::string text) {
    auto description = "unexpectedResponse(" + quotedText(text) + ")";
    return {Kind::unexpectedResponse, std::move(text), std::move(description)};
}

IMAPProviderError IMAPProviderError::connectionLost(std::string reason) {
    auto description = "connectionLost(reason: " + quotedText(reason) + ")";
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
