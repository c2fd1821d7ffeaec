#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "App/Main/WindowState.h"

class QFrame;
class QLabel;
class QProgressBar;
class QTimer;

namespace qh {

class ElidedLabel;
class Spinner;

// The bottom of the sidebar: a thin line (a running progress bar while syncing, else a divider)
// and a row with the folded sync status. The row is hidden while there is no status.
class SyncStatusFooter : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<Date()>;
    explicit SyncStatusFooter(QWidget* parent = nullptr, Now now = [] { return Date::now(); });

    void setAggregate(const std::optional<AggregateSync>& aggregate);
    const std::optional<AggregateSync>& aggregate() const { return aggregate_; }

    // What is shown, for tests and accessibility.
    bool showsProgressLine() const;
    bool showsRow() const;
    QString statusText() const;

private:
    void refreshText();

    Now now_;
    std::optional<AggregateSync> aggregate_;
    QProgressBar* progressLine_;
    QFrame* divider_;
    QWidget* row_;
    QLabel* icon_;
    Spinner* spinner_;
    ElidedLabel* text_;
    QTimer* ticker_;
};

}  // namespace qh
