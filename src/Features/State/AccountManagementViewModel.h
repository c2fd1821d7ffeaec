#pragma once

#include <QFuture>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/Account.h"
#include "Core/CredentialStores.h"
#include "Core/UUID.h"
#include "MailProvider/MailProvider.h"

namespace qh {

class AppEnvironment;

// The account section of the settings page and its two add-account sheets: runs an add flow and
// hands the new account to the environment, renames and removes accounts. GUI thread only.
class AccountManagementViewModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isAdding READ isAdding NOTIFY isAddingChanged)
    Q_PROPERTY(std::optional<std::string> addError READ addError NOTIFY addErrorChanged)

public:
    // What an add flow produces: the connected account and the provider that serves it.
    struct NewAccount {
        Account account;
        std::shared_ptr<MailProvider> provider;
    };
    // Both flows may wait on the user (the browser, a sheet); they finish on the GUI thread.
    using AddAccountFlow = std::function<QFuture<NewAccount>(AccountManagementViewModel&)>;
    using AddIMAPAccountFlow = std::function<QFuture<NewAccount>(const IMAPCredentialBundle& bundle,
                                                                 const std::string& displayName)>;

    AccountManagementViewModel(AppEnvironment* env, AddAccountFlow addAccountFlow,
                               AddIMAPAccountFlow addIMAPAccountFlow = nullptr, QObject* parent = nullptr);

    // Removes what a flow stored for an account that then could not be added. Blocks; run on a worker.
    using DiscardCredentials = std::function<void(const Account& account)>;
    void setDiscardCredentials(DiscardCredentials discard) { discardCredentials_ = std::move(discard); }

    bool isAdding() const { return isAdding_; }
    const std::optional<std::string>& addError() const { return addError_; }

    // A failed add leaves its text in addError and fails the future too. An add, and a rename's
    // reload, finish even when this view model is gone by then (the page was left meanwhile).
    QFuture<void> addGmailAccount();
    QFuture<void> addIMAPAccount(const IMAPCredentialBundle& bundle, const std::string& displayName);
    QFuture<void> renameAccount(const UUID& accountID, const std::string& newName);
    QFuture<void> removeAccount(const UUID& accountID);
    void clearError();

Q_SIGNALS:
    void isAddingChanged();
    void addErrorChanged();

private:
    QFuture<void> add(const std::function<QFuture<NewAccount>()>& runFlow);
    void setIsAdding(bool value);
    void setAddError(std::optional<std::string> value);

    bool isAdding_ = false;
    std::optional<std::string> addError_;
    AppEnvironment* const env_;
    const AddAccountFlow addAccountFlow_;
    const AddIMAPAccountFlow addIMAPAccountFlow_;
    DiscardCredentials discardCredentials_;
};

}  // namespace qh
