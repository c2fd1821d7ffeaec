#include "Features/Local/PollStep.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "Core/Text.h"
#include "Features/Backend/AppLog.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/RuleApply.h"
#include "Rules/RuleIndex.h"

namespace qh {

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

bool isAuthFailure(const std::exception& error) {
    if (auto* providerError = dynamic_cast<const ProviderError*>(&error))
        return providerError->isAuthenticationFailure();
    // Its text quotes a rule's clauses and a server's answer, whatever words they hold.
    if (dynamic_cast<const GivenUpApplyError*>(&error)) return false;
    return describe(error).find("authRefreshFailed") != std::string::npos;
}

bool refusedForGood(const std::exception& error) {
    if (isAuthFailure(error)) return false;
    const auto kind = mailboxFailureKind(error);
    return kind && !mayPass(*kind);
}

PollSummary pollAccount(const UUID& accountID, StorageClient& storage, MailProvider& provider, const EventSink& onEvent,
                        const NowFunction& now, MoveIntentLog* intents, const QuitCheck& quitting) {
    MoveIntentLog callLocal;
    MoveIntentLog& open = intents ? *intents : callLocal;
    onEvent(ScannerEvent::syncStarted(accountID));

    const auto loaded = findAccount(storage, accountID);
    if (!loaded) throw PollAccountError::accountNotFound(accountID);
    // Moves an earlier poll or apply left unfinished get their log entries before anything new.
    // Those the server has not let finish stay open and do not stop the poll.
    std::optional<std::string> held;
    size_t settled = reconcileMoves(accountID, storage, provider, open, now, &held);

    std::optional<SyncCursor> cursor;
    if (loaded->syncCursorRaw) cursor = SyncCursor{*loaded->syncCursorRaw};
    // The rules are read once: for mail to match, or for a provider that asks before its fetch.
    std::optional<std::vector<Rule>> ruleList;
    const auto readRules = [&]() -> const std::vector<Rule>& {
        if (!ruleList) ruleList = storage.listRules(accountID);
        return *ruleList;
    };
    const auto bodiesWanted = [&] {
        const auto& read = readRules();
        return std::any_of(read.begin(), read.end(), [](const Rule& rule) { return rule.looksAtBody(); });
    };
    // Whatever the rules read comes before the cursor moves past the batch: should the bodies
    // fail to come, the next poll fetches the same mail again.
    FetchedBatch batch = provider.fetchNewMessagesForRules(cursor, bodiesWanted);
    for (const auto& skipped : batch.unreadable)
        AppLog::polling().error("poll account={}: passed over message {} that cannot be read: {}",
                                accountID.uuidString(), skipped.id.value, skipped.reason);
    // Most polls bring no mail: the rules are read only for mail to match.
    if (!batch.messages.empty()) readRules();
    // What the server still refuses to finish is shown once the poll has done the rest.
    std::optional<std::string> unsettled = batch.unsettledMoves;
    // The fetch tried the open moves again: those it finished are logged now, not a poll later.
    if (held && !unsettled) settled += reconcileMoves(accountID, storage, provider, open, now);
    // So it did the restores: their entries read restored now, their rules gone where asked. Only
    // then does the provider's record of them go, so that a crash in between loses none.
    settled += finishRestores(accountID, storage, open, batch.settledRestores);
    if (!batch.settledRestores.empty()) provider.restoresMarked(batch.settledRestores);
    // Moves that cannot be finished, their messages left where they were: said once, here.
    if (batch.leftUnmoved)
        AppLog::polling().error("poll account={}: {}", accountID.uuidString(), *batch.leftUnmoved);

    // The fetch can take long; a rename or a needs-reauth mark made meanwhile must survive, so
    // only the cursor of the account as stored now is changed, with no other write in between.
    // A cursor that did not move needs no write.
    if (batch.newCursor.raw != loaded->syncCursorRaw) {
        storage.atomically([&] {
            auto current = findAccount(storage, accountID);
            if (!current) throw PollAccountError::accountNotFound(accountID);
            current->syncCursorRaw = batch.newCursor.raw;
            storage.updateAccount(*current);
        });
    }

    const RuleIndex rules(batch.messages.empty() ? std::vector<Rule>{} : std::move(*ruleList));
    // Caught messages grouped by destination, in the order each destination first catches one;
    // each group goes to the server in as few commands as it allows.
    std::vector<std::pair<RuleDestination, std::vector<AutoMoveLogEntry>>> groups;
    for (const auto& message : batch.messages) {
        const Rule* rule = rules.firstMatch(message);
        if (!rule) continue;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == rule->destination; });
        if (group == groups.end()) group = groups.insert(groups.end(), {rule->destination, {}});
        group->second.push_back(AutoMoveLogEntry{
            .id = UUID::random(),
            .accountID = accountID,
            .messageID = message.id,
            .messageSnapshot = MessageSnapshot{message.from, message.subject, message.receivedAt},
            .ruleID = rule->id,
            .movedAt = Date{},
            .restored = false,
            .destination = rule->destination,
        });
    }
    int64_t handled = 0;
    for (auto& [destination, entries] : groups) {
        if (destination.kind == RuleDestination::Kind::hide) {
            for (auto& entry : entries) {
                entry.movedAt = now();
                storage.insertLogEntry(entry);
                ++handled;
            }
            continue;
        }
        int64_t logged = 0;
        try {
            moveAndLog(provider, storage, open, accountID, destination, std::move(entries), now, true, &logged);
        } catch (const UnsettledMovesError& error) {
            // Copied, the originals kept by the server: the other destinations go on.
            unsettled = error.description();
        }
        handled += logged;
    }

    // A rule stored by a run that ended before applying it is applied now, once new mail is handled.
    // One that failed may still have logged what it moved first.
    const auto inherited = finishInheritedApplies(accountID, storage, provider, open, now, quitting);
    handled += inherited.handled;

    const auto fetched = static_cast<int64_t>(batch.messages.size());
    const bool logChanged = handled > 0 || settled > 0;
    onEvent(ScannerEvent::syncCompleted(accountID, fetched, handled, now(), logChanged));
    // Shown as a failed poll is, whether the apply waits for the next poll or was given up.
    if (inherited.failure) std::rethrow_exception(inherited.failure);
    if (unsettled) throw UnsettledMovesError(batch.leftUnmoved ? *unsettled + "; " + *batch.leftUnmoved : *unsettled);
    if (batch.leftUnmoved) throw MovesLeftUndoneError(*batch.leftUnmoved);
    return PollSummary{fetched, handled};
}

}  // namespace qh
