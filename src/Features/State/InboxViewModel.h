#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Core/Message.h"
#include "Core/UUID.h"
#include "Features/Backend/Backend.h"
#include "Features/State/LoadingViewModel.h"

namespace qh {

// The inbox list: the inboxes of several accounts merged into one list, newest first, and the
// selected message. Accounts may list the same message id (IMAP UIDs start at 1 in every inbox), so
// the selection names the account with it. GUI thread only.
class InboxViewModel final : public LoadingViewModel {
    Q_OBJECT
    Q_PROPERTY(std::vector<qh::Message> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(std::optional<qh::AccountMessageID> selectedAccountMessageID READ selectedAccountMessageID WRITE
                   setSelectedAccountMessageID NOTIFY selectedAccountMessageIDChanged)

public:
    static constexpr int64_t inboxLimit = 500;  // per account

    InboxViewModel(std::shared_ptr<InboxSource> inboxSource, std::vector<UUID> accountIDs,
                   QObject* parent = nullptr);

    const std::vector<Message>& messages() const { return messages_; }
    const std::optional<AccountMessageID>& selectedAccountMessageID() const { return selectedAccountMessageID_; }
    void setSelectedAccountMessageID(std::optional<AccountMessageID> key);
    // The listed message of the selected account with the selected id, or none.
    std::optional<Message> selectedMessage() const;

    // Fetches every account's inbox at once and merges them as they arrive. The error shown is
    // that of the first account to fail; it goes once every account's last answer was good. When
    // one is shown, the state shows the other accounts and the future fails with it.
    QFuture<void> load();
    // Fetches this account's inbox alone, as after a sync of it changed it, and merges it with the
    // others' as last fetched; it counts as the last to answer. Another account whose last answer
    // failed keeps its error in view. An account not listed here has nothing to fetch.
    QFuture<void> loadAccount(const UUID& accountID);

Q_SIGNALS:
    void messagesChanged();
    void selectedAccountMessageIDChanged();

private:
    struct Merge;
    QFuture<void> loadAccounts(const std::vector<UUID>& accountIDs);
    void finishLoad(Merge& merge);
    void setMessages(std::vector<Message> messages);

    std::vector<Message> messages_;
    // Each account's inbox as last fetched, in the order the answers came; an account whose last
    // fetch failed has none.
    std::vector<std::pair<UUID, std::vector<Message>>> answers_;
    // The failure of each account whose last answer failed, in the order they came: the first is
    // the one shown.
    std::vector<std::pair<UUID, std::exception_ptr>> failures_;
    // The newest fetch asked of each account: an older one that answers later changes nothing.
    std::unordered_map<UUID, uint64_t> newestFetch_;
    uint64_t fetchesAsked_ = 0;
    std::optional<AccountMessageID> selectedAccountMessageID_;
    const std::shared_ptr<InboxSource> inboxSource_;
    const std::vector<UUID> accountIDs_;
};

}  // namespace qh
