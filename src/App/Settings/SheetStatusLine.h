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

class LinesLabel;
class ScrollingText;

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
    // Where the error is shown: as tall as the error up to this many lines, then scrolling.
    static constexpr int maximumErrorLines = 6;
    ScrollingText* errorArea() const { return errorArea_; }

private:
    QWidget* progress_;
    LinesLabel* error_;
    ScrollingText* errorArea_;
};

// The frame of an add-account sheet: a window-modal dialog of a fixed width whose column of blocks
// has wide margins.
QVBoxLayout* beginSheet(QDialog* sheet, const QString& title, int width);
// The sheet as tall as its content asks, within the screen's available height less its frame,
// never below what its controls need (the error line gives way first); again whenever its content
// changes.
void fitSheetHeight(QDialog* sheet);
// The sheet's title: large, bold, centred.
void addSheetTitle(QVBoxLayout* column, QDialog* sheet, const QString& title);
// The sheet's last row, centred: "Cancel", which closes it, then the default action, prominent.
std::pair<QPushButton*, QPushButton*> addSheetButtons(QVBoxLayout* column, QDialog* sheet, const QString& action);

}  // namespace qh
