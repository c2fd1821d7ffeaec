#pragma once

#include <QString>

class QMessageBox;

namespace qh {

// Shows `message` under the alert's text as plain text: an address or subject in it never turns
// into markup or a live link.
void setPlainInformativeText(QMessageBox* alert, const QString& message);

// Makes the alert wide enough for the window manager to show its whole title beside its buttons,
// and for its message to wrap to a readable measure instead of a narrow column. Call it once the
// texts are set, before the alert is shown.
void fitAlertWidth(QMessageBox* alert);

}  // namespace qh
