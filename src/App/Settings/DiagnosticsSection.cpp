#include "App/Settings/DiagnosticsSection.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "App/Settings/DesktopServices.h"
#include "App/Settings/Feedback.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/TextStyle.h"
#include "Features/Backend/AppLog.h"
#include "Features/Backend/StandardSettings.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

const QString exportTitle = QObject::tr("Export Diagnostic Logs (Last Hour)");

}  // namespace

DiagnosticsSection::DiagnosticsSection(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    column->addWidget(makeLabel(tr("Diagnostics"), TextSize::title3, this, true));

    verbose_ = new QCheckBox(tr("Verbose logging"), this);
    keepOutlineVisible(verbose_);
    const std::string verboseKey(AppLog::verboseLoggingKey);
    verbose_->setChecked(standardSettings()->boolValue(verboseKey));
    connect(verbose_, &QCheckBox::toggled, this,
            [verboseKey](bool on) { standardSettings()->setBool(verboseKey, on); });
    column->addWidget(verbose_);

    caption_ = new QLabel(this);
    caption_->setTextFormat(Qt::MarkdownText);
    caption_->setText(tr("Adds debug-level lines (request bodies, parsed events) to the application log, which "
                         "Quillharbor writes to standard error. Started from the desktop, read it with "
                         "`journalctl --user -g %1`.")
                          .arg(QString::fromUtf8(AppLog::subsystem.data(), AppLog::subsystem.size())));
    caption_->setFont(textFont(caption_->font(), TextSize::caption));
    caption_->setWordWrap(true);
    caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondaryStyle(caption_);
    column->addWidget(caption_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->setContentsMargins(0, 4, 0, 0);
    exportButton_ = new QPushButton(exportTitle, this);
    exportButton_->setAccessibleName(exportTitle);
    auto* inButton = new QHBoxLayout(exportButton_);
    inButton->setContentsMargins(0, 0, 0, 0);
    exportProgress_ = new Spinner(exportButton_);
    exportProgress_->hide();
    inButton->addWidget(exportProgress_, 0, Qt::AlignCenter);
    connect(exportButton_, &QPushButton::clicked, this, [this] { exportLogs(); });
    buttons->addWidget(exportButton_);

    feedbackButton_ = new QPushButton(tr("Send Feedback…"), this);
    connect(feedbackButton_, &QPushButton::clicked, this, [] { sendFeedback(appShortVersionString()); });
    buttons->addWidget(feedbackButton_);
    buttons->addStretch();
    column->addLayout(buttons);

    // Broken inside a word too: a path or an error without spaces stays within the page.
    errorLabel_ = new LinesLabel(0, this);
    errorLabel_->setFont(textFont(errorLabel_->font(), TextSize::caption));
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setTextColor(errorLabel_, statusRed());
    errorLabel_->hide();
    column->addWidget(errorLabel_);
}

void DiagnosticsSection::setExporting(bool exporting) {
    isExporting_ = exporting;
    // A disabled button hands the focus on, down the chain and round to the sidebar, where a Space
    // would act on whatever it lands on: the section holds it meanwhile and gives it back.
    QWidget* focus = window()->focusWidget();
    if (exporting && (focus == exportButton_ || focus == feedbackButton_)) {
        focusAfterExport_ = static_cast<QPushButton*>(focus);
        setFocus(Qt::OtherFocusReason);
    }
    // The button keeps its width while the indicator stands in for its title.
    exportButton_->setMinimumWidth(exporting ? exportButton_->width() : 0);
    exportButton_->setText(exporting ? QString() : exportTitle);
    exportProgress_->setVisible(exporting);
    exportButton_->setEnabled(!exporting);
    feedbackButton_->setEnabled(!exporting);
    if (!exporting && focusAfterExport_) {
        if (window()->focusWidget() == this) focusAfterExport_->setFocus(Qt::OtherFocusReason);
        focusAfterExport_ = nullptr;
    }
}

void DiagnosticsSection::setExportError(std::optional<std::string> error) {
    exportError_ = std::move(error);
    errorLabel_->setText(exportError_ ? shownErrorText(*exportError_) : QString());
    errorLabel_->setVisible(exportError_.has_value());
}

QFuture<void> DiagnosticsSection::exportLogs() {
    setExporting(true);
    setExportError(std::nullopt);
    const Date now = now_();
    const auto downloads = desktopServices().downloadsFolder();
    if (!downloads) {
        setExportError("Could not locate the Downloads folder.");
        setExporting(false);
        return succeededFuture();
    }
    auto exported = runBlocking([downloads, now] { return exportDiagnosticsToDownloads(downloads, now); });
    // The file is shown even when the section has gone meanwhile.
    Promise<void> done;
    whenDone(qApp, exported, [section = QPointer(this), done](Outcome<std::filesystem::path> outcome) {
        if (!outcome.failed()) desktopServices().revealFile(outcome.value());
        if (section) {
            if (outcome.failed()) section->setExportError("Export failed: " + describe(outcome.error()));
            section->setExporting(false);
        }
        done.succeed();
    });
    return done.future();
}

}  // namespace qh
