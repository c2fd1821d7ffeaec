#include "Features/State/AutoMovedViewModel.h"

#include <algorithm>

#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {
namespace {

void moveBack(MailProvider& provider, const AutoMoveLogEntry& entry) {
    switch (entry.destination.kind) {
        case RuleDestination::Kind::spam: provider.restoreFromSpam(entry.messageID); break;
        case RuleDestination::Kind::folder:
            provider.restoreFromFolder(entry.messageID, entry.destination.name);
            break;
        case RuleDestination::Kind::hide: break;  // a hidden message never left the inbox
    }
}

// The provider says the message is not in that folder any more (moved or deleted by hand): there
// is nothing left to move back. The IMAP provider says so in its unexpectedResponse text.
bool isNoLongerThere(const std::exception& error) {
    if (const auto* provider = dynamic_cast<const ProviderError*>(&error))
        return provider->kind() == ProviderError::Kind::messageNotFound;
    const std::string text = describe(error);
    return text.starts_with("unexpectedResponse(\"Message ") && text.find(" not found in ") != std::string::npos;
}

void moveBackUnlessGone(MailProvider& provider, const AutoMoveLogEntry& entry) {
    try {
        moveBack(provider, entry);
    } catch (const std::exception& error) {
        if (!isNoLongerThere(error)) throw;
    }
}

}  // namespace

AutoMovedViewModel::AutoMovedViewModel(std::vector<UUID> accountIDs, ProviderMap providers,
                                       std::shared_ptr<StorageClient> storage, QObject* parent,
                                       HoldRestore holdRestore)
    : LoadingViewModel(parent),
      accountIDs_(std::move(accountIDs)),
      providers_(std::move(providers)),
      storage_(std::move(storage)),
      holdRestore_(std::move(holdRestore)) {}

void AutoMovedViewModel::setEntries(std::vector<AutoMoveLogEntry> entries) {
    if (assignObserved(entries_, std::move(entries))) Q_EMIT entriesChanged();
}

QFuture<void> AutoMovedViewModel::load(int64_t limit) {
    auto readAccount = [storage = storage_, limit](const UUID& accountID) {
        return storage->listLogEntries(accountID, limit);
    };
    auto newestFirst = [](std::vector<std::vector<AutoMoveLogEntry>> perAccount) {
        return joinNewestFirst(std::move(perAccount), [](const AutoMoveLogEntry& entry) { return entry.movedAt; });
    };
    return loadEachAccount(accountIDs_, readAccount, newestFirst,
                           [this](std::vector<AutoMoveLogEntry> entries) { setEntries(std::move(entries)); });
}

// An entry marked restored must have its message back: a failed move back fails the restore
// before the rule is deleted or the entry marked, unless the message is no longer in that folder.
QFuture<void> AutoMovedViewModel::restore(const AutoMoveLogEntry& entry, bool alsoDeleteRule) {
    const auto listed =
        std::find_if(entries_.begin(), entries_.end(),
                     [&](const AutoMoveLogEntry& candidate) { return candidate.id == entry.id; });
    if (listed == entries_.end()) return succeededFuture();

    const auto provider = providers_.find(listed->accountID);
    auto steps = [provider = provider == providers_.end() ? nullptr : provider->second, storage = storage_,
                  entry = *listed, alsoDeleteRule, holdRestore = holdRestore_] {
        if (provider) {
            try {
                moveBackUnlessGone(*provider, entry);
            } catch (const UnsettledMovesError&) {
                // Back in the inbox, its original kept: finished by the poll that sees it go.
                if (holdRestore) holdRestore(entry, alsoDeleteRule);
                throw;
            }
        }
        if (alsoDeleteRule && entry.ruleID) storage->deleteRule(*entry.ruleID);
        storage->updateLogEntry(entry.id);
    };
    return runBlocking(steps);
}

}  // namespace qh
