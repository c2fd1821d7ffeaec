#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qh {

// The status line of an add-account sheet: a progress indicator with its text while an attempt
// runs, otherwise the last error in red, otherwise nothing.
class SheetStatusLine : public QWidget {
    Q_OBJECT
public:
    explicit SheetStatusLine(const QString& busyText, QWidget* parent = nullptr);

    void setStatus(bool busy, const std::optional<std::string>& error);

    bool showsProgress() const;
    // The error shown, or an empty text.
    QString errorText() const;

private:
    QWidget* progress_;
    QLabel* error_;
};

// The frame of an add-account sheet: a window-modal dialog of a fixed width whose column of blocks
// has wide margins.
QVBoxLayout* beginSheet(QDialog* sheet, const QString& title, int width);
// The sheet's title: large, bold, centred.
void addSheetTitle(QVBoxLayout* column, QDialog* sheet, const QString& title);
// The sheet's last row, centred: "Cancel", which closes it, then the default action, prominent.
std::pair<QPushButton*, QPushButton*> addSheetButtons(QVBoxLayout* column, QDialog* sheet, const QString& action);

}  // namespace qh
