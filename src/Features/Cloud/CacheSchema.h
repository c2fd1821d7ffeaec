#pragma once

// The rows of the cloud mode's offline cache and their mapping to and from domain values. Blobs
// hold the domain types' local JSON forms (dates as seconds since 2001). A row that cannot be
// turned back into a value gives none, and readers skip it.

#include <cstdint>
#include <optional>
#include <string>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Date.h"
#include "Core/Rule.h"
#include "Core/UUID.h"
#include "Features/Cloud/APIWireRecords.h"

namespace qh {

struct CachedAccount {
    UUID id;
    std::string providerRaw;
    std::string emailAddress;
    std::string displayName;
    std::string statusRaw;
    int64_t pollingIntervalSeconds = 0;
    Date createdAt;
    Date updatedAt;

    // From a server record, provider and status texts as received.
    static CachedAccount fromServer(const api::AccountResponse& record);
    // From an in-memory account; the interval truncated to whole seconds, both dates `now`.
    static CachedAccount fromAccount(const Account& account, Date now);

    std::optional<Account> toAccount() const;
    bool operator==(const CachedAccount&) const = default;
};

struct CachedRule {
    UUID id;
    UUID accountID;
    std::string combinatorRaw;
    std::string clausesData;
    Date createdAt;
    std::optional<std::string> createdFromMessageIDValue;
    std::string destinationRaw;
    std::optional<std::string> destinationFolderName;
    int64_t position = 0;

    // None when the clauses cannot be encoded.
    static std::optional<CachedRule> fromRule(const Rule& rule);
    // `provider` is the kind of the rule's account: the row keeps only the message id's value.
    std::optional<Rule> toRule(ProviderKind provider = ProviderKind::gmail) const;
    bool operator==(const CachedRule&) const = default;
};

struct CachedAutoMoveLogEntry {
    UUID id;
    UUID accountID;
    std::string messageIDValue;
    std::string messageSnapshotData;
    std::optional<UUID> ruleID;
    Date movedAt;
    bool restored = false;
    std::string destinationRaw;
    std::optional<std::string> destinationFolderName;

    // None when the snapshot cannot be encoded.
    static std::optional<CachedAutoMoveLogEntry> fromEntry(const AutoMoveLogEntry& entry);
    std::optional<AutoMoveLogEntry> toEntry(ProviderKind provider = ProviderKind::gmail) const;
    bool operator==(const CachedAutoMoveLogEntry&) const = default;
};

// Rows store a destination as the local store does (storedDestination); reading one back gives
// none when the raw text names no destination the cache writes ("spam", "folder", "hide").
std::optional<RuleDestination> destinationFromRaw(const std::string& raw,
                                                  const std::optional<std::string>& folderName);

}  // namespace qh
