#include "Providers/Gmail/GmailProviderError.h"

#include <fmt/format.h>

namespace qh {

std::string quotedErrorText(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

GmailProviderError::GmailProviderError(Kind kind, std::string description, std::string text, int statusCode,
                                       std::optional<UUID> accountID)
    : Error(std::move(description)), kind_(kind), text_(std::move(text)), statusCode_(statusCode),
      accountID_(std::move(accountID)) {}

GmailProviderError GmailProviderError::noTokensForAccount(const UUID& accountID) {
    return {Kind::noTokensForAccount, "noTokensForAccount(" + accountID.uuidString() + ")", {}, 0, accountID};
}

GmailProviderError GmailProviderError::authRefreshFailed(std::string reason) {
    std::string description = "authRefreshFailed(reason: " + quotedErrorText(reason) + ")";
    return {Kind::authRefreshFailed, std::move(description), std::move(reason), 0, std::nullopt};
}

GmailProviderError GmailProviderError::unexpectedStatus(int statusCode, std::string body) {
    std::string description = fmt::format("unexpectedStatus({}, body: {})", statusCode, quotedErrorText(body));
    return {Kind::unexpectedStatus, std::move(description), std::move(body), statusCode, std::nullopt};
}

GmailProviderError GmailProviderError::malformedResponse(std::string text) {
    std::string description = "malformedResponse(" + quotedErrorText(text) + ")";
    return {Kind::malformedResponse, std::move(description), std::move(text), 0, std::nullopt};
}

GmailProviderError GmailProviderError::oauthFailed(std::string message) {
    std::string description = "oauthFailed(" + quotedErrorText(message) + ")";
    return {Kind::oauthFailed, std::move(description), std::move(message), 0, std::nullopt};
}

GmailProviderError GmailProviderError::oauthCancelled() {
    return {Kind::oauthCancelled, "oauthCancelled", {}, 0, std::nullopt};
}

} // namespace qh
