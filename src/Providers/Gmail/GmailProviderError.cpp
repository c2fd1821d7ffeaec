#include "Providers/Gmail/GmailProviderError.h"

#include <string>

namespace qh {

GmailProviderError::GmailProviderError(Kind kind, std::string description, std::string text, int statusCode,
                                       std::optional<UUID> accountID)
    : Error(std::move(description)), kind_(kind), text_(std::move(text)), statusCode_(statusCode),
      accountID_(std::move(accountID)) {}

MailboxFailureKind GmailProviderError::failureKind() const {
    switch (kind_) {
        case Kind::noTokensForAccount:
        case Kind::authRefreshFailed:
        case Kind::oauthFailed:
        case Kind::oauthCancelled: return MailboxFailureKind::signIn;
        case Kind::malformedResponse: return MailboxFailureKind::badResponse;
        case Kind::unexpectedStatus:
            if (statusCode_ == 408) return MailboxFailureKind::timeout;
            if (statusCode_ >= 500) return MailboxFailureKind::serverFault;
            return MailboxFailureKind::refused;
    }
    return MailboxFailureKind::refused;
}

GmailProviderError GmailProviderError::noTokensForAccount(const UUID& accountID) {
    return {Kind::noTokensForAccount, caseDescription("noTokensForAccount", {accountID.uuidString()}), {}, 0, accountID};
}

GmailProviderError GmailProviderError::authRefreshFailed(std::string reason) {
    std::string description = caseDescription("authRefreshFailed", {"reason: " + quotedText(reason)});
    return {Kind::authRefreshFailed, std::move(description), std::move(reason), 0, std::nullopt};
}

GmailProviderError GmailProviderError::unexpectedStatus(int statusCode, std::string body) {
    std::string description = caseDescription("unexpectedStatus", {std::to_string(statusCode), "body: " + quotedText(body)});
    return {Kind::unexpectedStatus, std::move(description), std::move(body), statusCode, std::nullopt};
}

GmailProviderError GmailProviderError::malformedResponse(std::string text) {
    std::string description = caseDescription("malformedResponse", {quotedText(text)});
    return {Kind::malformedResponse, std::move(description), std::move(text), 0, std::nullopt};
}

GmailProviderError GmailProviderError::oauthFailed(std::string message) {
    std::string description = caseDescription("oauthFailed", {quotedText(message)});
    return {Kind::oauthFailed, std::move(description), std::move(message), 0, std::nullopt};
}

GmailProviderError GmailProviderError::oauthCancelled() {
    return {Kind::oauthCancelled, caseDescription("oauthCancelled"), {}, 0, std::nullopt};
}

} // namespace qh
