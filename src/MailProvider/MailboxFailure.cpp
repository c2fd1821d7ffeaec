#include "MailProvider/MailboxFailure.h"

namespace qh {

std::string_view toString(MailboxFailureKind kind) {
    switch (kind) {
        case MailboxFailureKind::connection: return "connection";
        case MailboxFailureKind::greeting: return "greeting";
        case MailboxFailureKind::tls: return "tls";
        case MailboxFailureKind::timeout: return "timeout";
        case MailboxFailureKind::signIn: return "signIn";
        case MailboxFailureKind::rateLimited: return "rateLimited";
        case MailboxFailureKind::serverFault: return "serverFault";
        case MailboxFailureKind::local: return "local";
        case MailboxFailureKind::refused: return "refused";
        case MailboxFailureKind::badResponse: return "badResponse";
    }
    return "unknown";
}

std::optional<MailboxFailureKind> mailboxFailureKind(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const MailboxFailure*>(&error)) return failure->failureKind();
    return std::nullopt;
}

bool mayPass(MailboxFailureKind kind) {
    switch (kind) {
        case MailboxFailureKind::refused:
        case MailboxFailureKind::badResponse: return false;
        default: return true;
    }
}

}  // namespace qh
