/*
 * Runs an add-account flow, hands the account it produced to the environment, and shows progress
 * through isAdding and addError; it also renames and removes accounts. An add chains two futures:
 * the flow's own, then the environment's addAccount, each continued through whenDone on the
 * environment. The view model is reached only through a QPointer, so its properties stop changing
 * once it is destroyed while the returned future still settles. A rename re-reads the stored
 * account inside one atomic step, changes only its name, then reloads the environment.
 */
#include "Features/State/AccountManagementViewModel.h"

#include <QPointer>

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
    // Without an IMAP flow the future fails at once; add is never entered, so isAdding and
    // addError stay as they were.
    if (!addIMAPAccountFlow_)
        return failedFuture(GenericError("Features", -1, "IMAP onboarding flow not configured"));
    return add([this, bundle, displayName] { return addIMAPAccountFlow_(bundle, displayName); });
}

// The outcome is bound to the environment, which lives as long as the process: an add finishes
// after its page has been replaced, and the view model's own state follows only while it exists.
QFuture<void> AccountManagementViewModel::add(const std::function<QFuture<NewAccount>()>& runFlow) {
    setIsAdding(true);
    // A new attempt clears the previous attempt's error before its flow runs.
    setAddError(std::nullopt);
    Promise<void> done;
    QPointer<AccountManagementViewModel> self(this);
    // Shared by both steps: the view model's state is updated only while it still exists, but the
    // returned future fails either way.
    auto failed = [self, done](const std::exception_ptr& error) {
        if (self) {
            self->setAddError(describe(error));
            self->setIsAdding(false);
        }
        done.fail(error);
    };
    AppEnvironment* env = env_;
    // The discard function is captured by value here, so a setDiscardCredentials call made while
    // this add runs does not affect it.
    whenDone(env, runFlow(), [env, self, done, failed, discard = discardCredentials_](Outcome<NewAccount> flow) {
        if (flow.failed()) {
            failed(flow.error());
            return;
        }
        const Account account = flow.value().account;
        whenDone(env, env->addAccount(account, flow.value().provider),
                 [env, self, done, failed, discard, account](const Outcome<void>& added) {
            if (added.failed()) {
                // The flow stored the account's secret; an account the backend does not hold leaves none.
                if (discard)
                    runBlocking([discard, backend = env->backend(), account] {
                        // The account's secret is discarded only when the backend does not list
                        // the account. This blocking job is not awaited, so the returned future
                        // can fail before the discard has finished.
                        const auto listed = backend->listAccounts();
                        if (std::none_of(listed.begin(), listed.end(),
                                         [&](const Account& a) { return a.id == account.id; }))
                            discard(account);
                    });
                failed(added.error());
                return;
            }
            if (self) self->setIsAdding(false);
            done.succeed();
        });
    });
    return done.future();
}

QFuture<void> AccountManagementViewModel::renameAccount(const UUID& accountID, const std::string& newName) {
    // A name that trims to empty is ignored and reported as success, as is an unknown account or
    // an unchanged name.
    const std::string name(trimmed(newName, TrimSet::whiteSpaceAndLineBreaks));
    if (name.empty()) return succeededFuture();
    const auto& accounts = env_->accounts();
    const auto found =
        std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == accountID; });
    if (found == accounts.end() || found->displayName == name) return succeededFuture();

    Promise<void> done;
    // Only the name changes: the listed copy can be older than the stored one, whose cursor and
    // status the scanner keeps moving.
    auto update = runBlocking([storage = env_->storage(), renamed = *found, name] {
        storage->atomically([&] {
            // Cloud mode lists from its read-only cache, whose update refuses as it should.
            Account updated = findAccount(*storage, renamed.id).value_or(renamed);
            updated.displayName = name;
            storage->updateAccount(updated);
        });
    });
    AppEnvironment* env = env_;
    whenDone(env, update, [env, done](const Outcome<void>& updated) {
        if (updated.failed()) {
            done.fail(updated.error());
            return;
        }
        // The reload's own failure, if any, becomes the rename's result.
        whenDone(env, env->reload(), [done](Outcome<void> reloaded) { done.settle(std::move(reloaded)); });
    });
    return done.future();
}

QFuture<void> AccountManagementViewModel::removeAccount(const UUID& accountID) {
    return env_->removeAccount(accountID);
}

}  // namespace qh
