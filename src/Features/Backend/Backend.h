#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Concurrency.h"
#include "Core/Message.h"
#include "Core/MigrationSnapshot.h"
#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/Backend/ScannerEvent.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// The folder pickers of the tagging popover.
class FolderManager {
public:
    virtual ~FolderManager() = default;
    virtual std::vector<std::string> listFolders(const UUID& accountID) = 0;
    virtual void createFolder(const UUID& accountID, const std::string& name) = 0;
};

// The inbox list and the message view.
class InboxSource {
public:
    virtual ~InboxSource() = default;
    virtual std::vector<Message> fetchInbox(const UUID& accountID, int64_t limit) = 0;
    virtual std::string fetchBody(const UUID& accountID, const MessageID& messageID) = 0;
};

// Storing a new rule, previewing it and applying it to the inbox at once.
class RuleApplier {
public:
    virtual ~RuleApplier() = default;
    virtual Rule persistRule(const Rule& rule) = 0;
    virtual RuleApplyResult applyRuleNow(const Rule& rule) = 0;
    virtual int64_t previewRule(const Rule& rule) = 0;
};

// How the user interface reaches its data, in local and in cloud mode. Every operation may be
// called from any thread; the blocking ones must not be called on the GUI thread.
class Backend : public FolderManager, public InboxSource, public RuleApplier {
public:
    // The same stream on every call; it has one consumer.
    virtual AsyncStream<ScannerEvent> events() const = 0;
    virtual std::shared_ptr<StorageClient> storage() const = 0;
    // Never blocks; none for an account without a registered provider.
    virtual std::shared_ptr<MailProvider> provider(const UUID& accountID) const = 0;

    virtual std::vector<Account> listAccounts() = 0;
    // The same list, and in `failure` why it is only what the backend already held, as its source
    // (in cloud mode, the server) could not be read; none when it was read.
    virtual std::vector<Account> listAccounts(std::optional<std::string>& failure) {
        failure.reset();
        return listAccounts();
    }
    virtual void addAccount(const Account& account, std::shared_ptr<MailProvider> provider) = 0;
    virtual void removeAccount(const UUID& accountID) = 0;
    // Returns once the refresh has ended; never throws, results arrive as events.
    virtual void refreshNow(const std::optional<UUID>& accountID) = 0;
    void refreshNow() { refreshNow(std::nullopt); }
    // Begin and end background sync; never throw.
    virtual void start() = 0;
    virtual void stop() = 0;

    virtual Rule updateRule(const Rule& rule) = 0;
    virtual void deleteRule(const UUID& ruleID) = 0;
    // A restore the server holds (the message back in the inbox, its original kept), written down
    // with the user's wish: the polls that see it finish mark the entry restored and delete its
    // rule when asked. Never throws. A backend whose polls settle no restores keeps nothing.
    virtual void holdRestore(const AutoMoveLogEntry& /*entry*/, bool /*alsoDeleteRule*/) {}

    // A stop ends either at a safe point with OperationStopped: an import then leaves the store as
    // it was.
    virtual MigrationSnapshot exportSnapshot(std::stop_token stop) = 0;
    virtual MigrationResult importSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) = 0;
    MigrationSnapshot exportSnapshot() { return exportSnapshot(std::stop_token()); }
    MigrationResult importSnapshot(const MigrationSnapshot& snapshot) {
        return importSnapshot(snapshot, std::stop_token());
    }
};

}  // namespace qh
