/*
 * Maps the cloud cache's rows for accounts, rules and auto-move log entries to and from their
 * domain values. Writing turns enums into text, stores clauses and message snapshots as
 * local-style JSON text, and splits a destination into a kind and an optional folder name. Reading
 * parses those texts back, and any step that fails, whether an unknown name, unparseable JSON or a
 * failed rule check, turns the whole row into no value. Message ids keep only their value string,
 * so readers must be told the account's provider to rebuild them.
 */
#include "Features/Cloud/CacheSchema.h"

#include <cmath>
#include <limits>

#include "Storage/Records.h"

namespace qh {

// Example: ("folder", nullopt) gives a folder destination with an empty name. "spam" and "hide"
// ignore folderName, and any other text, including a differently cased "Spam", gives none.
std::optional<RuleDestination> destinationFromRaw(const std::string& raw,
                                                  const std::optional<std::string>& folderName) {
    if (raw == "spam") return RuleDestination::spam();
    if (raw == "hide") return RuleDestination::hide();
    if (raw == "folder") return RuleDestination::folder(folderName.value_or(""));
    return std::nullopt;
}

CachedAccount CachedAccount::fromServer(const api::AccountResponse& record) {
    return {record.id,          record.provider, record.emailAddress,
            record.displayName, record.status,   record.pollingIntervalSeconds,
            record.createdAt,   record.updatedAt};
}

CachedAccount CachedAccount::fromAccount(const Account& account, Date now) {
    // Cached accounts come from the server's whole seconds; anything else is clamped, not undefined.
    const double interval = std::trunc(account.pollingInterval);
    // Truncation rounds toward zero, so 30.9 gives 30 and -2.5 gives -2. NaN and infinities keep
    // 0, and values at or beyond ±9.2e18, just inside the int64 range, clamp to its ends so the
    // cast never overflows.
    int64_t seconds = 0;
    if (std::isfinite(interval))
        seconds = interval >= 9.2e18    ? std::numeric_limits<int64_t>::max()
                  : interval <= -9.2e18 ? std::numeric_limits<int64_t>::min()
                                        : static_cast<int64_t>(interval);
    return {account.id,
            std::string(toString(account.provider)),
            account.emailAddress,
            account.displayName,
            std::string(toString(account.status)),
            seconds,
            now,
            now};
}

// Fails when either stored text names no known provider or status; the interval goes back to a
// double number of seconds.
std::optional<Account> CachedAccount::toAccount() const {
    const auto provider = providerKindFromString(providerRaw);
    if (!provider) return std::nullopt;
    const auto status = accountStatusFromString(statusRaw);
    if (!status) return std::nullopt;
    return Account{id,          *provider, emailAddress,
                   displayName, *status,   static_cast<double>(pollingIntervalSeconds),
                   std::nullopt};
}

std::optional<CachedRule> CachedRule::fromRule(const Rule& rule) {
    std::string clauses;
    // Any std::exception from encoding the clauses drops the rule rather than caching a partial
    // row.
    try {
        clauses = encodeJsonText(rule.clauses, JsonStyle::local);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto destination = storedDestination(rule.destination);
    // Only the message id's value is kept; its provider is dropped here and supplied again by
    // toRule.
    return CachedRule{rule.id,
                      rule.accountID,
                      std::string(toString(rule.combinator)),
                      std::move(clauses),
                      rule.createdAt,
                      rule.createdFromMessageID ? std::optional<std::string>(rule.createdFromMessageID->value)
                                                : std::nullopt,
                      std::move(destination.kind),
                      std::move(destination.name),
                      rule.position};
}

std::optional<Rule> CachedRule::toRule(ProviderKind provider) const {
    // Checks run in the order combinator, clauses, destination, then Rule::make's validation, and
    // the first failure returns none.
    const auto combinator = combinatorFromString(combinatorRaw);
    if (!combinator) return std::nullopt;
    std::vector<RuleClause> clauses;
    try {
        clauses = decodeJsonText<std::vector<RuleClause>>(clausesData, JsonStyle::local);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto destination = destinationFromRaw(destinationRaw, destinationFolderName);
    if (!destination) return std::nullopt;
    std::optional<MessageID> createdFrom;
    if (createdFromMessageIDValue) createdFrom = MessageID{provider, *createdFromMessageIDValue};
    // Only RuleValidationError is caught here; any other exception from Rule::make reaches the
    // caller.
    try {
        return Rule::make(id, accountID, *combinator, std::move(clauses), createdAt, std::move(createdFrom),
                          *destination, position);
    } catch (const RuleValidationError&) {
        return std::nullopt;
    }
}

std::optional<CachedAutoMoveLogEntry> CachedAutoMoveLogEntry::fromEntry(const AutoMoveLogEntry& entry) {
    std::string snapshot;
    try {
        // The snapshot is stored as local-style JSON text, and an encoding failure gives none.
        snapshot = encodeJsonText(entry.messageSnapshot, JsonStyle::local);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto destination = storedDestination(entry.destination);
    return CachedAutoMoveLogEntry{entry.id,
                                  entry.accountID,
                                  entry.messageID.value,
                                  std::move(snapshot),
                                  entry.ruleID,
                                  entry.movedAt,
                                  entry.restored,
                                  std::move(destination.kind),
                                  std::move(destination.name)};
}

std::optional<AutoMoveLogEntry> CachedAutoMoveLogEntry::toEntry(ProviderKind provider) const {
    MessageSnapshot snapshot;
    try {
        snapshot = decodeJsonText<MessageSnapshot>(messageSnapshotData, JsonStyle::local);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // An unknown destination text drops the entry even when its snapshot parsed.
    const auto destination = destinationFromRaw(destinationRaw, destinationFolderName);
    if (!destination) return std::nullopt;
    return AutoMoveLogEntry{
        id,       accountID,   MessageID{provider, messageIDValue}, std::move(snapshot), ruleID, movedAt,
        restored, *destination};
}

}  // namespace qh
