#pragma once

#include <QFuture>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Account.h"
#include "Core/Date.h"
#include "Core/Rule.h"
#include "Core/StorageClient.h"
#include "Core/UUID.h"
#include "Features/Backend/Backend.h"
#include "Features/Backend/ScannerEvent.h"
#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/EventTask.h"
#include "MailProvider/MailProvider.h"

namespace qh {

// The observable hub of the running application: the account list, the sync state of each
// account as the backend's events report it, and the task that reads those events. One per
// process, over the backend of the chosen mode, which it owns. GUI thread only.
class AppEnvironment final : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::vector<qh::Account> accounts READ accounts NOTIFY accountsChanged)
    Q_PROPERTY(std::optional<qh::UUID> activeAccountID READ activeAccountID WRITE setActiveAccountID NOTIFY
                   activeAccountIDChanged)
    Q_PROPERTY(qh::AppEnvironment::SyncStates syncStates READ syncStates NOTIFY syncStatesChanged)
    Q_PROPERTY(std::optional<qh::APIClient::UserResponse> currentUser READ currentUser WRITE setCurrentUser NOTIFY
                   currentUserChanged)
    Q_PROPERTY(const qh::EventTask* eventTask READ eventTask NOTIFY eventTaskChanged)
    Q_PROPERTY(std::optional<std::string> accountListFailure READ accountListFailure NOTIFY
                   accountListFailureChanged)

  public:
    struct AccountSyncState {
        class SyncStatus {
        public:
            enum class Kind { idle, syncing, needsReauth, error };

            static SyncStatus idle() { return SyncStatus(Kind::idle); }
            static SyncStatus syncing() { return SyncStatus(Kind::syncing); }
            static SyncStatus needsReauth() { return SyncStatus(Kind::needsReauth); }
            static SyncStatus error(std::string message) {
                return SyncStatus(Kind::error, std::move(message));
            }

            Kind kind() const { return kind_; }
            // The failure's text; empty for every other kind.
            const std::string& message() const { return message_; }
            bool operator==(const SyncStatus&) const = default;

        private:
            explicit SyncStatus(Kind kind, std::string message = {})
                : kind_(kind), message_(std::move(message)) {}
            Kind kind_;
            std::string message_;
        };

        std::optional<Date> lastSyncedAt;
        int64_t lastFetched = 0;
        int64_t lastAutoMoved = 0;
        SyncStatus status = SyncStatus::idle();
        // The last completed sync wrote log entries, whatever it fetched.
        bool lastChangedLog = false;

        bool operator==(const AccountSyncState&) const = default;
    };
    using SyncStates = std::unordered_map<UUID, AccountSyncState>;
    // Events may name ids of no listed account (one just added or removed, or whatever a server
    // sends): the states of at most this many such ids are kept, the oldest dropped first.
    static constexpr size_t maxUnlistedSyncStates = 64;
    using ProviderMap = std::unordered_map<UUID, std::shared_ptr<MailProvider>>;

    // Least time between two account-list refreshes that re-authorisation events cause: reports
    // that come meanwhile wait and ride on the next one, so a server that repeats them costs one
    // refresh per spacing however fast it answers.
    static constexpr double reauthReloadSpacing = 2;
    // How long a refresh waits, once the backend is done, for the events its syncs sent to be
    // handled.
    static constexpr std::chrono::milliseconds refreshEventsWait{2000};

    // The clock paces the refreshes that events cause; the system's without one.
    explicit AppEnvironment(std::shared_ptr<Backend> backend, QObject* parent = nullptr,
                            std::shared_ptr<Clock> clock = nullptr);
    ~AppEnvironment() override;

    const std::vector<Account>& accounts() const { return accounts_; }
    const std::optional<UUID>& activeAccountID() const { return activeAccountID_; }
    void setActiveAccountID(std::optional<UUID> id);
    const SyncStates& syncStates() const { return syncStates_; }
    // The signed-in cloud user. Every assignment tells the observers, even of the same record.
    const std::optional<APIClient::UserResponse>& currentUser() const { return currentUser_; }
    void setCurrentUser(std::optional<APIClient::UserResponse> user);
    // Why the account list last loaded is only what the backend held (its source could not be
    // read), shown where sync errors are; none once it is read again.
    const std::optional<std::string>& accountListFailure() const { return accountListFailure_; }
    // The running event task, or none before the first start and after shutdown.
    const EventTask* eventTask() const { return eventTask_.get(); }

    // The backend, seen through the parts each view needs.
    const std::shared_ptr<Backend>& backend() const { return backend_; }
    std::shared_ptr<StorageClient> storage() const { return backend_->storage(); }
    std::shared_ptr<InboxSource> inboxSource() const { return backend_; }
    std::shared_ptr<RuleApplier> ruleApplier() const { return backend_; }
    std::shared_ptr<FolderManager> folderManager() const { return backend_; }
    // The backend in cloud mode, else none.
    std::shared_ptr<CloudBackend> cloudBackend() const { return std::dynamic_pointer_cast<CloudBackend>(backend_); }
    // The mail provider of each listed account that has one, built afresh on every call.
    ProviderMap providers() const;

    // Loads the account list (and in cloud mode with a session the signed-in user), picks the active
    // account when none is, and starts the event task.
    QFuture<void> reload();
    // Starts the event task, then the backend's background sync.
    QFuture<void> start();
    // Stops the backend, then the event task.
    QFuture<void> shutdown();

    // Ends once the events the refresh's syncs sent have been handled (the lists they changed
    // have begun to reload), as long as the event task runs and within `refreshEventsWait`.
    QFuture<void> refreshNow(std::optional<UUID> accountID = std::nullopt);
    QFuture<Rule> updateRule(const Rule& rule);
    QFuture<void> deleteRule(const UUID& ruleID);

    QFuture<void> addAccount(const Account& account, std::shared_ptr<MailProvider> provider);
    QFuture<void> removeAccount(const UUID& accountID);

    void startEventTask();
    // Folds one event into its account's sync state; done once a re-authorisation's list refresh is.
    QFuture<void> handleEvent(const ScannerEvent& event);
    // Folds the events in order, with one list refresh after the last re-authorisation among
    // them (the events after it wait for that refresh): a flood costs one refresh, not one each.
    // `numbers` are the events' numbers in the backend's stream, when they came from it.
    QFuture<void> handleEvents(std::vector<ScannerEvent> events, std::vector<uint64_t> numbers = {});

    // The number of the last event the backend has sent so far, handled or not: what it reports
    // was done before now.
    uint64_t lastEventSent() const { return backend_->events().lastNumber(); }
    // Whether the event being folded, while observers hear of it, is one the backend had sent by
    // `number`; false between events and for events not from the stream.
    bool foldingEventSentBy(uint64_t number) const { return foldingEventNumber_ && *foldingEventNumber_ <= number; }

Q_SIGNALS:
    void accountsChanged();
    void activeAccountIDChanged();
    void syncStatesChanged();
    void currentUserChanged();
    void eventTaskChanged();
    void accountListFailureChanged();
    // A completed sync of the account brought mail or wrote to its log: what lists its inbox or
    // its log shows it. Once per such event, while it is folded.
    void listsChanged(const qh::UUID& accountID);

  private:
    QFuture<std::vector<Account>> listAccounts();
    QFuture<void> loadCurrentUser();
    void setAccounts(std::vector<Account> accounts);
    void setSyncState(const UUID& accountID, const AccountSyncState& state);
    void foldEvent(const ScannerEvent& event, std::optional<uint64_t> number);
    bool isListed(const UUID& accountID) const;
    void stopEventTask();
    std::optional<UUID> firstAccountID() const;

    std::vector<Account> accounts_;
    std::optional<UUID> activeAccountID_;
    SyncStates syncStates_;
    std::deque<UUID> unlistedSyncStateIDs_;  // oldest first; some may have been listed since
    std::optional<APIClient::UserResponse> currentUser_;
    std::optional<std::string> accountListFailure_;
    const std::shared_ptr<Backend> backend_;
    const std::shared_ptr<Clock> clock_;
    std::unique_ptr<EventTask> eventTask_;
    std::optional<uint64_t> foldingEventNumber_;
};

}  // namespace qh
