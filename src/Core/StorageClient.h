#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "Core/Account.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Rule.h"
#include "Core/UUID.h"

namespace qh {

// The store of accounts, rules and auto-move log entries. Every operation blocks and may throw;
// implementations serialise their own calls. No references between records are checked.
class StorageClient {
public:
    virtual ~StorageClient() = default;

    virtual std::vector<Account> listAccounts() = 0;
    // Replaces a stored account with the same id.
    virtual void insertAccount(const Account& account) = 0;
    // Replaces the stored account with the same id; does nothing when there is none.
    virtual void updateAccount(const Account& account) = 0;
    // Removes the account with its rules and log entries.
    virtual void deleteAccount(const UUID& accountID) = 0;
    // The account's rules, oldest createdAt first: the order in which they are tried.
    virtual std::vector<Rule> listRules(const UUID& accountID) = 0;
    virtual void insertRule(const Rule& rule) = 0;
    // Takes the combinator, clauses and destination of the given rule; nothing when it is not stored.
    virtual void updateRule(const Rule& rule) = 0;
    virtual void deleteRule(const UUID& ruleID) = 0;
    // Newest movedAt first, at most `limit` entries; a negative limit gives none.
    virtual std::vector<AutoMoveLogEntry> listLogEntries(const UUID& accountID, int64_t limit) = 0;
    // Every log entry of the account, in the order of `listLogEntries`, handed to `take` in batches
    // of `batchSize` as they are read; `take` must not call the store. Once `stop` is asked, the
    // reading ends before the next batch with OperationStopped. The default reads them all at once.
    virtual void readLogEntries(const UUID& accountID, size_t batchSize, const std::stop_token& stop,
                                const std::function<void(std::vector<AutoMoveLogEntry>&&)>& take);
    virtual void insertLogEntry(const AutoMoveLogEntry& entry) = 0;
    // Marks the entry restored; nothing when it is not stored.
    virtual void updateLogEntry(const UUID& entryID) = 0;
    // How many of the account's newest `window` log entries, as `listLogEntries` picks them, name
    // each rule; entries without a rule are left out. The default reads those entries.
    virtual std::unordered_map<UUID, int64_t> ruleHitCounts(const UUID& accountID, int64_t window);

    // Runs `body`. Where the store can, the writes that `body` makes through this store take effect
    // together, and none of them when `body` throws; meanwhile other callers wait. Other stores run
    // `body` as it is.
    virtual void atomically(const std::function<void()>& body) { body(); }
};

// The stored account with this id, if any; a failed listing throws.
std::optional<Account> findAccount(StorageClient& storage, const UUID& accountID);

// Keeps everything in memory for as long as the object lives.
class InMemoryStorageClient : public StorageClient {
public:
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
    std::unordered_map<UUID, int64_t> ruleHitCounts(const UUID& accountID, int64_t window) override;

private:
    std::mutex mutex_;
    std::unordered_map<UUID, Account> accountStore_;
    std::unordered_map<UUID, Rule> ruleStore_;

    // Each account's log kept newest first, so a listing reads only the entries it returns.
    struct LogKey {
        Date movedAt;
        uint64_t sequence = 0;  // insertion order among entries moved at the same time
    };
    struct NewestFirst {
        bool operator()(const LogKey& a, const LogKey& b) const;
    };
    using AccountLog = std::map<LogKey, AutoMoveLogEntry, NewestFirst>;
    struct LogPlace {
        UUID accountID;
        LogKey key;
    };
    std::unordered_map<UUID, AccountLog> logByAccount_;
    std::unordered_map<UUID, LogPlace> logPlaces_;
    uint64_t nextLogSequence_ = 0;
};

}  // namespace qh
