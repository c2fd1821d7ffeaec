#include "Engine/FaultyStorageClient.h"

namespace qh::test {

std::vector<Account> FaultyStorageClient::listAccounts() {
    plan_.enter("listAccounts");
    return inner_->listAccounts();
}
void FaultyStorageClient::insertAccount(const Account& account) {
    plan_.enter("insertAccount");
    inner_->insertAccount(account);
}
void FaultyStorageClient::updateAccount(const Account& account) {
    plan_.enter("updateAccount");
    inner_->updateAccount(account);
}
void FaultyStorageClient::deleteAccount(const UUID& accountID) {
    plan_.enter("deleteAccount");
    inner_->deleteAccount(accountID);
}
std::vector<Rule> FaultyStorageClient::listRules(const UUID& accountID) {
    plan_.enter("listRules");
    return inner_->listRules(accountID);
}
void FaultyStorageClient::insertRule(const Rule& rule) {
    plan_.enter("insertRule");
    inner_->insertRule(rule);
}
void FaultyStorageClient::updateRule(const Rule& rule) {
    plan_.enter("updateRule");
    inner_->updateRule(rule);
}
void FaultyStorageClient::deleteRule(const UUID& ruleID) {
    plan_.enter("deleteRule");
    inner_->deleteRule(ruleID);
}
std::vector<AutoMoveLogEntry> FaultyStorageClient::listLogEntries(const UUID& accountID, int64_t limit) {
    plan_.enter("listLogEntries");
    return inner_->listLogEntries(accountID, limit);
}
void FaultyStorageClient::insertLogEntry(const AutoMoveLogEntry& entry) {
    plan_.enter("insertLogEntry", entry.messageID.value);
    inner_->insertLogEntry(entry);
}
void FaultyStorageClient::updateLogEntry(const UUID& entryID) {
    plan_.enter("updateLogEntry");
    inner_->updateLogEntry(entryID);
}

}  // namespace qh::test
