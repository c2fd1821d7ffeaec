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

MailboxFailureKind IMAPProviderError::failureKind() const {
    switch (kind_) {
        case Kind::noCredentialsForAccount:
        case Kind::loginFailed: return MailboxFailureKind::signIn;
        case Kind::connectionLost: return MailboxFailureKind::connection;
        case Kind::unexpectedResponse: return MailboxFailureKind::badResponse;
        case Kind::junkMailboxNotFound: return MailboxFailureKind::refused;
    }
    return MailboxFailureKind::badResponse;
}

IMAPLibraryError::IMAPLibraryError(std::string operation, std::string reason, std::string responseCode,
                                   std::string responseText)
    : IMAPLibraryError(MailboxFailureKind::refused, std::move(operation), std::move(reason), std::move(responseCode),
                       std::move(responseText)) {}

IMAPLibraryError::IMAPLibraryError(MailboxFailureKind kind, std::string operation, std::string reason,
                                   std::string responseCode, std::string responseText)
    : Error(fmt::format("{} failed: {}{}{}", operation, reason,
                        responseCode.empty() ? "" : " [" + responseCode + "]",
                        responseText.empty() ? "" : " " + responseText)),
      kind_(kind),
      operation_(std::move(operation)),
      responseCode_(std::move(responseCode)),
      responseText_(std::move(responseText)) {}

}  // namespace qh
