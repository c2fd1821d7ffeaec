#pragma once

#include <QFuture>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/AutoMoveLogEntry.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/State/LoadingViewModel.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// The auto-move log of several accounts, newest first, and the restore of a moved message.
// GUI thread only.
class AutoMovedViewModel final : public LoadingViewModel {
    Q_OBJECT
    Q_PROPERTY(std::vector<qh::AutoMoveLogEntry> entries READ entries NOTIFY entriesChanged)

public:
    using ProviderMap = std::unordered_map<UUID, std::shared_ptr<MailProvider>>;
    // Writes down a restore the server holds, with the user's wish, for the polls that see it
    // finish (the backend's `holdRestore`). Called off the GUI thread.
    using HoldRestore = std::function<void(const AutoMoveLogEntry& entry, bool alsoDeleteRule)>;

    // `providers` may lack accounts, or be empty (cloud mode): their messages are not moved back.
    AutoMovedViewModel(std::vector<UUID> accountIDs, ProviderMap providers,
                       std::shared_ptr<StorageClient> storage, QObject* parent = nullptr,
                       HoldRestore holdRestore = nullptr);

    const std::vector<AutoMoveLogEntry>& entries() const { return entries_; }

    // Reads at most `limit` entries per account, one account after the other. When an account
    // failed, the state shows the others and the future fails with the first failure.
    QFuture<void> load(int64_t limit);
    // Moves the message back, deletes the rule that caught it when asked, and marks the entry
    // restored. Changes nothing here: the caller loads again to show it. A move back the server
    // holds fails with its `UnsettledMovesError`, the rest written down for when it finishes.
    QFuture<void> restore(const AutoMoveLogEntry& entry, bool alsoDeleteRule);

Q_SIGNALS:
    void entriesChanged();

private:
    void setEntries(std::vector<AutoMoveLogEntry> entries);

    std::vector<AutoMoveLogEntry> entries_;
    const std::vector<UUID> accountIDs_;
    const ProviderMap providers_;
    const std::shared_ptr<StorageClient> storage_;
    const HoldRestore holdRestore_;
};

}  // namespace qh
