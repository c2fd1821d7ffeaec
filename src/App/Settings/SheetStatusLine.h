#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;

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

}  // namespace qh
