#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "Core/StorageClient.h"
#include "Storage/ObjectStore.h"

namespace qh {

// The local-mode StorageClient; here it stands on our own SQLite object store.
// Every call reads the store at the time of the call and every write is one save (one transaction).
class SwiftDataStorageClient : public StorageClient {
public:
    explicit SwiftDataStorageClient(std::shared_ptr<ModelContainer> container);

    std::vector<Account> listAccounts() override;
    void insertAccount(const Account& account) override;
    void updateAccount(const Account& account) override;
    void deleteAccount(const UUID& accountID) override;
    std::vector<Rule> listRules(const UUID& accountID) override;
    void insertRule(const Rule& rule) override;
    void updateRule(const Rule& rule) override;
    void deleteRule(const UUID& ruleID) override;
    std::vector<AutoMoveLogEntry> listLogEntries(const UUID& accountID, int64_t limit) override;
    void readLogEntries(const UUID& accountID, size_t batchSize, const std::stop_token& stop,
                        const std::function<void(std::vector<AutoMoveLogEntry>&&)>& take) override;
    void insertLogEntry(const AutoMoveLogEntry& entry) override;
    void updateLogEntry(const UUID& entryID) override;
    // Counted by SQLite: no entry is read.
    std::unordered_map<UUID, int64_t> ruleHitCounts(const UUID& accountID, int64_t window) override;
    // One SQLite transaction around `body`.
    void atomically(const std::function<void()>& body) override;

private:
    // Made on first use and kept for the life of the client.
    ModelContext& context();
    // Runs one operation; a failure drops whatever it left pending, so the next save cannot carry it.
    template <class Body>
    auto perform(Body&& body);

    std::recursive_mutex mutex_;  // taken again by the calls inside `atomically`
    std::shared_ptr<ModelContainer> container_;
    std::optional<ModelContext> context_;
};

}  // namespace qh
