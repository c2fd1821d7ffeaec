#include "Features/Local/LocalBackend.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "Features/Backend/AppLog.h"
#include "Features/Local/RuleApply.h"
#include "Rules/RuleEngine.h"

namespace qh {

LocalBackendError::LocalBackendError(const UUID& accountID)
    : Error(caseDescription("unknownAccount", {accountID.uuidString()})), accountID_(accountID) {}

std::string LocalBackendError::localizedDescription() const {
    return "No mail provider registered for account " + accountID_.uuidString() + ".";
}

LocalBackend::LocalBackend(std::shared_ptr<StorageClient> storage, ProviderMap providers,
                           std::shared_ptr<KeychainTokenStore> tokenStore,
                           std::shared_ptr<IMAPCredentialStore> imapCredStore, double pollInterval,
                           std::shared_ptr<Clock> clock, std::shared_ptr<MoveIntentLog> intents)
    : storage_(std::move(storage)),
      tokenStore_(std::move(tokenStore)),
      imapCredStore_(std::move(imapCredStore)),
      providersBox_(std::make_shared<ProvidersBox>()),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      intents_(intents ? std::move(intents) : std::make_shared<MoveIntentLog>()) {
    providersBox_->dict = std::move(providers);
    auto lookup = [box = providersBox_](const UUID& accountID) { return box->find(accountID); };
    // The sink holds the stream's shared queue, not the backend.
    auto sink = [stream = events_](const ScannerEvent& event) { stream.yield(event); };
    scanner_ = std::make_unique<Scanner>(storage_, std::move(lookup), pollInterval, std::move(sink), clock_, intents_);
}

LocalBackend::~LocalBackend() {
    events_.finish();
    scanner_->shutdown();
}

std::shared_ptr<MailProvider> LocalBackend::ProvidersBox::find(const UUID& accountID) const {
    std::lock_guard guard(lock);
    auto it = dict.find(accountID);
    return it == dict.end() ? nullptr : it->second;
}

std::shared_ptr<MailProvider> LocalBackend::provider(const UUID& accountID) const {
    return providersBox_->find(accountID);
}

std::shared_ptr<MailProvider> LocalBackend::requireProvider(const UUID& accountID) const {
    auto found = provider(accountID);
    if (!found) throw LocalBackendError::unknownAccount(accountID);
    return found;
}

std::vector<Account> LocalBackend::listAccounts() { return storage_->listAccounts(); }

void LocalBackend::addAccount(const Account& account, std::shared_ptr<MailProvider> provider) {
    storage_->insertAccount(account);
    scanner_->endRemoval(account.id);
    {
        std::lock_guard lock(providersBox_->lock);
        providersBox_->dict.insert_or_assign(account.id, std::move(provider));
    }
    scanner_->start(account.id);
}

void LocalBackend::reconnectAccount(const UUID& accountID, std::shared_ptr<MailProvider> provider) {
    if (!findAccount(*storage_, accountID)) throw LocalBackendError::unknownAccount(accountID);
    {
        std::lock_guard lock(providersBox_->lock);
        providersBox_->dict.insert_or_assign(accountID, std::move(provider));
    }
    scanner_->start(accountID);
}

void LocalBackend::removeAccount(const UUID& accountID) {
    // Stopping only cancels: a poll under way could still move mail, log it or save tokens
    // for the account being removed, and a refresh waiting for it could start another.
    scanner_->beginRemoval(accountID);
    try {
        removeStoredAccount(accountID);
    } catch (...) {
        scanner_->endRemoval(accountID);
        throw;
    }
}

void LocalBackend::removeStoredAccount(const UUID& accountID) {
    // Credentials go first: should the keychain fail, the account stays listed and the user can
    // remove it again, instead of leaving secrets behind an account nobody sees.
    std::exception_ptr firstFailure;
    if (tokenStore_) {
        try {
            tokenStore_->remove(accountID);
        } catch (...) {
            firstFailure = std::current_exception();
        }
    }
    if (imapCredStore_) {
        try {
            imapCredStore_->remove(accountID);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
    storage_->deleteAccount(accountID);
    std::shared_ptr<MailProvider> removed;
    {
        std::lock_guard lock(providersBox_->lock);
        if (auto it = providersBox_->dict.find(accountID); it != providersBox_->dict.end()) {
            removed = std::move(it->second);
            providersBox_->dict.erase(it);
        }
    }
    // No poll will finish the account's open moves or applies, nor settle its server's moves: their
    // records go too, else every start would read them again. The account is gone all the same
    // when a record cannot be written.
    try {
        intents_->forgetAccount(accountID);
        if (removed) removed->forgetAccountRecords();
    } catch (const std::exception& error) {
        AppLog::backend().error("removeAccount account={}: its records of moves stay: {}", accountID.uuidString(),
                                describe(error));
    }
}

void LocalBackend::refreshNow(const std::optional<UUID>& accountID) {
    if (accountID) {
        scanner_->pollNow(*accountID);
        return;
    }
    std::vector<Account> accounts;
    try {
        accounts = storage_->listAccounts();
    } catch (...) {
        return;
    }
    std::vector<std::jthread> polls;
    polls.reserve(accounts.size());
    for (const auto& account : accounts) {
        try {
            polls.emplace_back([scanner = scanner_.get(), id = account.id] { scanner->pollNow(id); });
        } catch (const std::system_error&) {
            scanner_->pollNow(account.id);  // no thread to spare: poll here instead
        }
    }
    // The jthreads join as they go out of scope.
}

void LocalBackend::start() {
    stopping_ = false;
    std::vector<Account> accounts;
    try {
        accounts = storage_->listAccounts();
    } catch (...) {
        return;
    }
    for (const auto& account : accounts) scanner_->start(account.id);
}

// Returns once the polls under way have ended, so that a quit can give them their while and then
// cut what still waits on a server.
void LocalBackend::stop() {
    stopping_ = true;
    scanner_->shutdown();
}

std::vector<Message> LocalBackend::fetchInbox(const UUID& accountID, int64_t limit) {
    // A negative limit is treated like 0.
    return requireProvider(accountID)->listNewestInbox(static_cast<size_t>(std::max<int64_t>(limit, 0)));
}

std::string LocalBackend::fetchBody(const UUID& accountID, const MessageID& messageID) {
    return requireProvider(accountID)->fetchBody(messageID);
}

std::vector<std::string> LocalBackend::listFolders(const UUID& accountID) {
    return requireProvider(accountID)->listFolders();
}

void LocalBackend::createFolder(const UUID& accountID, const std::string& name) {
    requireProvider(accountID)->createFolder(name);
}

Rule LocalBackend::persistRule(const Rule& rule) {
    // The caller applies the rule next; the record keeps that apply should the run end first.
    intents_->beginApply(rule.id, rule.accountID);
    try {
        storage_->insertRule(rule);
    } catch (...) {
        intents_->endApply(rule.id);
        throw;
    }
    return rule;
}

void LocalBackend::dismissGivenUpApply(const UUID& ruleID) {
    // The rule is stored as asked; should the record stay, a poll still shows the apply given up.
    try {
        intents_->dismissGivenUp(ruleID);
    } catch (const std::exception& error) {
        AppLog::backend().error("dismissGivenUpApply rule={}: {}", ruleID.uuidString(), describe(error));
    }
}

Rule LocalBackend::updateRule(const Rule& rule) {
    storage_->updateRule(rule);
    dismissGivenUpApply(rule.id);
    return rule;
}

void LocalBackend::deleteRule(const UUID& ruleID) {
    storage_->deleteRule(ruleID);
    dismissGivenUpApply(ruleID);
}

void LocalBackend::holdRestore(const AutoMoveLogEntry& entry, bool alsoDeleteRule) {
    // Unwritten, the poll that sees the restore finish still marks the entry, but keeps the rule.
    try {
        intents_->holdRestore(
            HeldRestore{entry.id, entry.accountID, entry.messageID, entry.ruleID, alsoDeleteRule && entry.ruleID});
    } catch (const std::exception& error) {
        AppLog::backend().error("holdRestore entry={}: {}", entry.id.uuidString(), describe(error));
    }
}

int64_t LocalBackend::previewRule(const Rule& rule) {
    const auto results = requireProvider(rule.accountID)->searchInbox(rule);
    const std::vector<Rule> only{rule};
    return std::count_if(results.begin(), results.end(),
                         [&](const Message& message) { return RuleEngine::firstMatch(message, only).has_value(); });
}

RuleApplyResult LocalBackend::applyRuleNow(const Rule& rule) {
    try {
        const auto mailbox = requireProvider(rule.accountID);
        const NowFunction now = [this] { return clock_->now(); };
        reconcileMoves(rule.accountID, *storage_, *mailbox, *intents_, now);
        auto result = applyRuleToInbox(rule, *mailbox, *storage_, *intents_, now, false);
        intents_->endApply(rule.id);
        return result;
    } catch (...) {
        // A failure the user is shown ends the apply: the rule then only catches new mail. One cut
        // by a quit stays, and the first poll of the next run carries it out.
        if (!stopping_) intents_->endApply(rule.id);
        throw;
    }
}

}  // namespace qh
