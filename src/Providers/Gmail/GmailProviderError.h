#pragma once

#include "Core/Error.h"
#include "Core/UUID.h"
#include "MailProvider/MailboxFailure.h"

#include <string>
#include <variant>

namespace qh {

// The Gmail side's errors. Their text form is what the scanner shows and searches for
// "authRefreshFailed", so it is fixed: case name, then the payload in parentheses.
class GmailProviderError : public Error, public MailboxFailure {
public:
    enum class Kind { noTokensForAccount, authRefreshFailed, unexpectedStatus, malformedResponse, oauthFailed, oauthCancelled };

    static GmailProviderError noTokensForAccount(const UUID& accountID);
    static GmailProviderError authRefreshFailed(std::string reason);
    static GmailProviderError unexpectedStatus(int statusCode, std::string body);
    static GmailProviderError malformedResponse(std::string text);
    static GmailProviderError oauthFailed(std::string message);
    static GmailProviderError oauthCancelled();

    Kind kind() const { return kind_; }
    // The text payload: reason, body or message; empty for the other cases.
    const std::string& text() const { return text_; }
    int statusCode() const { return statusCode_; }
    const std::optional<UUID>& accountID() const { return accountID_; }
    MailboxFailureKind failureKind() const override;

    friend bool operator==(const GmailProviderError& a, const GmailProviderError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.statusCode_ == b.statusCode_ && a.accountID_ == b.accountID_;
    }

private:
    GmailProviderError(Kind kind, std::string description, std::string text, int statusCode, std::optional<UUID> accountID);

    Kind kind_;
    std::string text_;
    int statusCode_ = 0;
    std::optional<UUID> accountID_;
};

} // namespace qh
