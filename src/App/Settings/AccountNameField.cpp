#include "App/Settings/AccountNameField.h"

#include <QFocusEvent>
#include <QPalette>

#include "App/Widgets/TextStyle.h"
#include "Core/Text.h"

namespace qh {

AccountNameField::AccountNameField(const QString& initial, QWidget* parent) : QLineEdit(initial, parent), initial_(initial) {
    setFrame(false);
    // Plain text until edited: no field background of its own.
    QPalette plain = palette();
    plain.setColor(QPalette::Base, Qt::transparent);
    setPalette(plain);
    setFont(textFont(font(), TextSize::headline));
    setAccessibleName(tr("Account name"));
    connect(this, &QLineEdit::returnPressed, this, &AccountNameField::commit);
    showStart();
}

// A name wider than the field shows its beginning, not its end: a line edit keeps its cursor in
// view, and setting a text puts the cursor at the end.
void AccountNameField::showStart() { setCursorPosition(0); }

void AccountNameField::setInitial(const QString& initial) {
    if (initial == initial_) return;
    initial_ = initial;
    offered_.clear();
    setText(initial);
    showStart();
}

void AccountNameField::commit() {
    const std::string draft = text().toStdString();
    const QString name = QString::fromStdString(std::string(trimmed(draft, TrimSet::whiteSpaceAndLineBreaks)));
    if (!name.isEmpty() && name != initial_) {
        if (name == offered_) return;
        offered_ = name;
        Q_EMIT committed(name);
        return;
    }
    offered_.clear();
    setText(initial_);
    if (!hasFocus()) showStart();
}

void AccountNameField::revert() {
    offered_.clear();
    setText(initial_);
    showStart();
}

void AccountNameField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // A popup (the field's own context menu, say) takes the focus only for a moment: the edit goes on.
    if (event->reason() == Qt::PopupFocusReason) return;
    commit();
    showStart();
}

}  // namespace qh
