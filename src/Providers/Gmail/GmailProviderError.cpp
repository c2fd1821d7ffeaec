#include "Providers/Gmail/GmailProviderError.h"

#include <string>

namespace qh {

GmailProviderError::GmailProviderError(Kind kind, std::string description, std::string text, int statusCode,
                                       std::optional<UUID> accountID)
    : Error(std::move(description)), kind_(kind), text_(std::move(text)), statusCode_(statusCode),
      accountID_(std::move(accountID)) {}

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
