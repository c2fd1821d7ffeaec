/*
 * Builds the status area of an add-account sheet and the helpers that frame such a sheet.
 * SheetStatusLine holds a centred spinner row with the busy text above a red, selectable error
 * label that sits in a scroller capped at maximumErrorLines, and setStatus switches between the
 * two. The free helpers are meant to be called in order: beginSheet sets up the dialog and returns
 * its column, addSheetTitle and addSheetButtons append blocks to that column, and fitSheetHeight
 * sizes the finished sheet.
 */
#include "App/Settings/SheetStatusLine.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>


#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ScreenFit.h"
#include "App/Widgets/ScrollingText.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/TextStyle.h"

namespace qh {

SheetStatusLine::SheetStatusLine(const QString& busyText, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    progress_ = new QWidget(this);
    auto* row = new QHBoxLayout(progress_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    row->addWidget(new Spinner(progress_));
    row->addWidget(makeLabel(busyText, TextSize::body, progress_));
    row->addStretch();
    column->addWidget(progress_);

    // Broken inside a word too: an error without spaces stays within the sheet.
    error_ = new LinesLabel(0, this);
    error_->setFont(textFont(error_->font(), TextSize::callout));
    error_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(error_, statusRed());
    // A long error scrolls in its own lines: the sheet's fields keep their room.
    errorArea_ = new ScrollingText(error_, this);
    errorArea_->setMaximumLines(maximumErrorLines);
    column->addWidget(errorArea_);

    // Starts idle, with neither the progress row nor the error area shown.
    setStatus(false, std::nullopt);
}

void SheetStatusLine::setStatus(bool busy, const std::optional<std::string>& error) {
    progress_->setVisible(busy);
    // A busy status or a missing error both empty the text. For example, setStatus(true, "x")
    // shows the spinner and no error, so a stale message cannot linger hidden behind the progress
    // row.
    error_->setText(!busy && error ? shownErrorText(*error) : QString());
    errorArea_->setVisible(!busy && error.has_value());
    // The label's text has just changed, so the layout must re-read the scroller's size hint for
    // the area to grow or shrink to the new error's lines.
    errorArea_->updateGeometry();
}

// Uses isHidden, not isVisible, so the flag set by setStatus is reported even before the sheet
// itself is on screen.
bool SheetStatusLine::showsProgress() const { return !progress_->isHidden(); }

QVBoxLayout* beginSheet(QDialog* sheet, const QString& title, int width) {
    sheet->setWindowTitle(title);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(width);
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    // Never shorter than its controls need: a field squeezed to a few pixels can be neither read
    // nor corrected.
    column->setSizeConstraint(QLayout::SetMinimumSize);
    return column;
}

void fitSheetHeight(QDialog* sheet) { fitWindowHeight(sheet); }

void addSheetTitle(QVBoxLayout* column, QDialog* sheet, const QString& title) {
    auto* label = makeLabel(title, TextSize::title2, sheet, true);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
}

std::pair<QPushButton*, QPushButton*> addSheetButtons(QVBoxLayout* column, QDialog* sheet, const QString& action) {
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QObject::tr("Cancel"), sheet);
    // Keeps Return from going to Cancel, so it triggers the default action instead.
    cancel->setAutoDefault(false);
    auto* proceed = new QPushButton(action, sheet);
    proceed->setDefault(true);
    setProminentStyle(proceed);
    buttons->addWidget(cancel);
    buttons->addWidget(proceed);
    buttons->addStretch();
    column->addLayout(buttons);
    // Only Cancel is wired here; the caller connects the proceed button to its own action.
    QObject::connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    return {cancel, proceed};
}

// Checked against the area's visibility, so a busy line or one with no error reports an empty text
// even if the label holds one.
QString SheetStatusLine::errorText() const { return errorArea_->isHidden() ? QString() : error_->fullText(); }

}  // namespace qh
