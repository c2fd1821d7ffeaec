#include "Core/StorageClient.h"

#include <algorithm>

namespace qh {

std::vector<Account> InMemoryStorageClient::listAccounts() {
    std::lock_guard lock(mutex_);
    std::vector<Account> out;
    out.reserve(accountStore_.size());
    for (const auto& [id, account] : accountStore_) out.push_back(account);
    // Byte order of the ids equals the order of their upper-case text.
    std::sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.id < b.id; });
    return out;
}

void InMemoryStorageClient::insertAccount(const Account& account) {
    std::lock_guard lock(mutex_);
    accountStore_.insert_or_assign(account.id, account);
}

void InMemoryStorageClient::updateAccount(const Account& account) {
    std::lock_guard lock(mutex_);
    if (auto it = accountStore_.find(account.id); it != accountStore_.end()) it->second = account;
}

void InMemoryStorageClient::deleteAccount(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    accountStore_.erase(accountID);
    std::erase_if(ruleStore_, [&](const auto& item) { return item.second.accountID == accountID; });
    std::erase_if(logStore_, [&](const auto& item) { return item.second.accountID == accountID; });
}

std::vector<Rule> InMemoryStorageClient::listRules(const UUID& accountID) {
    std::lock_guard lock(mutex_);
    std::vector<Rule> out;
    for (const auto& [id, rule] : ruleStore_)
        if (rule.accountID == accountID) out.push_back(rule);
    std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) { return a.createdAt < b.createdAt; });
    return out;
}

void InMemoryStorageClient::insertRule(const Rule& rule) {
    std::lock_guard lock(mutex_);
    ruleStore_.insert_or_assign(rule.id, rule);
}

void InMemoryStorageClient::updateRule(const Rule& rule) {
    std::lock_guard lock(mutex_);
    if (auto it = ruleStore_.find(rule.id); it != ruleStore_.end()) it->second = rule;
}

void InMemoryStorageClient::deleteRule(const UUID& ruleID) {
    std::lock_guard lock(mutex_);
    ruleStore_.erase(ruleID);
}

std::vector<AutoMoveLogEntry> InMemoryStorageClient::listLogEntries(const UUID& accountID, int64_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<AutoMoveLogEntry> out;
    if (limit <= 0) return out;
    for (const auto& [id, entry] : logStore_)
        if (entry.accountID == accountID) out.push_back(entry);
    std::stable_sort(out.begin(), out.end(),
                     [](const AutoMoveLogEntry& a, const AutoMoveLogEntry& b) { return a.movedAt > b.movedAt; });
    if (static_cast<uint64_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
    return out;
}

void InMemoryStorageClient::insertLogEntry(const AutoMoveLogEntry& entry) {
    std::lock_guard lock(mutex_);
    logStore_.insert_or_assign(entry.id, entry);
}

void InMemoryStorageClient::updateLogEntry(const UUID& entryID) {
    std::lock_guard lock(mutex_);
    if (auto it = logStore_.find(entryID); it != logStore_.end()) it->second.restored = true;
}

}  // namespace qh
