#include "Features/Local/RuleApply.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "Core/Text.h"
#include "Features/Backend/AppLog.h"
#include "Features/Local/PollStep.h"
#include "Rules/RuleEngine.h"

namespace qh {

namespace {

// What a given-up apply's text quotes of a clause value and of the server's answer, each cut to
// this many bytes: both come from outside.
constexpr size_t shownValueBytes = 80;
constexpr size_t shownCauseBytes = 400;
// Clauses named by the label; more are counted.
constexpr size_t labelledClauses = 3;

// The text cut to at most `bytes`, never inside a UTF-8 sequence, with an ellipsis where cut.
std::string cut(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    return std::string(utf8Head(text, bytes)) + "\u2026";
}

std::string clauseText(const RuleClause& clause) {
    using Kind = RuleClause::Kind;
    if (clause.isAddressClause()) {
        const auto& match = clause.addressMatch();
        return std::string(clause.kind() == Kind::from ? "from " : "to ") +
               (match.kind == AddressMatch::Kind::domain ? "domain " : "") + cut(match.value, shownValueBytes);
    }
    const char* field = clause.kind() == Kind::fromNameContains ? "sender name"
                        : clause.kind() == Kind::subjectContains ? "subject"
                                                                  : "body";
    return std::string(field) + " contains \"" + cut(clause.phrase(), shownValueBytes) + "\"";
}

std::string givenUpText(const Rule& rule, const std::optional<int64_t>& matched, int64_t logged,
                        const std::exception& error) {
    std::string text = "Gave up applying the rule " + ruleLabel(rule) + " to the inbox: ";
    if (matched) {
        const int64_t left = std::max<int64_t>(*matched - logged, 0);
        text += std::to_string(left) + " of its " + std::to_string(*matched) +
                (*matched == 1 ? " message" : " messages") + (left == 1 ? " stays" : " stay") + " there";
    } else {
        text += "its messages stay there, how many is not known";
    }
    return text + ". Edit or delete the rule to clear this. The server answered: " +
           cut(describe(error), shownCauseBytes);
}

}  // namespace

std::string ruleLabel(const Rule& rule) {
    std::string label = "[";
    const char* joiner = rule.combinator == Combinator::all ? " and " : " or ";
    for (size_t i = 0; i < rule.clauses.size() && i < labelledClauses; ++i)
        label += (i ? joiner : "") + clauseText(rule.clauses[i]);
    if (rule.clauses.size() > labelledClauses)
        label += joiner + std::to_string(rule.clauses.size() - labelledClauses) + " more";
    switch (rule.destination.kind) {
        case RuleDestination::Kind::spam: label += " \u2192 spam"; break;
        case RuleDestination::Kind::folder:
            label += " \u2192 folder \"" + cut(rule.destination.name, shownValueBytes) + "\"";
            break;
        case RuleDestination::Kind::hide: label += " \u2192 hidden"; break;
    }
    return label + "]";
}

const std::vector<Message>& InboxListing::messages() {
    if (!messages_) messages_ = provider_.listInbox();
    return *messages_;
}

void InboxListing::drop(const std::vector<MessageID>& ids) {
    if (!messages_) return;
    std::erase_if(*messages_, [&](const Message& m) { return std::find(ids.begin(), ids.end(), m.id) != ids.end(); });
}

RuleApplyResult applyRuleToInbox(const Rule& rule, MailProvider& provider, StorageClient& storage,
                                 MoveIntentLog& intents, const NowFunction& now, bool createMissingFolder,
                                 int64_t* logged, std::optional<int64_t>* matched, InboxListing* listing) {
    const std::vector<Rule> only{rule};
    std::vector<Message> matches;
    for (auto& message : provider.searchInbox(rule))
        if (RuleEngine::firstMatch(message, only)) matches.push_back(std::move(message));

    if (rule.createdFromMessageID) {
        const auto& origin = *rule.createdFromMessageID;
        const bool present =
            std::any_of(matches.begin(), matches.end(), [&](const Message& m) { return m.id == origin; });
        if (!present) {
            InboxListing own(provider);
            for (const auto& message : (listing ? *listing : own).messages())
                if (message.id == origin) {
                    matches.push_back(message);
                    break;
                }
        }
    }

    if (matched) *matched = static_cast<int64_t>(matches.size());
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
    if (listing && rule.destination.kind != RuleDestination::Kind::hide) {
        std::vector<MessageID> gone;
        for (const auto& message : matches) gone.push_back(message.id);
        listing->drop(gone);
    }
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
        if (ruleIDs.empty() && intents.givenUpApplies(accountID).empty()) return result;
        const auto rules = storage.listRules(accountID);
        const auto stored = [&](const UUID& ruleID) -> const Rule* {
            const auto rule = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == ruleID; });
            return rule == rules.end() ? nullptr : &*rule;
        };
        // Applies in a row look for their rules' first messages in one listing of the inbox.
        InboxListing listing(provider);
        for (const auto& ruleID : ruleIDs) {
            const Rule* rule = stored(ruleID);
            int64_t logged = 0;
            std::optional<int64_t> matched;
            try {
                if (rule) {
                    // The scanner's way with a folder gone meanwhile: make it again rather than fail each poll.
                    applyRuleToInbox(*rule, provider, storage, intents, now, true, &logged, &matched, &listing);
                    AppLog::polling().notice(
                        "poll account={}: finished the apply of rule {} cut short earlier, {} moved",
                        accountID.uuidString(), ruleID.uuidString(), logged);
                }
            } catch (const UnsettledMovesError&) {
                // What it caught is in moves the server holds, which log it once they finish:
                // the apply is done, and the refusal is shown as the poll's.
                result.handled += logged;
                listing.forget();
                noteFailure();
                intents.endApply(ruleID);
                continue;
            } catch (const std::exception& error) {
                result.handled += logged;
                listing.forget();
                // Only the server's own refusal would come back the same; what else cut the apply
                // (the way to the server, the sign-in, the store, the quit) is tried again by the
                // next poll, and so are the applies after it, which the same cause would likely cut.
                if ((quitting && quitting()) || !refusedForGood(error)) {
                    noteFailure();
                    AppLog::polling().notice(
                        "poll account={}: the apply of rule {} cut short earlier waits for the next poll, {} moved: {}",
                        accountID.uuidString(), ruleID.uuidString(), logged, describe(error));
                    return result;
                }
                // A refusal the server would repeat must not be tried at every poll; it is shown
                // below with those given up before.
                const auto message = givenUpText(*rule, matched, logged, error);
                AppLog::polling().error("poll account={}: rule {}: {}", accountID.uuidString(), ruleID.uuidString(),
                                        message);
                intents.giveUpApply(ruleID, accountID, message);
                continue;
            }
            result.handled += logged;
            intents.endApply(ruleID);
        }
        // A given-up apply stays the account's sync error until its rule changes or goes.
        for (const auto& apply : intents.givenUpApplies(accountID)) {
            if (!stored(apply.ruleID))
                intents.endApply(apply.ruleID);
            else if (!result.failure)
                result.failure = std::make_exception_ptr(GivenUpApplyError(apply.message));
        }
    } catch (...) {
        // The store or the record failed: what is left waits for the next poll.
        noteFailure();
    }
    return result;
}

}  // namespace qh
