#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Account.h"
#include "Core/Date.h"
#include "Core/UUID.h"
#include "Features/State/AppEnvironment.h"

namespace qh {

// One account's sync state as the main window reads it.
struct SyncStateView {
    enum class Status { idle, syncing, error, needsReauth };
    Status status = Status::idle;
    std::string errorMessage;
    std::optional<Date> lastSyncedAt;

    bool operator==(const SyncStateView&) const = default;
};
using SyncStateViews = std::unordered_map<UUID, SyncStateView>;

// The folded sync status of all accounts that the sidebar footer shows.
struct AggregateSync {
    enum class Kind { idle, syncing, error, needsReauth };
    Kind kind = Kind::idle;
    Date lastSyncedAt;         // idle
    std::string errorMessage;  // error

    bool operator==(const AggregateSync&) const = default;
};

// How the window reads one account's sync state; an error's text is bounded as every shown text is.
SyncStateView syncStateView(const AppEnvironment::AccountSyncState& state);

// The views of the sync states of the listed accounts. States of ids that no listed account has
// are not looked at, however many events have named such ids.
SyncStateViews listedSyncStateViews(const std::vector<Account>& accounts,
                                    const AppEnvironment::SyncStates& states);

// The sorted upper-case ids joined by ","; empty without accounts. Changes only when the set of
// ids does.
std::string accountIDsKey(const std::vector<Account>& accounts);

// The first account, in list order and other than the dismissed one, whose sync state needs
// re-authorisation. The account's stored status is not consulted.
std::optional<Account> reauthAccount(const std::vector<Account>& accounts, const SyncStateViews& states,
                                     const std::optional<UUID>& dismissedAccountID);

// The newest completed sync over all accounts, whatever their status now.
std::optional<Date> latestSyncedAt(const std::vector<Account>& accounts, const SyncStateViews& states);

// Re-authorisation over errors over syncing over the newest idle sync time; none when nothing that
// counts was reported. An account list that could not be read is the first error, accounts or not.
std::optional<AggregateSync> aggregateSync(
    const std::vector<Account>& accounts, const SyncStateViews& states,
    const std::optional<std::string>& accountListFailure = std::nullopt);

}  // namespace qh
