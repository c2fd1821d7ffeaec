#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Engine/Gate.h"
#include "Features/Backend/Backend.h"

namespace qh::test {

// A backend whose every call is recorded and can be held at a gate or made to fail, so a test
// decides the order in which overlapping calls finish. Calls are recorded as "op" or "op key";
// the key is the account id's text for per-account calls, or the folder name for createFolder.
class FakeBackend final : public Backend {
public:
    explicit FakeBackend(std::shared_ptr<StorageClient> storage = std::make_shared<InMemoryStorageClient>())
        : storage_(std::move(storage)) {}

    // The next call of `op` (with this key, when one is given) waits until the returned gate opens.
    std::shared_ptr<Gate> holdNextCall(const std::string& op, const std::string& key = {});
    // Every later call of `op` (with this key, when one is given) throws the error.
    template <class E>
    void fail(const std::string& op, E error, const std::string& key = {}) {
        std::lock_guard lock(mutex_);
        failures_[{op, key}] = [error] { throw error; };
    }
    // Only the next call of `op` (with this key, when one is given) throws the error.
    template <class E>
    void failNext(const std::string& op, E error, const std::string& key = {}) {
        std::lock_guard lock(mutex_);
        nextFailures_[{op, key}] = [error] { throw error; };
    }
    void stopFailing(const std::string& op, const std::string& key = {});
    std::vector<std::string> calls() const;
    int callCount(const std::string& op) const;
    // Runs the GUI thread's events until `op` has been entered `count` times (a held call counts
    // once it waits at its gate).
    bool waitForCalls(const std::string& op, int count);

    // What the backend answers.
    void setAccounts(std::vector<Account> accounts);
    void setInbox(const UUID& accountID, std::vector<Message> messages);
    void setFolders(std::vector<std::string> folders);
    // The full body fetchBody gives for a message id's value; empty when none is set.
    void setBody(const std::string& messageIDValue, std::string body);
    // The same for that account's message alone; it wins over a body set for the id alone.
    void setBody(const UUID& accountID, const std::string& messageIDValue, std::string body);
    void setProvider(const UUID& accountID, std::shared_ptr<MailProvider> provider);
    // Preview answers in call order; the last one repeats.
    void setPreviewCounts(std::vector<int64_t> counts);
    // How persistRule's answer differs from the rule it was given.
    void setStoredForm(std::function<Rule(Rule)> storedForm);
    std::vector<Rule> persistedRules() const;
    std::vector<Rule> appliedRules() const;
    const AsyncStream<ScannerEvent>& stream() const { return events_; }

    AsyncStream<ScannerEvent> events() const override { return events_; }
    std::shared_ptr<StorageClient> storage() const override { return storage_; }
    std::shared_ptr<MailProvider> provider(const UUID& accountID) const override;
    std::vector<Account> listAccounts() override;
    void addAccount(const Account& account, std::shared_ptr<MailProvider> provider) override;
    void removeAccount(const UUID& accountID) override;
    using Backend::refreshNow;
    void refreshNow(const std::optional<UUID>& accountID) override;
    void start() override { enter("start"); }
    void stop() override { enter("stop"); }
    Rule updateRule(const Rule& rule) override;
    void deleteRule(const UUID& ruleID) override { enter("deleteRule", ruleID.uuidString()); }
    std::vector<Message> fetchInbox(const UUID& accountID, int64_t limit) override;
    std::string fetchBody(const UUID& accountID, const MessageID&) override;
    std::vector<std::string> listFolders(const UUID& accountID) override;
    void createFolder(const UUID&, const std::string& name) override { enter("createFolder", name); }
    Rule persistRule(const Rule& rule) override;
    RuleApplyResult applyRuleNow(const Rule& rule) override;
    int64_t previewRule(const Rule& rule) override;
    using Backend::exportSnapshot;
    using Backend::importSnapshot;
    MigrationSnapshot exportSnapshot(std::stop_token) override;
    MigrationResult importSnapshot(const MigrationSnapshot&, std::stop_token) override;

private:
    using CallKey = std::pair<std::string, std::string>;

    // Records the call, waits at its gate if one is queued, then throws a planned failure.
    void enter(const std::string& op, const std::string& key = {});

    const std::shared_ptr<StorageClient> storage_;
    const AsyncStream<ScannerEvent> events_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, int> callCounts_;
    std::map<CallKey, std::deque<std::shared_ptr<Gate>>> gates_;
    std::map<CallKey, std::function<void()>> failures_;
    std::map<CallKey, std::function<void()>> nextFailures_;  // each taken by one call
    std::vector<Account> accounts_;
    std::unordered_map<UUID, std::shared_ptr<MailProvider>> providers_;
    std::unordered_map<UUID, std::vector<Message>> inboxes_;
    std::vector<std::string> folders_;
    std::map<std::string, std::string> bodies_;
    std::map<std::pair<UUID, std::string>, std::string> accountBodies_;
    std::deque<int64_t> previewCounts_{0};
    std::function<Rule(Rule)> storedForm_ = [](Rule rule) { return rule; };
    std::vector<Rule> persisted_;
    std::vector<Rule> applied_;
};

}  // namespace qh::test
