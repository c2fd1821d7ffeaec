#include "Features/Local/PollStep.h"

#include <array>
#include <optional>
#include <string_view>

#include "Core/Text.h"
#include "Rules/RuleIndex.h"

namespace qh {

std::optional<Account> findAccount(StorageClient& storage, const UUID& accountID) {
    for (auto& account : storage.listAccounts())
        if (account.id == accountID) return account;
    return std::nullopt;
}

namespace {

void moveToFolderCreatingIt(MailProvider& provider, const MessageID& id, const std::string& folder) {
    try {
        provider.moveToFolder({id}, folder);
        return;
    } catch (const std::exception& error) {
        if (!isMissingFolderError(error)) throw;
    }
    provider.createFolder(folder);
    provider.moveToFolder({id}, folder);
}

}  // namespace

PollAccountError::PollAccountError(const UUID& accountID)
    : Error(caseDescription("accountNotFound", {accountID.uuidString()})), accountID_(accountID) {}

bool isMissingFolderError(const std::exception& error) {
    // "label not found" is the Gmail provider's answer for a folder without a label.
    static constexpr std::array<std::string_view, 6> phrases{"does not exist", "nonexistent", "trycreate",
                                                             "mailboxnotfound", "notfound", "label not found"};
    const std::string text = lowercased(describe(error));
    for (auto phrase : phrases)
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

PollSummary pollAccount(const UUID& accountID, StorageClient& storage, MailProvider& provider, const EventSink& onEvent,
                        const NowFunction& now) {
    onEvent(ScannerEvent::syncStarted(accountID));

    const auto loaded = findAccount(storage, accountID);
    if (!loaded) throw PollAccountError::accountNotFound(accountID);

    std::optional<SyncCursor> cursor;
    if (loaded->syncCursorRaw) cursor = SyncCursor{*loaded->syncCursorRaw};
    const FetchedBatch batch = provider.fetchNewMessages(cursor);

    // The fetch can take long; a rename or a needs-reauth mark made meanwhile must survive, so
    // only the cursor of the account as stored now is changed.
    auto current = findAccount(storage, accountID);
    if (!current) throw PollAccountError::accountNotFound(accountID);
    current->syncCursorRaw = batch.newCursor.raw;
    storage.updateAccount(*current);

    const RuleIndex rules(storage.listRules(accountID));
    int64_t handled = 0;
    for (const auto& message : batch.messages) {
        const Rule* rule = rules.firstMatch(message);
        if (!rule) continue;
        switch (rule->destination.kind) {
            case RuleDestination::Kind::spam: provider.moveToSpam({message.id}); break;
            case RuleDestination::Kind::folder:
                moveToFolderCreatingIt(provider, message.id, rule->destination.name);
                break;
            case RuleDestination::Kind::hide: break;
        }
        AutoMoveLogEntry entry{
            .id = UUID::random(),
            .accountID = accountID,
            .messageID = message.id,
            .messageSnapshot = MessageSnapshot{message.from, message.subject, message.receivedAt},
            .ruleID = rule->id,
            .movedAt = now(),
            .restored = false,
            .destination = rule->destination,
        };
        storage.insertLogEntry(entry);
        ++handled;
    }

    const auto fetched = static_cast<int64_t>(batch.messages.size());
    onEvent(ScannerEvent::syncCompleted(accountID, fetched, handled, now()));
    return PollSummary{fetched, handled};
}

}  // namespace qh
