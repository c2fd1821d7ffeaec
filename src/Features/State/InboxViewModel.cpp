#include "Features/State/InboxViewModel.h"

#include <algorithm>
#include <exception>

#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {

// One load's results, taken in the order the accounts answer.
struct InboxViewModel::Merge {
    Promise<void> done;
    size_t waitingFor = 0;
    // Each account's list in the order the answers came; merged once, at the end.
    std::vector<std::vector<Message>> answers;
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

QFuture<void> InboxViewModel::load() {
    beginLoad();
    auto merge = std::make_shared<Merge>();
    merge->waitingFor = accountIDs_.size();
    if (accountIDs_.empty()) finishLoad(*merge);

    for (const UUID& accountID : accountIDs_) {
        // Handed over behind a pointer: a future's result is read by copy.
        auto fetch = runBlocking([source = inboxSource_, accountID] {
            return std::make_shared<std::vector<Message>>(source->fetchInbox(accountID, inboxLimit));
        });
        whenDone(this, fetch, [this, merge](Outcome<std::shared_ptr<std::vector<Message>>> fetched) {
            if (fetched.failed()) {
                if (!merge->firstFailure) merge->firstFailure = fetched.error();
            } else {
                merge->answers.push_back(std::move(*fetched.value()));
            }
            if (--merge->waitingFor == 0) finishLoad(*merge);
        });
    }
    return merge->done.future();
}

void InboxViewModel::finishLoad(Merge& merge) {
    setMessages(joinNewestFirst(std::move(merge.answers), [](const Message& message) { return message.receivedAt; }));
    if (!selectedMessage()) setSelectedMessageID(std::nullopt);
    endLoad(merge.firstFailure, merge.done);
}

}  // namespace qh
