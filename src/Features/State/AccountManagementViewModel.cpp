#include "Features/State/AccountManagementViewModel.h"

#include <algorithm>

#include "Core/Text.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"
#include "Features/State/Observed.h"

namespace qh {

AccountManagementViewModel::AccountManagementViewModel(AppEnvironment* env, AddAccountFlow addAccountFlow,
                                                       AddIMAPAccountFlow addIMAPAccountFlow, QObject* parent)
    : QObject(parent),
      env_(env),
      addAccountFlow_(std::move(addAccountFlow)),
      addIMAPAccountFlow_(std::move(addIMAPAccountFlow)) {}

void AccountManagementViewModel::setIsAdding(bool value) {
    if (assignObserved(isAdding_, value)) Q_EMIT isAddingChanged();
}

void AccountManagementViewModel::setAddError(std::optional<std::string> value) {
    if (assignObserved(addError_, std::move(value))) Q_EMIT addErrorChanged();
}

void AccountManagementViewModel::clearError() {
    setAddError(std::nullopt);
}

QFuture<void> AccountManagementViewModel::addGmailAccount() {
    return add([this] { return addAccountFlow_(*this); });
}

QFuture<void> AccountManagementViewModel::addIMAPAccount(const IMAPCredentialBundle& bundle,
                                                         const std::string& displayName) {
    if (!addIMAPAccountFlow_)
        return failedFuture(GenericError("Features", -1, "IMAP onboarding flow not configured"));
    return add([this, bundle, displayName] { return addIMAPAccountFlow_(bundle, displayName); });
}

QFuture<void> AccountManagementViewModel::add(const std::function<QFuture<NewAccount>()>& runFlow) {
    setIsAdding(true);
    setAddError(std::nullopt);
    Promise<void> done;
    auto failed = [this, done](const std::exception_ptr& error) {
        setAddError(describe(error));
        setIsAdding(false);
        done.fail(error);
    };
    whenDone(this, runFlow(), [this, done, failed](Outcome<NewAccount> flow) {
        if (flow.failed()) {
            failed(flow.error());
            return;
        }
        auto& [account, provider] = flow.value();
        whenDone(this, env_->addAccount(account, provider), [this, done, failed](const Outcome<void>& added) {
            if (added.failed()) {
                failed(added.error());
                return;
            }
            setIsAdding(false);
            done.succeed();
        });
    });
    return done.future();
}

QFuture<void> AccountManagementViewModel::renameAccount(const UUID& accountID, const std::string& newName) {
    const std::string name(trimmed(newName, TrimSet::whiteSpaceAndLineBreaks));
    if (name.empty()) return succeededFuture();
    const auto& accounts = env_->accounts();
    const auto found =
        std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == accountID; });
    if (found == accounts.end() || found->displayName == name) return succeededFuture();

    Account renamed = *found;
    renamed.displayName = name;
    Promise<void> done;
    auto update = runBlocking([storage = env_->storage(), renamed] { storage->updateAccount(renamed); });
    whenDone(this, update, [this, done](const Outcome<void>& updated) {
        if (updated.failed()) {
            done.fail(updated.error());
            return;
        }
        whenDone(this, env_->reload(), [done](Outcome<void> reloaded) { done.settle(std::move(reloaded)); });
    });
    return done.future();
}

QFuture<void> AccountManagementViewModel::removeAccount(const UUID& accountID) {
    return env_->removeAccount(accountID);
}

}  // namespace qh
