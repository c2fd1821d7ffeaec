#pragma once

#include <QDialog>
#include <QFuture>

#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace qh {

class AccountManagementViewModel;
class SheetStatusLine;

// The dialog that connects a Gmail account: it explains that the browser opens, runs the view
// model's Gmail add on "Continue", waits meanwhile, and closes itself only when the add succeeds.
class OAuthSheetView : public QDialog {
    Q_OBJECT
public:
    // `unavailable`: this build cannot sign in to Gmail; the sheet shows why and offers no way on.
    explicit OAuthSheetView(AccountManagementViewModel* viewModel, QWidget* parent = nullptr,
                            std::optional<std::string> unavailable = std::nullopt);

    // The "Continue" button's task: done when the attempt is, with its outcome.
    QFuture<void> start();

    QLabel* explanation() const { return explanation_; }
    SheetStatusLine* statusLine() const { return status_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    AccountManagementViewModel* const viewModel_;
    const std::optional<std::string> unavailable_;
    QLabel* explanation_;
    SheetStatusLine* status_;
    QPushButton* cancel_;
    QPushButton* continue_;
};

}  // namespace qh
