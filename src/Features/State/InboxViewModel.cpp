#include "Features/State/InboxViewModel.h"

#include <algorithm>
#include <exception>

#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {

// One load: the accounts it still waits for.
struct InboxViewModel::Merge {
    Promise<void> done;
    size_t waitingFor = 0;
};

InboxViewModel::InboxViewModel(std::shared_ptr<InboxSource> inboxSource, std::vector<UUID> accountIDs,
                               QObject* parent)
    : LoadingViewModel(parent), inboxSource_(std::move(inboxSource)), accountIDs_(std::move(accountIDs)) {}

void InboxViewModel::setMessages(std::vector<Message> messages) {
    if (assignObserved(messages_, std::move(messages))) Q_EMIT messagesChanged();
}

void InboxViewModel::setSelectedAccountMessageID(std::optional<AccountMessageID> key) {
    if (assignObserved(selectedAccountMessageID_, std::move(key))) Q_EMIT selectedAccountMessageIDChanged();
}

std::optional<Message> InboxViewModel::selectedMessage() const {
    if (!selectedAccountMessageID_) return std::nullopt;
    const auto found = std::find_if(messages_.begin(), messages_.end(),
                                    [&](const Message& message) { return selectedAccountMessageID_->names(message); });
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
            // An answer older than the account's newest fetch is stale, good or failed.
            if (newestFetch_[accountID] == fetch) {
                const auto ofThisAccount = [&](const auto& known) { return known.first == accountID; };
                std::erase_if(answers_, ofThisAccount);
                std::erase_if(failures_, ofThisAccount);
                if (answer.failed())
                    failures_.emplace_back(accountID, answer.error());
                else
                    answers_.emplace_back(accountID, std::move(*answer.value()));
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
    if (!selectedMessage()) setSelectedAccountMessageID(std::nullopt);
    // Each account as its last answer left it: one that failed and was not fetched again since
    // still lacks its mail, and says so.
    endLoad(failures_.empty() ? std::exception_ptr() : failures_.front().second, merge.done);
}

}  // namespace qh
