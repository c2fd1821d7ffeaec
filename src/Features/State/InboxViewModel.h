#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Message.h"
#include "Core/UUID.h"
#include "Features/Backend/Backend.h"
#include "Features/State/LoadingViewModel.h"

namespace qh {

// The inbox list: the inboxes of several accounts merged into one list, newest first, and the
// selected message. GUI thread only.
class InboxViewModel final : public LoadingViewModel {
    Q_OBJECT
    Q_PROPERTY(std::vector<qh::Message> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(std::optional<qh::MessageID> selectedMessageID READ selectedMessageID WRITE
                   setSelectedMessageID NOTIFY selectedMessageIDChanged)

public:
    static constexpr int64_t inboxLimit = 500;  // per account

    InboxViewModel(std::shared_ptr<InboxSource> inboxSource, std::vector<UUID> accountIDs,
                   QObject* parent = nullptr);

    const std::vector<Message>& messages() const { return messages_; }
    const std::optional<MessageID>& selectedMessageID() const { return selectedMessageID_; }
    void setSelectedMessageID(std::optional<MessageID> id);
    // The first listed message with the selected id, or none.
    std::optional<Message> selectedMessage() const;

    // Fetches every account's inbox at once and merges them as they arrive. When an account
    // failed, the state shows the others and the future fails with the first failure.
    QFuture<void> load();

Q_SIGNALS:
    void messagesChanged();
    void selectedMessageIDChanged();

private:
    struct Merge;
    void finishLoad(Merge& merge);
    void setMessages(std::vector<Message> messages);

    std::vector<Message> messages_;
    std::optional<MessageID> selectedMessageID_;
    const std::shared_ptr<InboxSource> inboxSource_;
    const std::vector<UUID> accountIDs_;
};

}  // namespace qh
