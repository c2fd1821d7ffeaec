#include "Features/Local/RuleApply.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Features/Backend/AppLog.h"
#include "Features/Local/PollStep.h"
#include "Rules/RuleEngine.h"

namespace qh {

RuleApplyResult applyRuleToInbox(const Rule& rule, MailProvider& provider, StorageClient& storage,
                                 MoveIntentLog& intents, const NowFunction& now, bool createMissingFolder,
                                 int64_t* logged) {
    const std::vector<Rule> only{rule};
    std::vector<Message> matches;
    for (auto& message : provider.searchInbox(rule))
        if (RuleEngine::firstMatch(message, only)) matches.push_back(std::move(message));

    if (rule.createdFromMessageID) {
        const auto& origin = *rule.createdFromMessageID;
        const bool present =
            std::any_of(matches.begin(), matches.end(), [&](const Message& m) { return m.id == origin; });
        if (!present) {
            for (auto& message : provider.listInbox())
                if (message.id == origin) {
                    matches.push_back(std::move(message));
                    break;
                }
        }
    }

    RuleApplyResult result{rule.id, 0, {}};
    if (matches.empty()) return result;

    std::vector<AutoMoveLogEntry> entries;
    entries.reserve(matches.size());
    for (const auto& message : matches) {
        entries.push_back(AutoMoveLogEntry{
            .id = UUID::random(),
            .accountID = rule.accountID,
            .messageID = message.id,
            .messageSnapshot = MessageSnapshot{message.from, message.subject, message.receivedAt},
            .ruleID = rule.id,
            .movedAt = Date{},
            .restored = false,
            .destination = rule.destination,
        });
    }
    if (rule.destination.kind == RuleDestination::Kind::hide) {
        const Date movedAt = now();
        for (auto& entry : entries) {
            entry.movedAt = movedAt;
            result.logEntryIDs.push_back(entry.id);
            storage.insertLogEntry(entry);
            if (logged) ++*logged;
        }
    } else {
        // Entries are written as each command completes; all share the first completion's time.
        std::optional<Date> movedAt;
        const NowFunction firstCompletion = [&] {
            if (!movedAt) movedAt = now();
            return *movedAt;
        };
        for (const auto& entry : moveAndLog(provider, storage, intents, rule.accountID, rule.destination,
                                            std::move(entries), firstCompletion, createMissingFolder, logged))
            result.logEntryIDs.push_back(entry.id);
    }
    result.movedCount = static_cast<int64_t>(result.logEntryIDs.size());
    return result;
}

InheritedAppliesResult finishInheritedApplies(const UUID& accountID, StorageClient& storage, MailProvider& provider,
                                              MoveIntentLog& intents, const NowFunction& now,
                                              const QuitCheck& quitting) {
    InheritedAppliesResult result;
    const auto noteFailure = [&] {
        if (!result.failure) result.failure = std::current_exception();
    };
    try {
        const auto ruleIDs = intents.inheritedApplies(accountID);
        if (ruleIDs.empty()) return result;
        const auto rules = storage.listRules(accountID);
        for (const auto& ruleID : ruleIDs) {
            const auto rule =
                std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == ruleID; });
            int64_t logged = 0;
            try {
                if (rule != rules.end()) {
                    // The scanner's way with a folder gone meanwhile: make it again rather than fail each poll.
                    applyRuleToInbox(*rule, provider, storage, intents, now, true, &logged);
                    AppLog::polling().notice(
                        "poll account={}: finished the apply of rule {} cut short earlier, {} moved",
                        accountID.uuidString(), ruleID.uuidString(), logged);
                }
            } catch (const std::exception& error) {
                result.handled += logged;
                noteFailure();
                // What may pass is tried again by the next poll, and so are the applies after it,
                // which the same cause would likely cut.
                if ((quitting && quitting()) || mayPassByItself(error)) {
                    AppLog::polling().notice(
                        "poll account={}: the apply of rule {} cut short earlier waits for the next poll, {} moved: {}",
                        accountID.uuidString(), ruleID.uuidString(), logged, describe(error));
                    return result;
                }
                // A refusal the server would repeat must not fail every later poll.
                AppLog::polling().error("poll account={}: gave up the apply of rule {} cut short earlier: {}",
                                        accountID.uuidString(), ruleID.uuidString(), describe(error));
                intents.endApply(ruleID);
                continue;
            }
            result.handled += logged;
            intents.endApply(ruleID);
        }
    } catch (...) {
        // The store or the record failed: what is left waits for the next poll.
        noteFailure();
    }
    return result;
}

}  // namespace qh
