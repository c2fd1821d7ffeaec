#pragma once

#include <QFrame>

#include "Core/Account.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace qh {
class LinesLabel;

// The warning strip shown while an account has lost access: it names the account's address and
// offers "Reconnect" and a dismiss button. It decides nothing itself; its presenter reacts to
// the two signals.
class ReauthBanner : public QFrame {
    Q_OBJECT
public:
    explicit ReauthBanner(const Account& account, QWidget* parent = nullptr);

    const Account& account() const { return account_; }
    QPushButton* reconnectButton() const { return reconnect_; }
    QToolButton* dismissButton() const { return dismiss_; }
    QString headline() const;
    QString caption() const;

Q_SIGNALS:
    void reconnectRequested();
    void dismissRequested();

private:
    Account account_;
    LinesLabel* headline_;
    QLabel* caption_;
    QPushButton* reconnect_;
    QToolButton* dismiss_;
};

}  // namespace qh
