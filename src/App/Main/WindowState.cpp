/*
 * Pure functions that turn the environment's per-account sync states into what the main window
 * shows. syncStateView maps one state and bounds its error text. listedSyncStateViews applies it
 * to the listed accounts only, keyed by id. accountIDsKey gives a key that depends only on the set
 * of accounts. reauthAccount, latestSyncedAt and aggregateSync read the account list against the
 * views map, pick the account for the banner and fold the states for the footer. Each of them
 * skips any account that has no entry in the map.
 */
#include "App/Main/WindowState.h"

#include <algorithm>

#include "App/Widgets/ErrorText.h"

namespace qh {

namespace {

// Returns null when the account has no reported state; callers treat that as nothing to count.
const SyncStateView* stateOf(const SyncStateViews& states, const UUID& id) {
    auto it = states.find(id);
    return it == states.end() ? nullptr : &it->second;
}

}  // namespace

SyncStateView syncStateView(const AppEnvironment::AccountSyncState& state) {
    using Kind = AppEnvironment::AccountSyncState::SyncStatus::Kind;
    SyncStateView view;
    // Each environment kind maps to the status of the same name.
    switch (state.status.kind()) {
        case Kind::idle:
            view.status = SyncStateView::Status::idle;
            break;
        case Kind::syncing:
            view.status = SyncStateView::Status::syncing;
            break;
        case Kind::needsReauth:
            view.status = SyncStateView::Status::needsReauth;
            break;
        case Kind::error:
            view.status = SyncStateView::Status::error;
            break;
    }
    // The footer shows this text; a server's error can be megabytes long.
    view.errorMessage = shownErrorText(state.status.message()).toStdString();
    view.lastSyncedAt = state.lastSyncedAt;
    return view;
}

SyncStateViews listedSyncStateViews(const std::vector<Account>& accounts,
                                    const AppEnvironment::SyncStates& states) {
    SyncStateViews views;
    // Walking the accounts rather than the states keeps the map no larger than the account list.
    for (const Account& account : accounts)
        if (auto found = states.find(account.id); found != states.end())
            views.emplace(account.id, syncStateView(found->second));
    return views;
}

std::string accountIDsKey(const std::vector<Account>& accounts) {
    std::vector<std::string> ids;
    for (const Account& account : accounts) ids.push_back(account.id.uuidString());
    // Sorting makes the key independent of list order: accounts listed as B, A and as A, B both
    // give "A,B".
    std::sort(ids.begin(), ids.end());
    std::string key;
    for (const std::string& id : ids) {
        // The comma goes only between ids, so one account gives just its id.
        if (!key.empty()) key += ',';
        key += id;
    }
    return key;
}

std::optional<Account> reauthAccount(const std::vector<Account>& accounts, const SyncStateViews& states,
                                     const std::optional<UUID>& dismissedAccountID) {
    for (const Account& account : accounts) {
        // Skipping the dismissed account still lets a second account that needs reconnecting be
        // returned.
        if (dismissedAccountID && account.id == *dismissedAccountID) continue;
        const SyncStateView* state = stateOf(states, account.id);
        if (state && state->status == SyncStateView::Status::needsReauth) return account;
    }
    return std::nullopt;
}

std::optional<Date> latestSyncedAt(const std::vector<Account>& accounts, const SyncStateViews& states) {
    std::optional<Date> latest;
    for (const Account& account : accounts) {
        const SyncStateView* state = stateOf(states, account.id);
        // The status is not checked, so an account now syncing or failing still contributes its
        // last completed sync.
        if (state && state->lastSyncedAt && (!latest || *state->lastSyncedAt > *latest)) latest = state->lastSyncedAt;
    }
    return latest;
}

std::optional<AggregateSync> aggregateSync(const std::vector<Account>& accounts, const SyncStateViews& states,
                                           const std::optional<std::string>& accountListFailure) {
    std::optional<Date> newest;
    // Seeding the error with the list failure means it is kept ahead of any account's error
    // message.
    std::optional<std::string> error = accountListFailure;
    bool syncing = false;
    bool needsReauth = false;
    for (const Account& account : accounts) {
        const SyncStateView* state = stateOf(states, account.id);
        if (!state) continue;
        switch (state->status) {
            case SyncStateView::Status::idle:
                // Only idle accounts feed the time here, unlike latestSyncedAt.
                if (state->lastSyncedAt && (!newest || *state->lastSyncedAt > *newest)) newest = state->lastSyncedAt;
                break;
            case SyncStateView::Status::syncing: syncing = true; break;
            case SyncStateView::Status::needsReauth: needsReauth = true; break;
            case SyncStateView::Status::error:
                // Only the first failing account in list order supplies the message.
                if (!error) error = state->errorMessage;
                break;
        }
    }
    // With one account needing reconnection and another failing, the result is needsReauth; with
    // one failing and one syncing, it is error with that account's message.
    if (needsReauth) return AggregateSync{AggregateSync::Kind::needsReauth, {}, {}};
    if (error) return AggregateSync{AggregateSync::Kind::error, {}, *error};
    if (syncing) return AggregateSync{AggregateSync::Kind::syncing, {}, {}};
    if (newest) return AggregateSync{AggregateSync::Kind::idle, *newest, {}};
    // Reached when no listed account has a state, or each one is idle and has never synced.
    return std::nullopt;
}

}  // namespace qh
