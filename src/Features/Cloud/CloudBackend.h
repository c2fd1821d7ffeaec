#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/Concurrency.h"
#include "Features/Backend/Backend.h"
#include "Features/Backend/LogRepeatLimiter.h"
#include "Features/Cloud/APIClient.h"
#include "Features/Cloud/CacheStore.h"
#include "Features/Cloud/CloudBackendError.h"
#include "Features/Cloud/EventStreamClient.h"
#include "Features/Cloud/SessionManager.h"

namespace qh {

class MutableAccountsRef;

// What a hostile or stalled server may cost the cloud backend; tests shorten the times.
struct CloudBackendBounds {
    // One whole sync (account list, then every account's rules and log): past it the sync
    // stops, and the accounts held so far answer.
    static constexpr double defaultSyncDeadline = 75;
    // Least time between two event-driven log refreshes of one account; the moves reported
    // meanwhile are folded into the next refresh.
    static constexpr double defaultLogRefreshSpacing = 2;
    // Events waiting in each queue (folded per account and kind): a server inventing account
    // ids cannot grow them further.
    static constexpr size_t maximumQueuedEvents = 1024;

    double syncDeadline = defaultSyncDeadline;
    double logRefreshSpacing = defaultLogRefreshSpacing;
};

// The backend of cloud mode: the server holds accounts, rules and log, the offline cache mirrors
// them for reading, and the server's event stream reports sync results. Every server operation
// first checks the session manager's token and fails with CloudBackendError::notSignedIn without one.
class CloudBackend final : public Backend {
  public:
    using Bounds = CloudBackendBounds;

    // Without an event-stream client the backend makes one for the API client's server, reading
    // the session manager's token.
    CloudBackend(std::shared_ptr<APIClient> apiClient, std::shared_ptr<CacheStore> cacheStore,
                 std::shared_ptr<SessionManager> sessionManager,
                 std::shared_ptr<EventStreamClient> eventStreamClient = nullptr, Bounds bounds = {});
    ~CloudBackend() override;
    CloudBackend(const CloudBackend&) = delete;
    CloudBackend& operator=(const CloudBackend&) = delete;

    const std::shared_ptr<APIClient>& apiClient() const { return apiClient_; }
    const std::shared_ptr<CacheStore>& cacheStore() const { return cacheStore_; }
    const std::shared_ptr<SessionManager>& sessionManager() const { return sessionManager_; }
    const std::shared_ptr<EventStreamClient>& eventStreamClient() const { return eventStreamClient_; }
    const Bounds& bounds() const { return bounds_; }
    // The most events the relay from the event stream has held at once, over every start.
    size_t relayHighWaterMark() const;

    // Session.
    bool signedIn() const;
    // Loads the stored session token; contacts nobody.
    void restoreSession();
    // Forgets the token and the account list; cached rules and log stay.
    void signOut();
    APIClient::UserResponse fetchCurrentUser();

    // Sign-in.
    APIClient::UserResponse signInWithApple(const std::string& identityToken);
    // The https address of the server's Apple sign-in page, to open in the browser.
    std::string startAppleSignIn();
    // The same, with the server's state for this sign-in, which its callback must carry back.
    struct BrowserSignIn {
        std::string authURL;
        std::string state;
    };
    BrowserSignIn beginAppleSignIn();
    // Adopts the session token from the sign-in callback once the server accepts it, then syncs;
    // a failed sync is only logged, since the sign-in stands.
    APIClient::UserResponse applySessionToken(const std::string& token);

    // Accounts.
    Account addGmailAccount(const std::string& emailAddress, const std::string& displayName,
                            const std::string& refreshToken, const std::string& accessToken, Date expiresAt);
    Account addIMAPAccount(const std::string& emailAddress, const std::string& displayName,
                           const std::string& host, int64_t port, const std::string& username,
                           const std::string& password);
    // The https address of the server's Gmail re-authorisation page.
    std::string startGmailOAuth();

    // Synchronisation into the offline cache.
    void syncFromServer();
    void syncRules(const UUID& accountID);
    void syncLog(const UUID& accountID);
    void saveCachedAccounts();

    // Backend.
    AsyncStream<ScannerEvent> events() const override { return events_; }
    std::shared_ptr<StorageClient> storage() const override { return storage_; }
    std::shared_ptr<MailProvider> provider(const UUID&) const override { return nullptr; }
    std::vector<Account> listAccounts() override;
    std::vector<Account> listAccounts(std::optional<std::string>& failure) override;
    void addAccount(const Account& account, std::shared_ptr<MailProvider> provider) override;
    void removeAccount(const UUID& accountID) override;
    using Backend::refreshNow;
    void refreshNow(const std::optional<UUID>& accountID) override;
    void start() override;
    void stop() override;

    std::vector<Message> fetchInbox(const UUID& accountID, int64_t limit) override;
    std::string fetchBody(const UUID& accountID, const MessageID& messageID) override;
    std::vector<std::string> listFolders(const UUID& accountID) override;
    void createFolder(const UUID& accountID, const std::string& name) override;
    Rule persistRule(const Rule& rule) override;
    RuleApplyResult applyRuleNow(const Rule& rule) override;
    int64_t previewRule(const Rule& rule) override;
    Rule updateRule(const Rule& rule) override;
    void deleteRule(const UUID& ruleID) override;

    using Backend::exportSnapshot;
    using Backend::importSnapshot;
    MigrationSnapshot exportSnapshot(std::stop_token stop) override;
    MigrationResult importSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) override;

  private:
    void requireSession() const;
    Account addAccountOnServer(const std::string& provider, const std::string& emailAddress,
                               const std::string& displayName, const StoredCredentialsPayload& credentials);
    std::optional<UUID> accountIDForRule(const UUID& ruleID);
    std::vector<Account> accountsSnapshot() const;
    void setAccounts(std::vector<Account> accounts);
    void forwardEvents(AsyncStream<ScannerEvent> relay, std::stop_token stop);
    // When the account's log may next be refreshed for moves; none when it may now.
    std::optional<std::chrono::steady_clock::time_point> nextLogRefreshAllowed(const UUID& accountID);
    // Refreshes the log of an account the list holds, no sooner than the spacing after its last
    // refresh; false when stopped meanwhile.
    bool refreshLogAfterMoves(const UUID& accountID, std::stop_token stop);
    void syncRules(const UUID& accountID, APIClient& api);
    void syncLog(const UUID& accountID, APIClient& api);
    void logSyncFailure(std::string_view what, const UUID& accountID, const std::exception& error);

    const std::shared_ptr<APIClient> apiClient_;
    const std::shared_ptr<CacheStore> cacheStore_;
    const std::shared_ptr<SessionManager> sessionManager_;
    const std::shared_ptr<EventStreamClient> eventStreamClient_;
    const Bounds bounds_;
    const AsyncStream<ScannerEvent> events_;
    const std::shared_ptr<MutableAccountsRef> accountsRef_;
    const std::shared_ptr<StorageClient> storage_;
    // A server can fail every account of a long list at every sync it causes: a few failures of
    // each kind are logged, the rest counted.
    LogRepeatLimiter syncFailureLines_;

    mutable std::mutex mutex_;
    std::vector<Account> cachedAccounts_;
    bool signedIn_ = false;
    std::vector<std::unique_ptr<CancellableTask>> forwarders_;
    std::vector<AsyncStream<ScannerEvent>> relays_;
    size_t stoppedRelaysHighWaterMark_ = 0;
    // When each listed account's log was last refreshed for moves.
    std::unordered_map<UUID, std::chrono::steady_clock::time_point> lastLogRefresh_;
};

}  // namespace qh
