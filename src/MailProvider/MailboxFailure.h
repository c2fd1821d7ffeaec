#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace qh {

// What stopped a mailbox call, as the error raised by a mail provider or its client tells it:
// the way to the server, the sign-in, or the server's answer to the command itself. Work a
// failure cut is judged by this kind, never by the error's words.
enum class MailboxFailureKind {
    connection,   // refused, lost or closed under the call, or the host not found
    greeting,     // the server turned the connection away at once (a BYE greeting)
    tls,          // the TLS handshake, STARTTLS or the certificate check
    timeout,      // no complete answer in time
    signIn,       // the credentials or tokens were refused, are missing or could not be renewed
    rateLimited,  // the server asked to wait
    serverFault,  // the server failed on its own side (an HTTP 5xx)
    local,        // this side could not make the call (memory, a setting, a file)
    refused,      // the server's NO or BAD to the command, or an HTTP 4xx
    badResponse,  // an answer that cannot be read or passes its bound
};

// Mixed into the errors of the mail providers and their clients.
class MailboxFailure {
public:
    virtual ~MailboxFailure() = default;
    virtual MailboxFailureKind failureKind() const = 0;
};

std::string_view toString(MailboxFailureKind kind);

// The kind an error says it is; none for an error that is not a mailbox's (the store, a bug).
std::optional<MailboxFailureKind> mailboxFailureKind(const std::exception& error);

// Whether work a failure of this kind cut may go through later with nothing changed in it: all
// but the server's own answer to the command.
bool mayPass(MailboxFailureKind kind);

}  // namespace qh
