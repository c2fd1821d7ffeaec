/*
 * Shows the auto-move log as a table and lets the user restore an entry after a confirmation.
 * AutoMovedTableModel reads the view model's entries in place and resets whenever they change. Its
 * now_ moment, refreshed each second by the view's ticker while shown, is what the When column
 * counts from. A row's Restore button goes through requestRestore, which opens a ConfirmDialog, to
 * restore, which asks the view model to restore and reloads once that finishes. A restore refused
 * with UnsettledMovesError is remembered in heldRestores_, and its banner is cleared once a reload
 * shows none of those entries left unrestored.
 */
#include "App/Triage/AutoMovedView.h"

#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "App/Widgets/RelativeDate.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/RowText.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/State/Async.h"
#include "Features/State/AutoMovedViewModel.h"

namespace qh {

AutoMovedTableModel::AutoMovedTableModel(AutoMovedViewModel* viewModel, AppEnvironment* env, QObject* parent)
    : QAbstractTableModel(parent),
      viewModel_(viewModel),
      colors_(new triage::AccountColors(env, this)),
      now_(clock_()) {
    // The model holds no copy of the entries, so any change must reset it; now_ is refreshed
    // inside the reset so new rows count from the same moment as the rest.
    connect(viewModel_, &AutoMovedViewModel::entriesChanged, this, [this] {
        beginResetModel();
        now_ = clock_();
        endResetModel();
    });
}

int AutoMovedTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: a valid parent has no child rows.
    return parent.isValid() ? 0 : static_cast<int>(viewModel_->entries().size());
}

int AutoMovedTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnTotal;
}

const AutoMoveLogEntry& AutoMovedTableModel::entry(int row) const {
    // The row must lie in [0, rowCount()); data and requestRestore check this before calling.
    return viewModel_->entries()[static_cast<size_t>(row)];
}

void AutoMovedTableModel::setNow(Date now) {
    now_ = now;
    // Only the When column depends on now_, so only it is refreshed; with no rows there is no
    // range to report.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, whenColumn), index(rowCount() - 1, whenColumn), {Qt::DisplayRole});
}

QVariant AutoMovedTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case whenColumn:
            return tr("When");
        case fromColumn:
            return tr("From");
        case subjectColumn:
            return tr("Subject");
        case destinationColumn:
            return tr("Destination");
        case statusColumn:
            return tr("Status");
        default:
            return QString();
    }
}

QVariant AutoMovedTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const AutoMoveLogEntry& shown = entry(index.row());
    const int column = index.column();
    // The accessible text is the same as the shown text, so a screen reader reads what the table
    // shows.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (column) {
            case whenColumn:
                return relativeDateText(shown.movedAt, now_);
            case fromColumn:
                return triage::senderText(shown.messageSnapshot.from);
            case subjectColumn:
                return shownText(shown.messageSnapshot.subject);
            case destinationColumn:
                return triage::destinationLabel(shown.destination);
            case statusColumn:
                return triage::statusText(shown);
            default:
                return {};
        }
    }
    if (role == Qt::DecorationRole && column == colorColumn)
        return colors_->of(shown.accountID);
    if (role == Qt::FontRole && column == destinationColumn) return captionFont(QFont());
    // A restored entry's status is drawn in the placeholder brush, dimmed against the other rows.
    if (role == Qt::ForegroundRole && column == statusColumn && shown.restored)
        return QPalette().brush(QPalette::PlaceholderText);
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeading | Qt::AlignVCenter);
    return {};
}

AutoMovedView::AutoMovedView(AutoMovedViewModel* viewModel, AppEnvironment* env, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
    setWindowTitle(tr("Auto-moved"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    model_ = new AutoMovedTableModel(viewModel_, env, this);
    table_ = new QTableView(this);
    table_->setModel(model_);
    triage::setUpTable(table_, {8, 120, 0, 0, 100, 110, 90}, 30);
    table_->setAccessibleName(tr("Auto-moved"));
    table_->setItemDelegate(new triage::RowTextDelegate(table_));
    table_->setItemDelegateForColumn(AutoMovedTableModel::colorColumn,
                                     new triage::ColorBarDelegate(QSize(4, 24), table_));
    auto* restoreButtons = new triage::CellButtonsDelegate(
        table_, AutoMovedTableModel::restoreColumn, [this](const QModelIndex& index) {
            return triage::canRestore(model_->entry(index.row())) ? QStringList{tr("Restore")}
                                                                  : QStringList{};
        });
    table_->setAccessibleDescription(
        tr("Up and Down arrows choose a message; Space or Return presses its Restore button."));
    connect(restoreButtons, &triage::CellButtonsDelegate::buttonClicked, this,
            [this](int row, int) { requestRestore(row); });
    body_ = new triage::PageBody(tr("Loading auto-moved messages\u2026"), table_, this);
    layout->addWidget(body_);

    // "When" reads as time elapsed, down to seconds, so it moves on every second while shown.
    ticker_ = new QTimer(this);
    ticker_->setInterval(1000);
    connect(ticker_, &QTimer::timeout, this, [this] { model_->setNow(model_->clockNow()); });

    // Connected before forgetFinishedHeldRestores, so on each change the state is shown first and
    // the held banner may then be cleared.
    connect(viewModel_, &AutoMovedViewModel::entriesChanged, this, &AutoMovedView::showState);
    connect(viewModel_, &AutoMovedViewModel::entriesChanged, this, &AutoMovedView::forgetFinishedHeldRestores);
    connect(viewModel_, &LoadingViewModel::isLoadingChanged, this, &AutoMovedView::showState);
    connect(viewModel_, &LoadingViewModel::loadErrorChanged, this, &AutoMovedView::showState);
    // Shows the current state before any signal arrives.
    showState();
}

void AutoMovedView::setClock(std::function<Date()> clock) {
    model_->setClock(std::move(clock));
    // Applies the new clock at once rather than waiting for the next tick.
    model_->setNow(model_->clockNow());
}

bool AutoMovedView::showsLoading() const {
    return body_->showsLoading();
}
QString AutoMovedView::errorText() const {
    return body_->errorText();
}
QString AutoMovedView::restoreErrorText() const {
    return body_->actionBanner()->isHidden() ? QString() : body_->actionBanner()->text();
}

void AutoMovedView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Brings now_ up to date before the ticker starts, so times do not read as of when the page
    // was last hidden.
    model_->setNow(model_->clockNow());
    ticker_->start();
    // Spontaneous show events, which come from the window system, do not reload; only shows the
    // application causes do.
    if (!event->spontaneous()) viewModel_->load(loadLimit);  // a failure shows in the banner
}

void AutoMovedView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    ticker_->stop();
}

void AutoMovedView::showState() {
    body_->showState(viewModel_->loadError(), viewModel_->isLoading(), viewModel_->entries().empty());
}

void AutoMovedView::requestRestore(int row) {
    // The entries may have changed since the button was drawn, so range and restorability are
    // checked again.
    if (row < 0 || row >= model_->rowCount() || !triage::canRestore(model_->entry(row))) return;
    if (alert_) alert_->deleteLater();  // a newer Restore replaces an open question
    // A copy: entry() reads into the view model's entries, which may change before the dialog is
    // answered, and both button callbacks capture this copy.
    const AutoMoveLogEntry entry = model_->entry(row);
    pendingRestore_ = entry;
    alert_ = new triage::ConfirmDialog(
        tr("Restore message?"),
        tr("Restore this message and choose whether to also delete the rule that caught it (%1).")
            .arg(shownText(entry.messageSnapshot.subject)),
        this);
    alert_->addButton(tr("Restore + delete the rule"), QDialogButtonBox::ActionRole,
                      [this, entry] { restore(entry, true); });
    alert_->addButton(tr("Restore message only"), QDialogButtonBox::ActionRole,
                      [this, entry] { restore(entry, false); });
    alert_->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    // However the question ends, nothing is pending any more.
    connect(alert_, &QDialog::finished, this, [this, dialog = alert_.data()] {
        // A dialog replaced by a newer Restore must not clear the newer question's pending entry,
        // so only the current dialog resets the state.
        if (alert_ == dialog) {
            pendingRestore_.reset();
            alert_ = nullptr;
        }
        dialog->deleteLater();
    });
    alert_->open();
}

// Not bound to the page: the reload still reaches the view model when the page has gone.
void AutoMovedView::restore(const AutoMoveLogEntry& entry, bool alsoDeleteRule) {
    // A new restore starts with an empty banner and no held refusal shown.
    body_->actionBanner()->setError(std::nullopt);
    bannerShowsHeld_ = false;
    // Guarded pointers let the callback tell whether the page and the view model still exist when
    // the restore finishes.
    QPointer<AutoMovedView> self(this);
    QPointer<AutoMovedViewModel> viewModel(viewModel_);
    whenDone(viewModel_, viewModel_->restore(entry, alsoDeleteRule),
             [self, viewModel, id = entry.id](const Outcome<void>& restored) {
                 // A failed restore says why; the row keeps whatever the store reports on the reload.
                 if (self && restored.failed()) {
                     self->body_->actionBanner()->setError(describe(restored.error()));
                     // Another failure shows until the next restore.
                     self->bannerShowsHeld_ = false;
                     try {
                         // Rethrown only to test its type: an UnsettledMovesError marks the entry
                         // as held and the banner as showing that refusal, and any other failure
                         // leaves the banner as an ordinary error.
                         std::rethrow_exception(restored.error());
                     } catch (const UnsettledMovesError&) {
                         self->heldRestores_.insert(id);
                         self->bannerShowsHeld_ = true;
                     } catch (...) {
                     }
                 }
                 // The log is reloaded whether the restore succeeded or failed.
                 if (viewModel) viewModel->load(loadLimit);
             });
}

void AutoMovedView::forgetFinishedHeldRestores() {
    if (heldRestores_.empty()) return;
    std::set<UUID> left;
    for (const AutoMoveLogEntry& entry : viewModel_->entries())
        if (!entry.restored && heldRestores_.contains(entry.id)) left.insert(entry.id);
    heldRestores_ = std::move(left);
    // The poll that saw the server let them go marked them: no refusal is left to show.
    if (heldRestores_.empty() && bannerShowsHeld_) {
        bannerShowsHeld_ = false;
        body_->actionBanner()->setError(std::nullopt);
    }
}

}  // namespace qh
