/*
 * Serves accounts, rules and auto-move log entries read-only from the cloud cache, and every write
 * method throws CloudBackendError::readOnlyCache. Accounts come from a callback, and
 * MutableAccountsRef wraps such a callback behind a mutex so it can be replaced while others read.
 * Rules and log entries are cache rows decoded with their account's provider, and rows that fail
 * to decode are left out.
 */
#include "Features/Cloud/CacheStorageClient.h"

#include "Features/Cloud/CloudBackendError.h"

namespace qh {

std::vector<Account> MutableAccountsRef::fetch() const {
    // The callback runs while the lock is held, so setFetch waits for any fetch in progress to
    // return.
    std::lock_guard lock(mutex_);
    return fetch_();
}

void MutableAccountsRef::setFetch(Fetch fetch) {
    std::lock_guard lock(mutex_);
    fetch_ = std::move(fetch);
}

CacheStorageClient::CacheStorageClient(std::shared_ptr<CacheStore> cacheStore,
                                       std::function<std::vector<Account>()> accountsRef)
    : cacheStore_(std::move(cacheStore)), accountsRef_(std::move(accountsRef)) {}

std::vector<Account> CacheStorageClient::listAccounts() {
    return accountsRef_();
}

void CacheStorageClient::insertAccount(const Account&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::updateAccount(const Account&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::deleteAccount(const UUID&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::insertRule(const Rule&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::updateRule(const Rule&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::deleteRule(const UUID&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::insertLogEntry(const AutoMoveLogEntry&) {
    throw CloudBackendError::readOnlyCache();
}
void CacheStorageClient::updateLogEntry(const UUID&) {
    throw CloudBackendError::readOnlyCache();
}

// Looks first in the live account list, then in cached account rows that decode, and finally falls
// back to gmail, the same default that toRule and toEntry use.
ProviderKind CacheStorageClient::providerOf(const UUID& accountID) {
    for (const auto& account : accountsRef_())
        if (account.id == accountID) return account.provider;
    for (const auto& row : cacheStore_->fetchAccounts())
        if (row.id == accountID)
            if (auto account = row.toAccount()) return account->provider;
    return ProviderKind::gmail;
}

std::vector<Rule> CacheStorageClient::listRules(const UUID& accountID) {
    const auto rows = cacheStore_->fetchRules(accountID);
    std::vector<Rule> rules;
    // An empty result returns before providerOf, which skips its account lookups.
    if (rows.empty()) return rules;
    const auto provider = providerOf(accountID);
    for (const auto& row : rows)
        if (auto rule = row.toRule(provider)) rules.push_back(std::move(*rule));
    return rules;
}

std::vector<AutoMoveLogEntry> CacheStorageClient::listLogEntries(const UUID& accountID, int64_t limit) {
    // limit is passed straight to the store; entries dropped while decoding leave the result
    // shorter than the limit.
    const auto rows = cacheStore_->fetchLog(accountID, limit);
    std::vector<AutoMoveLogEntry> entries;
    if (rows.empty()) return entries;
    const auto provider = providerOf(accountID);
    for (const auto& row : rows)
        if (auto entry = row.toEntry(provider)) entries.push_back(std::move(*entry));
    return entries;
}

}  // namespace qh
