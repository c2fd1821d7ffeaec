#pragma once

#include <QLineEdit>
#include <QString>

namespace qh {

// An account's display name, edited in place. An edit is offered once, trimmed, when the user
// presses Return or leaves the field for another widget (not for a popup such as its context
// menu); an empty or unchanged name puts the stored one back.
class AccountNameField : public QLineEdit {
    Q_OBJECT
public:
    explicit AccountNameField(const QString& initial, QWidget* parent = nullptr);

    const QString& initial() const { return initial_; }
    // The stored name changed: the field shows it.
    void setInitial(const QString& initial);
    void commit();
    // The offered name was not stored: back to the stored one.
    void revert();

Q_SIGNALS:
    void committed(const QString& name);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    void showStart();

    QString initial_;
    // The name last offered, so that Return followed by leaving the field offers it once.
    QString offered_;
};

}  // namespace qh
