#include "Features/State/InboxViewModel.h"

#include <algorithm>
#include <exception>

#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {

// One load's outcome: the accounts it still waits for, and its first failure.
struct InboxViewModel::Merge {
    Promise<void> done;
    size_t waitingFor = 0;
    std::exception_ptr firstFailure;
};

InboxViewModel::InboxViewModel(std::shared_ptr<InboxSource> inboxSource, std::vector<UUID> accountIDs,
                               QObject* parent)
    : LoadingViewModel(parent), inboxSource_(std::move(inboxSource)), accountIDs_(std::move(accountIDs)) {}

void InboxViewModel::setMessages(std::vector<Message> messages) {
    if (assignObserved(messages_, std::move(messages))) Q_EMIT messagesChanged();
}

void InboxViewModel::setSelectedMessageID(std::optional<MessageID> id) {
    if (assignObserved(selectedMessageID_, std::move(id))) Q_EMIT selectedMessageIDChanged();
}

std::optional<Message> InboxViewModel::selectedMessage() const {
    if (!selectedMessageID_) return std::nullopt;
    const auto found = std::find_if(messages_.begin(), messages_.end(), [&](const Message& message) {
        return message.id == *selectedMessageID_;
    });
    if (found == messages_.end()) return std::nullopt;
    return *found;
}

QFuture<void> InboxViewModel::load() { return loadAccounts(accountIDs_); }

QFuture<void> InboxViewModel::loadAccount(const UUID& accountID) {
    if (std::find(accountIDs_.begin(), accountIDs_.end(), accountID) == accountIDs_.end()) return succeededFuture();
    return loadAccounts({accountID});
}

QFuture<void> InboxViewModel::loadAccounts(const std::vector<UUID>& accountIDs) {
    beginLoad();
    auto merge = std::make_shared<Merge>();
    merge->waitingFor = accountIDs.size();
    if (accountIDs.empty()) finishLoad(*merge);

    for (const UUID& accountID : accountIDs) {
        const uint64_t fetch = newestFetch_[accountID] = ++fetchesAsked_;
        // Handed over behind a pointer: a future's result is read by copy.
        auto fetched = runBlocking([source = inboxSource_, accountID] {
            return std::make_shared<std::vector<Message>>(source->fetchInbox(accountID, inboxLimit));
        });
        whenDone(this, fetched, [this, merge, accountID, fetch](Outcome<std::shared_ptr<std::vector<Message>>> answer) {
            if (answer.failed() && !merge->firstFailure) merge->firstFailure = answer.error();
            if (newestFetch_[accountID] == fetch) {
                std::erase_if(answers_, [&](const auto& known) { return known.first == accountID; });
                if (!answer.failed()) answers_.emplace_back(accountID, std::move(*answer.value()));
            }
            if (--merge->waitingFor == 0) finishLoad(*merge);
        });
    }
    return merge->done.future();
}

void InboxViewModel::finishLoad(Merge& merge) {
    std::vector<std::vector<Message>> lists;
    lists.reserve(answers_.size());
    for (const auto& [accountID, messages] : answers_) lists.push_back(messages);
    setMessages(joinNewestFirst(std::move(lists), [](const Message& message) { return message.receivedAt; }));
    if (!selectedMessage()) setSelectedMessageID(std::nullopt);
    endLoad(merge.firstFailure, merge.done);
}

}  // namespace qh
