#pragma once

#include <QDialog>
#include <QFuture>
#include <QString>

#include <cstdint>
#include <optional>

#include "MailProviderIMAP/IMAPCredentials.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qh {

class AccountManagementViewModel;
class SheetStatusLine;

// The port as typed: an optional sign, then ASCII digits and nothing else, with a value from 1
// to 65535; none for anything else.
std::optional<int64_t> imapPortValue(const QString& text);
// Whether the typed values make a connectable account; nothing is trimmed.
bool imapCanSubmit(const QString& host, const QString& port, const QString& username, const QString& password);

// The dialog that connects a mailbox on an IMAP server, from a preset or a custom server. It shows
// the view model's progress and error, and closes itself only when the add succeeds.
class AddIMAPSheetView : public QDialog {
    Q_OBJECT
public:
    explicit AddIMAPSheetView(AccountManagementViewModel* viewModel, QWidget* parent = nullptr);

    const IMAPPreset& selectedPreset() const;
    bool canSubmit() const;
    // The "Add" button's task: done when the attempt is, with its outcome.
    QFuture<void> submit();

    QComboBox* serverPicker() const { return server_; }
    QLineEdit* hostField() const { return host_; }
    QLineEdit* portField() const { return port_; }
    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* displayNameField() const { return displayName_; }
    QLabel* helpLabel() const { return help_; }
    SheetStatusLine* statusLine() const { return status_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }
    bool showsServerFields() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void presetChanged();
    void refresh();

    AccountManagementViewModel* const viewModel_;
    QString presetID_;
    QFormLayout* form_;
    QComboBox* server_;
    QLineEdit* host_;
    QLineEdit* port_;
    QLineEdit* username_;
    QLineEdit* password_;
    QLineEdit* displayName_;
    QLabel* help_;
    SheetStatusLine* status_;
    QPushButton* cancel_;
    QPushButton* add_;
};

}  // namespace qh
