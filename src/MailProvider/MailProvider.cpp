#include "MailProvider/MailProvider.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace qh {

namespace {

// The shortest text that reads back as the same number, with ".0" kept on whole numbers.
std::string secondsText(double seconds) {
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

} // namespace

ProviderError ProviderError::rateLimited(std::optional<double> retryAfter) {
    ProviderError e(Kind::rateLimited,
                    caseDescription("rateLimited", {"retryAfter: " + (retryAfter ? secondsText(*retryAfter)
                                                                                 : std::string("nil"))}));
    e.retryAfter_ = retryAfter;
    return e;
}

ProviderError ProviderError::network(std::string text) {
    ProviderError e(Kind::network, caseDescription("network", {quotedText(text)}));
    e.text_ = std::move(text);
    return e;
}

ProviderError ProviderError::partialFailure(std::vector<std::string> failedIDs) {
    std::string list = "[";
    for (size_t i = 0; i < failedIDs.size(); ++i) list += (i ? ", " : "") + quotedText(failedIDs[i]);
    list += "]";
    ProviderError e(Kind::partialFailure, caseDescription("partialFailure", {"failedIDs: " + list}));
    e.failedIDs_ = std::move(failedIDs);
    return e;
}

ProviderError ProviderError::unsupportedOperation(std::string text) {
    ProviderError e(Kind::unsupportedOperation, caseDescription("unsupportedOperation", {quotedText(text)}));
    e.text_ = std::move(text);
    return e;
}

ProviderError ProviderError::notAuthenticated() { return ProviderError(Kind::notAuthenticated, "notAuthenticated"); }
ProviderError ProviderError::authRefreshFailed() { return ProviderError(Kind::authRefreshFailed, "authRefreshFailed"); }
ProviderError ProviderError::messageNotFound() { return ProviderError(Kind::messageNotFound, "messageNotFound"); }

MailboxFailureKind ProviderError::failureKind() const {
    switch (kind_) {
        case Kind::rateLimited: return MailboxFailureKind::rateLimited;
        case Kind::network: return MailboxFailureKind::connection;
        case Kind::notAuthenticated:
        case Kind::authRefreshFailed: return MailboxFailureKind::signIn;
        case Kind::partialFailure:
        case Kind::unsupportedOperation:
        case Kind::messageNotFound: return MailboxFailureKind::refused;
    }
    return MailboxFailureKind::refused;
}

}  // namespace qh

namespace qh {

void MailProvider::forgetAccountRecords() {}

void MailProvider::restoresMarked(const std::vector<MessageID>&) {}

void MailProvider::moveReporting(const std::vector<MessageID>& ids, const std::optional<std::string>& folder,
                                 const MoveProgress& progress) {
    if (folder) moveToFolder(ids, *folder);
    else moveToSpam(ids);
    if (progress && !ids.empty()) progress(ids);
}

void MailProvider::addBodyTexts(std::vector<Message>&) {}

FetchedBatch MailProvider::fetchNewMessagesForRules(const std::optional<SyncCursor>& cursor,
                                                    const std::function<bool()>& bodiesWanted) {
    FetchedBatch batch = fetchNewMessages(cursor);
    if (!batch.messages.empty() && bodiesWanted()) addBodyTexts(batch.messages);
    return batch;
}

std::vector<MessageID> MailProvider::findMoved(const std::vector<MessageID>&, const std::optional<std::string>&) {
    return {};
}

std::vector<Message> keepNewest(std::vector<Message> messages, size_t limit) {
    // Sorting positions, not messages, keeps the order among equal times and moves each message once.
    std::vector<size_t> order(messages.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const auto kept = order.begin() + static_cast<std::ptrdiff_t>(std::min(limit, order.size()));
    std::partial_sort(order.begin(), kept, order.end(), [&](size_t a, size_t b) {
        if (messages[a].receivedAt != messages[b].receivedAt) return messages[a].receivedAt > messages[b].receivedAt;
        return a < b;
    });
    std::vector<Message> newest;
    newest.reserve(static_cast<size_t>(kept - order.begin()));
    for (auto at = order.begin(); at != kept; ++at) newest.push_back(std::move(messages[*at]));
    return newest;
}

std::vector<Message> MailProvider::listNewestInbox(size_t limit) { return keepNewest(listInbox(), limit); }

}  // namespace qh
