#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/Account.h"
#include "Core/StorageClient.h"
#include "Features/Cloud/CacheStore.h"

namespace qh {

// Lets the storage client reach the backend's account list although the client exists first.
class MutableAccountsRef {
  public:
    using Fetch = std::function<std::vector<Account>()>;

    std::vector<Account> fetch() const;
    void setFetch(Fetch fetch);

  private:
    mutable std::mutex mutex_;
    Fetch fetch_ = [] { return std::vector<Account>{}; };
};

// The read-only StorageClient of cloud mode: accounts from the backend's in-memory list, rules and
// log from the offline cache. Every write fails with CloudBackendError::readOnlyCache.
class CacheStorageClient final : public StorageClient {
  public:
    CacheStorageClient(std::shared_ptr<CacheStore> cacheStore,
                       std::function<std::vector<Account>()> accountsRef);

    std::vector<Account> listAccounts() override;
    void insertAccount(const Account& account) override;
    void updateAccount(const Account& account) override;
    void deleteAccount(const UUID& accountID) override;
    std::vector<Rule> listRules(const UUID& accountID) override;
    void insertRule(const Rule& rule) override;
    void updateRule(const Rule& rule) override;
    void deleteRule(const UUID& ruleID) override;
    std::vector<AutoMoveLogEntry> listLogEntries(const UUID& accountID, int64_t limit) override;
    void insertLogEntry(const AutoMoveLogEntry& entry) override;
    void updateLogEntry(const UUID& entryID) override;

  private:
    // The kind of the account's mail provider, from the in-memory list or the cached account rows.
    ProviderKind providerOf(const UUID& accountID);

    const std::shared_ptr<CacheStore> cacheStore_;
    const std::function<std::vector<Account>()> accountsRef_;
};

}  // namespace qh
