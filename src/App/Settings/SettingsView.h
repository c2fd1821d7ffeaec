#pragma once

#include <QColor>
#include <QFrame>
#include <QFuture>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/OAuthSheetView.h"
#include "App/Widgets/ElidedLabel.h"
#include "App/Widgets/LinesLabel.h"
#include "Core/Account.h"
#include "Core/MigrationSnapshot.h"
#include "Core/UUID.h"
#include "Features/State/AccountManagementViewModel.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qh {

class AccountNameField;
class EmptyStateView;
class ScrollingText;
class AppEnvironment;
class CloudBackend;
class CloudModeSection;
class MigrationCoordinator;
class DiagnosticsSection;

// Signs an account that needs re-authorisation in again; done when the sign-in has been handed on.
using GmailReconnectFlow = std::function<QFuture<void>(const Account& account)>;

// What the page reaches of the composition root. Each getter is read at the moment of use, as the
// process-wide slots are; an empty getter reads as an empty slot.
struct SettingsContext {
    std::function<AccountManagementViewModel::AddAccountFlow()> gmailAddAccountFlow;
    std::function<AccountManagementViewModel::AddIMAPAccountFlow()> imapAddAccountFlow;
    std::function<GmailReconnectFlow()> gmailReconnectFlow;
    // Set when this build has no Gmail client: the text the Gmail sheet shows instead of signing in.
    std::function<std::optional<std::string>()> gmailSignInUnavailable;
    std::function<std::shared_ptr<CloudBackend>()> sharedCloudBackend;
    std::function<std::shared_ptr<MigrationCoordinator>()> sharedMigrationCoordinator;
    // Removes what an add flow stored for an account that then could not be added. Blocks.
    std::function<void(const Account& account)> discardCredentials;
};

// One account of the list: colour bar, name field and address, reconnect state and buttons.
class AccountRow : public QWidget {
    Q_OBJECT
public:
    AccountRow(const Account& account, QWidget* parent = nullptr);

    void update(const Account& account, const QColor& color);
    // A rename that could not be stored: the field shows the stored name and the row the error.
    void renameFailed(const std::string& error);

    const Account& account() const { return account_; }
    AccountNameField* nameField() const { return name_; }
    // Both cut to the row's width, their whole text in the tool tip: the buttons stay in view.
    ElidedLabel* addressLabel() const { return address_; }
    ElidedLabel* renameErrorLabel() const { return renameError_; }
    QLabel* reconnectNotice() const { return needsReconnect_; }
    QPushButton* reconnectButton() const { return reconnect_; }
    QPushButton* removeButton() const { return remove_; }
    QColor barColor() const { return barColor_; }

Q_SIGNALS:
    void renameRequested(const QString& name);
    void reconnectRequested();
    void removeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void clearRenameError();

    Account account_;
    QColor barColor_;
    AccountNameField* name_;
    ElidedLabel* address_;
    ElidedLabel* renameError_;
    QLabel* needsReconnect_;
    QPushButton* reconnect_;
    QPushButton* remove_;
};

// The settings page: the accounts with their add, rename, reconnect and remove actions, the last
// add failure, and the diagnostics section. Its view model is made the first time it is shown.
class SettingsView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int accountRowHeight = 56;
    static constexpr int visibleAccountRows = 5;

    SettingsView(AppEnvironment* env, SettingsContext context, QWidget* parent = nullptr);
    ~SettingsView() override;

    AccountManagementViewModel* viewModel() const { return vm_.get(); }
    // The Gmail flow the view model runs: the stored flow at the moment of the call.
    QFuture<AccountManagementViewModel::NewAccount> runGmailAddAccountFlow(AccountManagementViewModel& vm);

    // The row actions; each is done when its work is.
    QFuture<void> rename(const UUID& accountID, const QString& name);
    QFuture<void> reconnectGmail(const Account& account);
    QFuture<void> remove(const UUID& accountID);

    void showOAuthSheet();
    void showIMAPSheet();
    OAuthSheetView* oauthSheet() const { return oauthSheet_; }
    AddIMAPSheetView* imapSheet() const { return imapSheet_; }

    QToolButton* addAccountButton() const { return addAccount_; }
    QWidget* progressIndicator() const { return progress_; }
    EmptyStateView* emptyState() const { return emptyState_; }
    QFrame* accountBox() const { return box_; }
    QScrollArea* accountScroller() const { return scroller_; }
    std::vector<AccountRow*> rows() const;
    std::vector<QFrame*> dividers() const { return dividers_; }
    QWidget* errorBanner() const { return banner_; }
    LinesLabel* errorBannerText() const { return bannerText_; }
    QPushButton* errorBannerClose() const { return bannerClose_; }
    CloudModeSection* cloudSection() const { return cloudSection_; }
    DiagnosticsSection* diagnostics() const { return diagnostics_; }
    // The cloud section's migrations: through the stored coordinator, read at the call.
    QFuture<MigrationResult> migrate(bool toCloud);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void createViewModel();
    void rebuildRows();
    void refreshList();
    void refreshHeader();
    void refreshBanner();
    void focusRow(AccountRow* row);
    void focusNewAccountWhenAdded(QDialog* sheet);

    AppEnvironment* const env_;
    const SettingsContext context_;
    std::unique_ptr<AccountManagementViewModel> vm_;

    QVBoxLayout* sections_;
    QToolButton* addAccount_;
    QWidget* progress_;
    EmptyStateView* emptyState_;
    QFrame* box_;
    QScrollArea* scroller_;
    QVBoxLayout* rowsColumn_;
    std::unordered_map<UUID, AccountRow*> rowsByID_;
    std::vector<QFrame*> dividers_;
    QWidget* banner_;
    ScrollingText* bannerScroller_;
    LinesLabel* bannerText_;
    QPushButton* bannerClose_;
    CloudModeSection* cloudSection_;
    DiagnosticsSection* diagnostics_;
    QPointer<OAuthSheetView> oauthSheet_;
    QPointer<AddIMAPSheetView> imapSheet_;
};

}  // namespace qh
