/*
 * Holds the GUI-thread state of the app: the listed accounts, the active account, the signed-in
 * user, per-account sync states and the event task. Blocking backend calls run through runBlocking
 * on a worker, and their results are applied in whenDone continuations bound to this object, so
 * members change on the GUI thread. Scanner events reach handleEvents, which folds each into
 * syncStates_; when a batch holds a needsReauth, the account list is refreshed before the events
 * after the last one are folded. reload lists accounts, loads the user, chooses an active account
 * and starts the event task.
 */
#include "Features/State/AppEnvironment.h"

#include <algorithm>

#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {

using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;

// A null clock is replaced by the system clock.
AppEnvironment::AppEnvironment(std::shared_ptr<Backend> backend, QObject* parent,
                               std::shared_ptr<Clock> clock)
    : QObject(parent),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// Destroying the event task cancels it; it never outlives the environment by more than its bound.
AppEnvironment::~AppEnvironment() = default;

void AppEnvironment::setActiveAccountID(std::optional<UUID> id) {
    if (assignObserved(activeAccountID_, std::move(id))) Q_EMIT activeAccountIDChanged();
}

void AppEnvironment::setCurrentUser(std::optional<APIClient::UserResponse> user) {
    assertOnGuiThread();
    // Unlike the other setters, this signals on every call, even when the user is unchanged.
    currentUser_ = std::move(user);
    Q_EMIT currentUserChanged();
}

void AppEnvironment::setAccounts(std::vector<Account> accounts) {
    if (assignObserved(accounts_, std::move(accounts))) Q_EMIT accountsChanged();
}

// Changing one entry in place tells the observers even when the entry stays as it was.
void AppEnvironment::setSyncState(const UUID& accountID, const AccountSyncState& state) {
    assertOnGuiThread();
    syncStates_[accountID] = state;
    Q_EMIT syncStatesChanged();
}

std::optional<UUID> AppEnvironment::firstAccountID() const {
    // With no accounts this is nullopt, which clears the active account wherever it is used.
    if (accounts_.empty()) return std::nullopt;
    return accounts_.front().id;
}

AppEnvironment::ProviderMap AppEnvironment::providers() const {
    ProviderMap providers;
    // Accounts the backend has no provider for are left out of the map.
    for (const auto& account : accounts_)
        if (auto provider = backend_->provider(account.id))
            providers.emplace(account.id, std::move(provider));
    return providers;
}

// With why the source could not be read, when it could not.
QFuture<std::vector<Account>> AppEnvironment::listAccounts() {
    struct Listed {
        std::vector<Account> accounts;
        std::optional<std::string> failure;
    };
    Promise<std::vector<Account>> done;
    whenDone(this, runBlocking([backend = backend_] {
                 // The failure is an out-parameter of the backend call; a throw instead fails the
                 // future and leaves accountListFailure_ as it was.
                 Listed listed;
                 listed.accounts = backend->listAccounts(listed.failure);
                 return listed;
             }),
             [this, done](Outcome<Listed> listed) {
                 if (listed.failed()) {
                     done.fail(listed.error());
                     return;
                 }
                 // A successful read yields no failure, which clears one shown earlier.
                 if (assignObserved(accountListFailure_, std::move(listed.value().failure)))
                     Q_EMIT accountListFailureChanged();
                 done.succeed(std::move(listed.value().accounts));
             });
    return done.future();
}

QFuture<void> AppEnvironment::reload() {
    Promise<void> done;
    whenDone(this, listAccounts(), [this, done](Outcome<std::vector<Account>> listed) {
        if (listed.failed()) {
            done.fail(listed.error());
            return;
        }
        setAccounts(std::move(listed.value()));
        // A failed user load is ignored: the reload still goes on and succeeds.
        whenDone(this, loadCurrentUser(), [this, done](const Outcome<void>&) {
            // Only fills an empty selection; an active ID that is no longer listed stays selected.
            if (!activeAccountID_) setActiveAccountID(firstAccountID());
            startEventTask();
            done.succeed();
        });
    });
    return done.future();
}

// Cloud mode with a session only. A failed request keeps the user as it was.
QFuture<void> AppEnvironment::loadCurrentUser() {
    const auto cloud = cloudBackend();
    if (!cloud || !cloud->sessionManager()->cachedToken()) return succeededFuture();
    Promise<void> done;
    whenDone(this, runBlocking([api = cloud->apiClient()] { return api->getMe(); }),
             [this, done](Outcome<APIClient::UserResponse> user) {
                 if (!user.failed()) setCurrentUser(std::move(user.value()));
                 done.succeed();
             });
    return done.future();
}

QFuture<void> AppEnvironment::start() {
    // The event task is created on the GUI thread before the backend's start is queued on a
    // worker.
    startEventTask();
    return runBlocking([backend = backend_] { backend->start(); });
}

QFuture<void> AppEnvironment::shutdown() {
    Promise<void> done;
    // The event task is stopped and the future succeeds even when the backend's stop throws.
    whenDone(this, runBlocking([backend = backend_] { backend->stop(); }),
             [this, done](const Outcome<void>&) {
                 stopEventTask();
                 done.succeed();
             });
    return done.future();
}

QFuture<void> AppEnvironment::refreshNow(std::optional<UUID> accountID) {
    // The wait is obtained here on the GUI thread, where eventTask_ lives, and called on the
    // worker after the refresh, bounded by refreshEventsWait; with no event task nothing is waited
    // for.
    EventTask::HandledWait eventsHandled = eventTask_ ? eventTask_->waitForQueuedEvents() : nullptr;
    return runBlocking([backend = backend_, accountID, eventsHandled = std::move(eventsHandled)] {
        backend->refreshNow(accountID);
        if (eventsHandled) eventsHandled(refreshEventsWait);
    });
}

QFuture<Rule> AppEnvironment::updateRule(const Rule& rule) {
    return runBlocking([backend = backend_, rule] { return backend->updateRule(rule); });
}

QFuture<void> AppEnvironment::deleteRule(const UUID& ruleID) {
    return runBlocking([backend = backend_, ruleID] { backend->deleteRule(ruleID); });
}

QFuture<void> AppEnvironment::addAccount(const Account& account, std::shared_ptr<MailProvider> provider) {
    // Adding and listing run in one worker job, so the list applied below already holds the new
    // account.
    auto addThenList = [backend = backend_, account, provider = std::move(provider)] {
        backend->addAccount(account, provider);
        return backend->listAccounts();
    };
    Promise<void> done;
    whenDone(this, runBlocking(addThenList),
             [this, done, id = account.id](Outcome<std::vector<Account>> listed) {
                 if (listed.failed()) {
                     done.fail(listed.error());
                     return;
                 }
                 setAccounts(std::move(listed.value()));
                 // The first account added becomes active when none is selected.
                 if (!activeAccountID_) setActiveAccountID(id);
                 done.succeed();
             });
    return done.future();
}

QFuture<void> AppEnvironment::removeAccount(const UUID& accountID) {
    Promise<void> done;
    auto removal = runBlocking([backend = backend_, accountID] { backend->removeAccount(accountID); });
    whenDone(this, removal, [this, done, accountID](const Outcome<void>& removed) {
        if (removed.failed()) {
            done.fail(removed.error());
            return;
        }
        // Both are changes in place, which tell the observers even when nothing matched.
        std::erase_if(accounts_, [&](const Account& account) { return account.id == accountID; });
        Q_EMIT accountsChanged();
        syncStates_.erase(accountID);
        Q_EMIT syncStatesChanged();
        // Removing the active account moves the selection to the first remaining one, or to none.
        if (activeAccountID_ == accountID) setActiveAccountID(firstAccountID());
        done.succeed();
    });
    return done.future();
}

void AppEnvironment::startEventTask() {
    assertOnGuiThread();
    if (eventTask_) return;  // even when its loop has ended: only shutdown clears it
    eventTask_ = std::make_unique<EventTask>(backend_->events(), this, clock_, reauthReloadSpacing);
    Q_EMIT eventTaskChanged();
}

void AppEnvironment::stopEventTask() {
    if (!eventTask_) return;
    eventTask_.reset();
    Q_EMIT eventTaskChanged();
}

bool AppEnvironment::isListed(const UUID& accountID) const {
    return std::any_of(accounts_.begin(), accounts_.end(),
                       [&](const Account& account) { return account.id == accountID; });
}

void AppEnvironment::foldEvent(const ScannerEvent& event, std::optional<uint64_t> number) {
    const auto existing = syncStates_.find(event.accountID);
    // An event for an account with no state that is not listed is queued, bounded by
    // maxUnlistedSyncStates; the oldest is dropped and its state erased unless it has been listed
    // meanwhile. With a bound of 2 and events for unknown A, B, C, pushing C evicts A.
    if (existing == syncStates_.end() && !isListed(event.accountID)) {
        unlistedSyncStateIDs_.push_back(event.accountID);
        while (unlistedSyncStateIDs_.size() > maxUnlistedSyncStates) {
            const UUID oldest = unlistedSyncStateIDs_.front();
            unlistedSyncStateIDs_.pop_front();
            if (!isListed(oldest)) syncStates_.erase(oldest);
        }
    }
    // Starting from the existing state keeps the last sync's time and counts through started,
    // failed and reauth events.
    AccountSyncState state = existing != syncStates_.end() ? existing->second : AccountSyncState{};
    switch (event.kind) {
        case ScannerEvent::Kind::syncStarted: state.status = SyncStatus::syncing(); break;
        case ScannerEvent::Kind::syncCompleted:
            // Only a completed sync replaces the whole state, its counts included.
            state = AccountSyncState{event.at, event.fetched, event.autoMoved, SyncStatus::idle(), event.logChanged};
            break;
        case ScannerEvent::Kind::syncFailed: state.status = SyncStatus::error(event.message); break;
        case ScannerEvent::Kind::needsReauth: state.status = SyncStatus::needsReauth(); break;
    }
    // Holds the event's number only while this event's signals are emitted, then is reset.
    foldingEventNumber_ = number;
    setSyncState(event.accountID, state);
    // listsChanged is emitted only when a completed sync fetched or moved something or changed the
    // log.
    if (event.kind == ScannerEvent::Kind::syncCompleted &&
        (event.fetched > 0 || event.autoMoved > 0 || event.logChanged))
        Q_EMIT listsChanged(event.accountID);
    foldingEventNumber_.reset();
}

QFuture<void> AppEnvironment::handleEvent(const ScannerEvent& event) {
    return handleEvents({event});
}

QFuture<void> AppEnvironment::handleEvents(std::vector<ScannerEvent> events, std::vector<uint64_t> numbers) {
    assertOnGuiThread();
    // Missing numbers are padded with 0, which is folded as no number.
    numbers.resize(events.size());  // 0 stands for no number
    auto fold = [this, numbers](size_t index, const ScannerEvent& event) {
        foldEvent(event, numbers[index] ? std::optional(numbers[index]) : std::nullopt);
    };
    // The last needsReauth is searched from the back, so every event up to and including it is
    // folded before the listing refresh.
    const auto lastReauth = std::find_if(events.rbegin(), events.rend(), [](const ScannerEvent& event) {
        return event.kind == ScannerEvent::Kind::needsReauth;
    });
    if (lastReauth == events.rend()) {
        for (size_t index = 0; index < events.size(); ++index) fold(index, events[index]);
        return succeededFuture();
    }
    // The index just past the last needsReauth: for [started, needsReauth, failed] the reverse
    // iterator sits at index 1, rend minus it is 2, so indexes 0 and 1 fold now and index 2 after
    // the listing.
    const auto restBegins = static_cast<size_t>(events.rend() - lastReauth);
    for (size_t index = 0; index < restBegins; ++index) fold(index, events[index]);

    // The backend has marked the account; show it. A failed refresh keeps the list as it is.
    Promise<void> done;
    whenDone(this, listAccounts(),
             [this, done, fold, events = std::move(events), restBegins](Outcome<std::vector<Account>> listed) {
                 // A failed listing keeps the accounts as they were; the remaining events are
                 // still folded and the future succeeds.
                 if (!listed.failed()) setAccounts(std::move(listed.value()));
                 for (size_t index = restBegins; index < events.size(); ++index) fold(index, events[index]);
                 done.succeed();
             });
    return done.future();
}

}  // namespace qh
