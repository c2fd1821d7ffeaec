#pragma once

#include <QFuture>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "Core/Date.h"

class QCheckBox;
class QLabel;

namespace qh {
class LinesLabel;
}
class QPushButton;

namespace qh {

// The last section of the settings page: the verbose-logging switch, the export of the last hour
// of the application's log into the Downloads folder, and the feedback composer.
class DiagnosticsSection : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticsSection(QWidget* parent = nullptr);

    bool isExporting() const { return isExporting_; }
    const std::optional<std::string>& exportError() const { return exportError_; }

    // The export button's task; it runs to its end even when the section goes away first.
    QFuture<void> exportLogs();
    void setClock(std::function<Date()> now) { now_ = std::move(now); }

    QCheckBox* verboseToggle() const { return verbose_; }
    QLabel* caption() const { return caption_; }
    QPushButton* exportButton() const { return exportButton_; }
    QPushButton* feedbackButton() const { return feedbackButton_; }
    LinesLabel* errorLabel() const { return errorLabel_; }

private:
    void setExporting(bool exporting);
    void setExportError(std::optional<std::string> error);

    bool isExporting_ = false;
    std::optional<std::string> exportError_;
    std::function<Date()> now_ = Date::now;

    QCheckBox* verbose_;
    QLabel* caption_;
    QPushButton* exportButton_;
    QWidget* exportProgress_;
    QPushButton* feedbackButton_;
    LinesLabel* errorLabel_;
    // The button that had the focus when the export started.
    QPushButton* focusAfterExport_ = nullptr;
};

}  // namespace qh
