#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "Core/Concurrency.h"
#include "Core/CredentialStores.h"
#include "Core/Error.h"
#include "Features/Backend/Backend.h"
#include "Features/Local/Scanner.h"

namespace qh {

class LocalBackendError : public Error {
public:
    static LocalBackendError unknownAccount(const UUID& accountID) { return LocalBackendError(accountID); }
    const UUID& accountID() const { return accountID_; }
    std::string localizedDescription() const override;
    bool operator==(const LocalBackendError& other) const { return accountID_ == other.accountID_; }

private:
    explicit LocalBackendError(const UUID& accountID);
    UUID accountID_;
};

// The backend of local and fake mode: local storage, one mail provider per account, and the
// polling scanner, which it owns.
class LocalBackend final : public Backend {
public:
    using ProviderMap = std::unordered_map<UUID, std::shared_ptr<MailProvider>>;

    LocalBackend(std::shared_ptr<StorageClient> storage, ProviderMap providers,
                 std::shared_ptr<KeychainTokenStore> tokenStore, std::shared_ptr<IMAPCredentialStore> imapCredStore,
                 double pollInterval, std::shared_ptr<Clock> clock = std::make_shared<SystemClock>(),
                 std::shared_ptr<MoveIntentLog> intents = nullptr);
    ~LocalBackend() override;
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    AsyncStream<ScannerEvent> events() const override { return events_; }
    std::shared_ptr<StorageClient> storage() const override { return storage_; }
    std::shared_ptr<MailProvider> provider(const UUID& accountID) const override;

    std::vector<Account> listAccounts() override;
    void addAccount(const Account& account, std::shared_ptr<MailProvider> provider) override;
    void removeAccount(const UUID& accountID) override;
    // Serves a stored account through a new provider, as after its credentials were renewed, and
    // polls it again: its polling stopped when the old ones were refused. Throws for an account
    // that is not stored.
    void reconnectAccount(const UUID& accountID, std::shared_ptr<MailProvider> provider);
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
    void holdRestore(const AutoMoveLogEntry& entry, bool alsoDeleteRule) override;

    using Backend::exportSnapshot;
    using Backend::importSnapshot;
    MigrationSnapshot exportSnapshot(std::stop_token stop) override;
    MigrationResult importSnapshot(const MigrationSnapshot& snapshot, std::stop_token stop) override;

    // For tests and diagnostics: the scanner this backend drives.
    Scanner& scanner() const { return *scanner_; }

private:
    // The import's reads and writes, run inside the store's transaction.
    MigrationResult importSnapshotWrites(const MigrationSnapshot& snapshot, const std::stop_token& stop);

    // The provider registry, shared with the scanner's lookup. The lock is held for one map
    // access at a time, never across a call into a provider or a store.
    struct ProvidersBox {
        mutable std::mutex lock;
        ProviderMap dict;

        std::shared_ptr<MailProvider> find(const UUID& accountID) const;
    };

    std::shared_ptr<MailProvider> requireProvider(const UUID& accountID) const;
    void removeStoredAccount(const UUID& accountID);
    // A rule that changed or went no longer shows the apply an earlier run gave up.
    void dismissGivenUpApply(const UUID& ruleID);

    const std::shared_ptr<StorageClient> storage_;
    const AsyncStream<ScannerEvent> events_;
    const std::shared_ptr<KeychainTokenStore> tokenStore_;
    const std::shared_ptr<IMAPCredentialStore> imapCredStore_;
    const std::shared_ptr<ProvidersBox> providersBox_;
    const std::shared_ptr<Clock> clock_;
    // Moves begun and not finished, shared with the scanner's polls.
    const std::shared_ptr<MoveIntentLog> intents_;
    std::unique_ptr<Scanner> scanner_;
    // Set from stop() on: a rule apply failing now was most likely cut by the quit.
    std::atomic<bool> stopping_{false};
};

}  // namespace qh
