#pragma once

#include <memory>

#include "Core/CredentialStores.h"
#include "Core/StorageClient.h"
#include "Engine/FaultPlan.h"

namespace qh::test {

// Passes every call to an inner store, after the plan has recorded it and maybe thrown.
class FaultyStorageClient : public StorageClient {
public:
    explicit FaultyStorageClient(std::shared_ptr<StorageClient> inner = std::make_shared<InMemoryStorageClient>(),
                                 std::shared_ptr<Journal> journal = nullptr)
        : inner_(std::move(inner)), plan_("storage ", std::move(journal)) {}

    FaultPlan& plan() { return plan_; }
    StorageClient& inner() { return *inner_; }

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
    void atomically(const std::function<void()>& body) override { inner_->atomically(body); }

private:
    std::shared_ptr<StorageClient> inner_;
    FaultPlan plan_;
};

// A credential store over memory whose calls can fail.
template <class Value>
class FaultyCredentialStore : public CredentialStore<Value> {
public:
    explicit FaultyCredentialStore(std::shared_ptr<Journal> journal = nullptr, std::string prefix = "credentials ")
        : plan_(std::move(prefix), std::move(journal)) {}
    FaultPlan& plan() { return plan_; }
    InMemoryCredentialStore<Value>& inner() { return inner_; }

    std::optional<Value> load(const UUID& accountID) override {
        plan_.enter("load");
        return inner_.load(accountID);
    }
    void save(const Value& value, const UUID& accountID) override {
        plan_.enter("save");
        inner_.save(value, accountID);
    }
    void remove(const UUID& accountID) override {
        plan_.enter("remove");
        inner_.remove(accountID);
    }

private:
    InMemoryCredentialStore<Value> inner_;
    FaultPlan plan_;
};

}  // namespace qh::test
