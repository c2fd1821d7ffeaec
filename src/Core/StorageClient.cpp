#include "Core/StorageClient.h"

#include <algorithm>
#include <compare>
#include <iterator>
#include <limits>

#include "Core/Concurrency.h"

namespace qh {

std::optional<Account> findAccount(StorageClient& storage, const UUID& accountID) {
    for (auto& account : storage.listAccounts())
        if (account.id == accountID) return account;
    return std::nullopt;
}

void StorageClient::readLogEntries(const UUID& accountID, size_t batchSize, const std::stop_token& stop,
                                   const std::function<void(std::vector<AutoMoveLogEntry>&&)>& take) {
    throwIfStopped(stop);
    auto entries = listLogEntries(accountID, std::numeric_limits<int64_t>::max());
    batchSize = std::max<size_t>(batchSize, 1);
    for (size_t at = 0; at < entries.size(); at += batchSize) {
        throwIfStopped(stop);
        const auto from = entries.begin() + static_cast<std::ptrdiff_t>(at);
        take(std::vector<AutoMoveLogEntry>(std::make_move_iterator(from),
                                           std::make_move_iterator(from + static_cast<std::ptrdiff_t>(
                                                                              std::min(batchSize, entries.size() - at)))));
    }
}

std::unordered_map<UUID, int64_t> StorageClient::ruleHitCounts(const UUID& accountID, int64_t window) {
    std::unordered_map<UUID, int64_t> hits;
    for (const auto& entry : listLogEntries(accountID, window))
        if (entry.ruleID) ++hits[*entry.ruleID];
    return hits;
}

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
    if (auto log = logByAccount_.find(accountID); log != logByAccount_.end()) {
        for (const auto& [key, entry] : log->second) logPlaces_.erase(entry.id);
        logByAccount_.erase(log);
    }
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

bool InMemoryStorageClient::NewestFirst::operator()(const LogKey& a, const LogKey& b) const {
    // A total order even for times that are not numbers, so every entry can be found again.
    const auto byTime = std::strong_order(a.movedAt.secondsSinceReferenceDate, b.movedAt.secondsSinceReferenceDate);
    if (byTime != 0) return byTime > 0;
    return a.sequence < b.sequence;
}

std::vector<AutoMoveLogEntry> InMemoryStorageClient::listLogEntries(const UUID& accountID, int64_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<AutoMoveLogEntry> out;
    if (limit <= 0) return out;
    const auto log = logByAccount_.find(accountID);
    if (log == logByAccount_.end()) return out;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit), log->second.size())));
    for (const auto& [key, entry] : log->second) {
        if (out.size() == static_cast<uint64_t>(limit)) break;
        out.push_back(entry);
    }
    return out;
}

std::unordered_map<UUID, int64_t> InMemoryStorageClient::ruleHitCounts(const UUID& accountID, int64_t window) {
    std::lock_guard lock(mutex_);
    std::unordered_map<UUID, int64_t> hits;
    const auto log = logByAccount_.find(accountID);
    if (log == logByAccount_.end()) return hits;
    int64_t seen = 0;
    for (const auto& [key, entry] : log->second) {
        if (seen++ >= window) break;
        if (entry.ruleID) ++hits[*entry.ruleID];
    }
    return hits;
}

void InMemoryStorageClient::insertLogEntry(const AutoMoveLogEntry& entry) {
    std::lock_guard lock(mutex_);
    if (auto place = logPlaces_.find(entry.id); place != logPlaces_.end()) {
        // Replacing: the entry may now belong to another account or time.
        auto log = logByAccount_.find(place->second.accountID);
        log->second.erase(place->second.key);
        if (log->second.empty()) logByAccount_.erase(log);
        logPlaces_.erase(place);
    }
    const LogKey key{entry.movedAt, nextLogSequence_++};
    logByAccount_[entry.accountID].emplace(key, entry);
    logPlaces_.emplace(entry.id, LogPlace{entry.accountID, key});
}

void InMemoryStorageClient::updateLogEntry(const UUID& entryID) {
    std::lock_guard lock(mutex_);
    if (auto place = logPlaces_.find(entryID); place != logPlaces_.end())
        logByAccount_.at(place->second.accountID).at(place->second.key).restored = true;
}

}  // namespace qh
