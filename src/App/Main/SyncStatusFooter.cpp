/*
 * Builds the sidebar footer from the folded sync status: a thin top line and, below it, a row with
 * an icon or a spinner beside an elided text. setAggregate is the only way in. It stores the
 * status, chooses which line shows, the icon and the text colour, and runs a one-second timer only
 * while idle. It then fills the text through refreshText, which the timer also calls so that "Last
 * synced … ago" is measured again against now_. With no status the row hides and the timer stops.
 */
#include "App/Main/SyncStatusFooter.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "App/Widgets/ElidedLabel.h"
#include "App/Widgets/RelativeDate.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {

SyncStatusFooter::SyncStatusFooter(QWidget* parent, Now now) : QWidget(parent), now_(std::move(now)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    progressLine_ = new QProgressBar(this);
    // A range of 0 to 0 makes the bar show a busy animation rather than a percentage.
    progressLine_->setRange(0, 0);
    progressLine_->setTextVisible(false);
    progressLine_->setFixedHeight(2);
    progressLine_->setAccessibleName(tr("Syncing"));
    divider_ = new QFrame(this);
    divider_->setFrameShape(QFrame::HLine);
    divider_->setFrameShadow(QFrame::Sunken);
    column->addWidget(progressLine_);
    column->addWidget(divider_);

    row_ = new QWidget(this);
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(6);
    icon_ = new QLabel(row_);
    spinner_ = new Spinner(row_);
    text_ = new ElidedLabel(row_);
    text_->setFont(captionFont(font()));
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    row->addWidget(spinner_, 0, Qt::AlignVCenter);
    row->addWidget(text_, 1, Qt::AlignVCenter);
    column->addWidget(row_);

    // The relative time keeps itself current.
    ticker_ = new QTimer(this);
    // One tick per second re-reads the clock for the idle text.
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, &SyncStatusFooter::refreshText);

    // Starts in the no-status state: divider shown, row hidden, timer stopped.
    setAggregate(std::nullopt);
}

void SyncStatusFooter::setAggregate(const std::optional<AggregateSync>& aggregate) {
    aggregate_ = aggregate;
    const bool syncing = aggregate && aggregate->kind == AggregateSync::Kind::syncing;
    // The progress line and the divider take opposite visibility, so exactly one of them shows at
    // any time.
    progressLine_->setVisible(syncing);
    divider_->setVisible(!syncing);
    row_->setVisible(aggregate.has_value());
    if (!aggregate) {
        ticker_->stop();
        return;
    }

    const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
    // Captures iconSize by reference; the lambda is only used within this call.
    auto showSymbol = [&](const char* symbol) {
        icon_->setPixmap(symbolIcon(symbol).pixmap(iconSize, iconSize));
        icon_->show();
        spinner_->hide();
    };
    switch (aggregate->kind) {
        case AggregateSync::Kind::idle:
            showSymbol("checkmark.circle");
            setSecondaryStyle(text_);
            break;
        case AggregateSync::Kind::syncing:
            icon_->hide();
            spinner_->show();
            setSecondaryStyle(text_);
            break;
        case AggregateSync::Kind::error:
            showSymbol("exclamationmark.circle");
            setTextColor(text_, statusRed());
            break;
        case AggregateSync::Kind::needsReauth:
            showSymbol("exclamationmark.triangle.fill");
            setTextColor(text_, statusOrange());
            break;
    }
    // Only the idle text depends on the clock, so every other kind stops the timer.
    if (aggregate->kind == AggregateSync::Kind::idle)
        ticker_->start();
    else
        ticker_->stop();
    // Runs after aggregate_ is stored, which is what refreshText reads.
    refreshText();
}

void SyncStatusFooter::refreshText() {
    // The timer is stopped while there is no status, but this guard also covers a direct call.
    if (!aggregate_) return;
    switch (aggregate_->kind) {
        case AggregateSync::Kind::idle:
            text_->setFullText(tr("Last synced %1 ago").arg(relativeDateText(aggregate_->lastSyncedAt, now_())));
            break;
        case AggregateSync::Kind::syncing: text_->setFullText(tr("Syncing…")); break;
        case AggregateSync::Kind::error: text_->setFullText(QString::fromStdString(aggregate_->errorMessage)); break;
        case AggregateSync::Kind::needsReauth: text_->setFullText(tr("Reconnect needed")); break;
    }
}

// isHidden reports the widget's own flag, so these answers hold even while the footer or its
// window is not shown, as in tests.
bool SyncStatusFooter::showsProgressLine() const { return !progressLine_->isHidden(); }
bool SyncStatusFooter::showsRow() const { return !row_->isHidden(); }
QString SyncStatusFooter::statusText() const { return text_->fullText(); }

}  // namespace qh
