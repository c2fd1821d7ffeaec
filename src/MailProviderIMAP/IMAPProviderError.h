#pragma once

#include <string>

#include "Core/Error.h"
#include "Core/UUID.h"
#include "MailProvider/MailboxFailure.h"

namespace qh {

class IMAPProviderError : public Error, public MailboxFailure {
public:
    enum class Kind { noCredentialsForAccount, loginFailed, unexpectedResponse, connectionLost, junkMailboxNotFound };

    static IMAPProviderError noCredentialsForAccount(const UUID& accountID);
    static IMAPProviderError loginFailed(std::string reason);
    static IMAPProviderError unexpectedResponse(std::string text);
    static IMAPProviderError connectionLost(std::string reason);
    static IMAPProviderError junkMailboxNotFound();

    Kind kind() const { return kind_; }
    // The UUID text, reason or response text of the cases that carry one.
    const std::string& payload() const { return payload_; }
    MailboxFailureKind failureKind() const override;

    bool operator==(const IMAPProviderError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    IMAPProviderError(Kind kind, std::string payload, std::string description)
        : Error(std::move(description)), kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

// A failure reported by the IMAP library or the server, with the server's response code and text
// (for example "[TRYCREATE]"), which callers search, and the kind of failure. Never holds a password.
class IMAPLibraryError : public Error, public MailboxFailure {
public:
    IMAPLibraryError(MailboxFailureKind kind, std::string operation, std::string reason,
                     std::string responseCode = {}, std::string responseText = {});
    // The server's NO or BAD to the command.
    IMAPLibraryError(std::string operation, std::string reason, std::string responseCode = {},
                     std::string responseText = {});
    MailboxFailureKind failureKind() const override { return kind_; }
    const std::string& operation() const { return operation_; }
    const std::string& responseCode() const { return responseCode_; }
    const std::string& responseText() const { return responseText_; }

private:
    MailboxFailureKind kind_;
    std::string operation_;
    std::string responseCode_;
    std::string responseText_;
};

// An expunge the server answered OK that left some of its messages where they were: `kept` of them,
// as the mailbox showed right after.
class ExpungeKeptError : public IMAPLibraryError {
public:
    ExpungeKeptError(std::string operation, std::string reason, std::string responseText, size_t kept)
        : IMAPLibraryError(std::move(operation), std::move(reason), {}, std::move(responseText)), kept_(kept) {}
    size_t kept() const { return kept_; }

private:
    size_t kept_;
};

}  // namespace qh
