/*
 * Stands in for the application's backend in state tests: every call first goes through enter,
 * which records it, may park it at a gate the test opens later, and may then throw a planned
 * error. Only after enter returns does the call read or change the canned data that the setters
 * filled. All of that data, the call log, the gates and the planned failures share one mutex, so
 * test code and backend calls can run on different threads. A held call therefore stays visible
 * through calls and callCount, and a test can wait for it before deciding which overlapping call
 * finishes first.
 */
#include "FakeBackend.h"

#include <algorithm>
#include <stdexcept>

#include "StateTestSupport.h"

namespace qh::test {

// The gate joins a queue, so two holds on the same op and key stop the next two matching calls,
// one each, in the order they were made.
std::shared_ptr<Gate> FakeBackend::holdNextCall(const std::string& op, const std::string& key) {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    // An empty key files the gate under {op, ""}, which enter checks after the exact key, so it
    // catches the next call of op whatever its key.
    gates_[{op, key}].push_back(gate);
    return gate;
}

// Only entries filed under exactly this op and key are cleared: stopping ("fetchInbox", id) leaves
// a failure set with no key in place, and the reverse holds too.
void FakeBackend::stopFailing(const std::string& op, const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase({op, key});
    nextFailures_.erase({op, key});
}

std::vector<std::string> FakeBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeBackend::callCount(const std::string& op) const {
    std::lock_guard lock(mutex_);
    const auto found = callCounts_.find(op);
    return found == callCounts_.end() ? 0 : found->second;
}

// Counts are raised before a call waits at its gate, so this returns once held calls have entered,
// without any of them having to finish.
bool FakeBackend::waitForCalls(const std::string& op, int count) {
    return processEventsUntil([&] { return callCount(op) >= count; });
}

// Runs before each call does its work; callers must not hold mutex_ here, because the
// non-recursive mutex is locked below.
void FakeBackend::enter(const std::string& op, const std::string& key) {
    std::shared_ptr<Gate> gate;
    std::function<void()> failure;
    {
        std::lock_guard lock(mutex_);
        // E.g. fetchInbox for an account logs "fetchInbox <uuid text>", while start logs just
        // "start".
        calls_.push_back(key.empty() ? op : op + " " + key);
        ++callCounts_[op];
        // The exact key comes before the empty-key wildcard, and each slot is filled by the first
        // candidate that has something. So a gate or failure set for this key beats one set for
        // any key; with an empty key both candidates are the same entry and the second pass adds
        // nothing.
        for (const CallKey& candidate : {CallKey{op, key}, CallKey{op, ""}}) {
            auto& queued = gates_[candidate];
            if (!gate && !queued.empty()) {
                gate = queued.front();
                queued.pop_front();
            }
            // Within one candidate a one-shot failure is used up before the persistent one is
            // looked at, so failNext on a key that also has fail throws the one-shot error once
            // and the persistent one after that.
            if (const auto next = nextFailures_.find(candidate); !failure && next != nextFailures_.end()) {
                failure = std::move(next->second);
                nextFailures_.erase(next);
            }
            if (!failure && failures_.contains(candidate)) failure = failures_.at(candidate);
        }
    }
    // The wait and the throw happen after the lock is released, so other calls and the test
    // thread's gate opening can go ahead meanwhile. A held call takes its failure as it enters but
    // throws it only once its gate opens.
    if (gate && !gate->wait()) throw std::runtime_error("test gate never opened: " + op);
    if (failure) failure();
}

void FakeBackend::setAccounts(std::vector<Account> accounts) {
    std::lock_guard lock(mutex_);
    accounts_ = std::move(accounts);
}

void FakeBackend::setInbox(const UUID& accountID, std::vector<Message> messages) {
    std::lock_guard lock(mutex_);
    inboxes_[accountID] = std::move(messages);
}

void FakeBackend::setFolders(std::vector<std::string> folders) {
    std::lock_guard lock(mutex_);
    folders_ = std::move(folders);
}

void FakeBackend::setProvider(const UUID& accountID, std::shared_ptr<MailProvider> provider) {
    std::lock_guard lock(mutex_);
    providers_[accountID] = std::move(provider);
}

void FakeBackend::setPreviewCounts(std::vector<int64_t> counts) {
    std::lock_guard lock(mutex_);
    previewCounts_.assign(counts.begin(), counts.end());
}

void FakeBackend::setStoredForm(std::function<Rule(Rule)> storedForm) {
    std::lock_guard lock(mutex_);
    storedForm_ = std::move(storedForm);
}

std::vector<Rule> FakeBackend::persistedRules() const {
    std::lock_guard lock(mutex_);
    return persisted_;
}

std::vector<Rule> FakeBackend::appliedRules() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

std::shared_ptr<MailProvider> FakeBackend::provider(const UUID& accountID) const {
    std::lock_guard lock(mutex_);
    const auto found = providers_.find(accountID);
    return found == providers_.end() ? nullptr : found->second;
}

std::vector<Account> FakeBackend::listAccounts() {
    enter("listAccounts");
    // The lock is taken only after enter, since enter locks the same mutex itself; the data is
    // read after any hold, so setAccounts calls made while the call waits still show up.
    std::lock_guard lock(mutex_);
    return accounts_;
}

void FakeBackend::addAccount(const Account& account, std::shared_ptr<MailProvider> provider) {
    enter("addAccount", account.id.uuidString());
    std::lock_guard lock(mutex_);
    accounts_.push_back(account);
    providers_[account.id] = std::move(provider);
}

void FakeBackend::removeAccount(const UUID& accountID) {
    enter("removeAccount", accountID.uuidString());
    std::lock_guard lock(mutex_);
    std::erase_if(accounts_, [&](const Account& account) { return account.id == accountID; });
    providers_.erase(accountID);
}

void FakeBackend::refreshNow(const std::optional<UUID>& accountID) {
    enter("refreshNow", accountID ? accountID->uuidString() : "all");
}

Rule FakeBackend::updateRule(const Rule& rule) {
    enter("updateRule", rule.id.uuidString());
    return rule;
}

std::vector<Message> FakeBackend::fetchInbox(const UUID& accountID, int64_t limit) {
    enter("fetchInbox", accountID.uuidString());
    std::lock_guard lock(mutex_);
    // operator[] gives an empty inbox for an account never set; the copy is cut to limit, so 501
    // stored messages with limit 500 come back as the first 500.
    std::vector<Message> inbox = inboxes_[accountID];
    if (static_cast<int64_t>(inbox.size()) > limit) inbox.resize(static_cast<size_t>(limit));
    return inbox;
}

void FakeBackend::setBody(const std::string& messageIDValue, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[messageIDValue] = std::move(body);
}

void FakeBackend::setBody(const UUID& accountID, const std::string& messageIDValue, std::string body) {
    std::lock_guard lock(mutex_);
    accountBodies_[{accountID, messageIDValue}] = std::move(body);
}

std::string FakeBackend::fetchBody(const UUID& accountID, const MessageID& messageID) {
    enter("fetchBody", accountID.uuidString());
    std::lock_guard lock(mutex_);
    // A body set for this account and id wins; next comes one set for the id alone; otherwise the
    // answer is an empty string.
    if (const auto own = accountBodies_.find({accountID, messageID.value}); own != accountBodies_.end())
        return own->second;
    const auto found = bodies_.find(messageID.value);
    return found == bodies_.end() ? std::string() : found->second;
}

std::vector<std::string> FakeBackend::listFolders(const UUID& accountID) {
    enter("listFolders", accountID.uuidString());
    std::lock_guard lock(mutex_);
    return folders_;
}

Rule FakeBackend::persistRule(const Rule& rule) {
    enter("persistRule");
    std::lock_guard lock(mutex_);
    // The rule is logged as passed in, and the caller gets storedForm_'s rewrite of it, which by
    // default is the rule unchanged.
    persisted_.push_back(rule);
    return storedForm_(rule);
}

RuleApplyResult FakeBackend::applyRuleNow(const Rule& rule) {
    enter("applyRuleNow");
    std::lock_guard lock(mutex_);
    applied_.push_back(rule);
    // The second field is how many rules have been applied so far, the current one included: the
    // third applyRuleNow answers 3.
    return RuleApplyResult{rule.id, static_cast<int64_t>(applied_.size()), {}};
}

// Each call takes its answer as it arrives, so a held call keeps the answer of its turn.
int64_t FakeBackend::previewRule(const Rule&) {
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // The last answer is never popped, so it repeats: counts {4, 7} answer 4, 7, 7, and with
        // no counts set the answer is always 0. The answer is taken before enter, so a held call
        // keeps the answer that matches the order in which it arrived.
        count = previewCounts_.front();
        if (previewCounts_.size() > 1) previewCounts_.pop_front();
    }
    enter("previewRule");
    return count;
}

MigrationSnapshot FakeBackend::exportSnapshot(std::stop_token) {
    // The state layer never calls either migration method, so both simply throw.
    throw std::logic_error("not used by the application state");
}

MigrationResult FakeBackend::importSnapshot(const MigrationSnapshot&, std::stop_token) {
    throw std::logic_error("not used by the application state");
}

}  // namespace qh::test
