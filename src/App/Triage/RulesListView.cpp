/*
 * Shows the rules page: a table model turns each rule row into per-column text, fonts, a colour
 * decoration and alignment, and the view wraps a search field and a table with per-column
 * delegates in a page body. Rows flow from the view model's rules through triage::filteredRows,
 * keyed by the search text, into RulesTableModel::setRows, which resets the model. showState and
 * showRows rerun when the view model reports new rules, loading or error changes, and a
 * non-spontaneous show starts a load. Each row's Edit and Delete buttons open an editor sheet or a
 * confirm dialog; a finished deletion and the editor's last callback both reload the view model.
 */
#include "App/Triage/RulesListView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QShowEvent>
#include <QTableView>
#include <QVBoxLayout>

#include "App/Triage/EditRuleSheet.h"
#include "App/Triage/RowText.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

// The clauses cell wraps onto its second line and is cut after it.
class WrappingDelegate : public triage::RowTextDelegate {
  public:
    using triage::RowTextDelegate::RowTextDelegate;

  protected:
    // The base delegate fills the option first, then word wrap is added; ElideRight makes text
    // past what the row height holds end with an ellipsis.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        triage::RowTextDelegate::initStyleOption(option, index);
        option->features |= QStyleOptionViewItem::WrapText;
        option->textElideMode = Qt::ElideRight;
    }
};

}  // namespace

// colors_ is parented to the model, so Qt deletes it with the model; data asks it for each row's
// colour-bar decoration.
RulesTableModel::RulesTableModel(AppEnvironment* env, QObject* parent)
    : QAbstractTableModel(parent), colors_(new triage::AccountColors(env, this)) {}

// A full reset rather than row inserts and removes: the view loses its current index, which
// showRows restores afterwards.
void RulesTableModel::setRows(std::vector<RulesListViewModel::Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

// A flat table: only the invisible root has children, so any valid parent gets zero rows, and
// likewise zero columns.
int RulesTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int RulesTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnTotal;
}

// Only horizontal display headers carry text; the colour and actions columns fall to the default
// case and get an empty title.
QVariant RulesTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case combinatorColumn:
            return tr("Combinator");
        case clausesColumn:
            return tr("Clauses");
        case destinationColumn:
            return tr("Destination");
        case hitsColumn:
            return tr("Hits");
        default:
            return QString();
    }
}

QVariant RulesTableModel::data(const QModelIndex& index, int role) const {
    // The row check guards row(), which indexes rows_ without a bounds check.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const RulesListViewModel::Row& shown = row(index.row());
    const int column = index.column();
    // Display and accessible text share one switch, so screen readers hear what is drawn; e.g.
    // Combinator::all shows "ALL" and any other value "ANY".
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (column) {
            case combinatorColumn:
                return shown.rule.combinator == Combinator::all ? QStringLiteral("ALL")
                                                                : QStringLiteral("ANY");
            case clausesColumn:
                return triage::clauseSummary(shown.rule.clauses);
            case destinationColumn:
                return triage::destinationLabel(shown.rule.destination);
            case hitsColumn:
                return QString::number(shown.hitCount);
            default:
                return {};
        }
    }
    // Only the colour column gets a decoration: the account's colour, looked up by the rule's
    // account ID.
    if (role == Qt::DecorationRole && column == colorColumn)
        return colors_->of(shown.rule.accountID);
    if (role == Qt::FontRole && column == combinatorColumn) {
        // The system fixed font keeps its family but takes the caption size derived from the
        // default font, so the combinator reads in monospace at caption size.
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(captionFont(QFont()).pointSizeF());
        return mono;
    }
    if (role == Qt::FontRole && column == destinationColumn) return captionFont(QFont());
    // Every cell is leading-aligned and vertically centred, including cells that have no text.
    if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignLeading | Qt::AlignVCenter);
    return {};
}

// Builds the widgets, then connects the signals, then calls showState and showRows once, so the
// page reflects what the view model already holds before any signal arrives.
RulesListView::RulesListView(RulesListViewModel* viewModel, AppEnvironment* env, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), env_(env) {
    setWindowTitle(tr("Rules"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* searchBar = new QHBoxLayout;
    searchBar->setContentsMargins(8, 6, 8, 6);
    searchBar->addStretch();
    search_ = new QLineEdit(this);
    keepOutlineVisible(search_);
    search_->setPlaceholderText(tr("Filter rules"));
    search_->setAccessibleName(tr("Filter rules"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(260);
    searchBar->addWidget(search_);
    layout->addLayout(searchBar);
    // Every keystroke refilters the rows through showRows.
    connect(search_, &QLineEdit::textChanged, this, &RulesListView::showRows);

    model_ = new RulesTableModel(env_, this);
    table_ = new QTableView(this);
    table_->setModel(model_);
    // Rows are two text lines plus 10 pixels, giving the wrapping clauses cell room for its second
    // line; e.g. a line spacing of 16 gives 42.
    const int twoLines = fontMetrics().lineSpacing() * 2 + 10;
    // Six widths, one per column in the order of RulesTableModel::Column.
    triage::setUpTable(table_, {8, 80, 0, 100, 60, 140}, twoLines);
    table_->setAccessibleName(tr("Rules"));
    // This delegate covers every column; the colour, clauses and actions columns get their own
    // delegates below.
    table_->setItemDelegate(new triage::RowTextDelegate(table_));
    table_->setItemDelegateForColumn(RulesTableModel::colorColumn,
                                     new triage::ColorBarDelegate(QSize(4, 24), table_));
    table_->setItemDelegateForColumn(RulesTableModel::clausesColumn, new WrappingDelegate(table_));
    // Every row gets the same two buttons; buttonClicked reports their position, so 0 means Edit
    // and any other value Delete.
    auto* actions =
        new triage::CellButtonsDelegate(table_, RulesTableModel::actionsColumn, [this](const QModelIndex&) {
            return QStringList{tr("Edit"), tr("Delete")};
        });
    actions->setDestructive(tr("Delete"));
    table_->setAccessibleDescription(
        tr("Up and Down arrows choose a rule; Left and Right choose its Edit or Delete button; Space or "
           "Return presses it."));
    connect(actions, &triage::CellButtonsDelegate::buttonClicked, this, [this](int row, int button) {
        if (button == 0)
            requestEdit(row);
        else
            requestDelete(row);
    });
    // The page body owns the loading text and the action banner that deleteRule writes errors
    // into.
    body_ = new triage::PageBody(tr("Loading rules\u2026"), table_, this);
    layout->addWidget(body_);

    // A new rule list changes both the page state and the rows; loading and error changes only
    // call showState, so the table keeps its rows during a reload.
    connect(viewModel_, &RulesListViewModel::rulesChanged, this, [this] {
        showState();
        showRows();
    });
    connect(viewModel_, &LoadingViewModel::isLoadingChanged, this, &RulesListView::showState);
    connect(viewModel_, &LoadingViewModel::loadErrorChanged, this, &RulesListView::showState);
    showState();
    showRows();
}

bool RulesListView::showsLoading() const {
    return body_->showsLoading();
}
QString RulesListView::errorText() const {
    return body_->errorText();
}
QString RulesListView::deleteErrorText() const {
    // Empty whenever the banner is hidden, so a message left in a hidden banner isn't reported.
    return body_->actionBanner()->isHidden() ? QString() : body_->actionBanner()->text();
}

void RulesListView::setSearchQuery(const QString& query) {
    search_->setText(query);
}

void RulesListView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only shows the application itself causes reload; spontaneous shows from the window system,
    // such as un-minimising, leave the list as it is.
    if (!event->spontaneous()) viewModel_->load();  // a failure shows in the banner
}

void RulesListView::showState() {
    // Emptiness is judged on the whole rule list, not on the rows left by the filter.
    body_->showState(viewModel_->loadError(), viewModel_->isLoading(), viewModel_->rules().empty());
}

// Only the rules and the filter decide the rows; the load's state changes leave the table as is.
// The new rows would leave the table without a current row, and the arrow and Space keys with
// nothing to act on: the rule that was current stays so, after a save the saved one becomes it, and
// once the current rule is gone (deleted) the row in its place does.
void RulesListView::showRows() {
    // A rule saved in the editor takes precedence over the current row.
    std::optional<UUID> current = savedRuleID_;
    const int currentRow = table_->currentIndex().row();
    // The current rule is read before setRows resets the model and drops the current index.
    if (!current && currentRow >= 0) current = model_->row(currentRow).rule.id;
    model_->setRows(triage::filteredRows(viewModel_->rules(), search_->text().toStdString()));
    if (!current) return;
    const auto makeCurrent = [this](int row) {
        const QModelIndex index = model_->index(row, RulesTableModel::actionsColumn);
        table_->setCurrentIndex(index);
        table_->scrollTo(index);
    };
    // Linear search by rule ID; on a match the saved ID is used up, otherwise savedRuleID_ stays
    // set until a later call finds its row.
    for (int row = 0; row < model_->rowCount(); ++row)
        if (model_->row(row).rule.id == *current) {
            makeCurrent(row);
            savedRuleID_.reset();
            return;
        }
    // The current rule is gone: the same row number stays current, clamped to the last row; e.g.
    // deleting row 5 of six rows leaves five, and row 4 becomes current. An empty table gets no
    // current row.
    if (currentRow >= 0 && model_->rowCount() > 0) makeCurrent(std::min(currentRow, model_->rowCount() - 1));
}

void RulesListView::requestDelete(int row) {
    if (row < 0 || row >= model_->rowCount()) return;
    // An earlier dialog still open is scheduled for deletion before the new one replaces it in
    // deleteAlert_.
    if (deleteAlert_) deleteAlert_->deleteLater();
    // The row is copied, so the dialog's text and pendingDelete_ outlive any model reset
    // meanwhile; the Delete button captures only the rule ID.
    const RulesListViewModel::Row shown = model_->row(row);
    pendingDelete_ = shown;
    deleteAlert_ = new triage::ConfirmDialog(tr("Delete rule?"),
                                             tr("Delete this rule? Already-moved messages stay in Spam (%1 "
                                                "hits so far). Future mail will no longer match this rule.")
                                                 .arg(shown.hitCount),
                                             this);
    deleteAlert_->addButton(tr("Delete"), QDialogButtonBox::DestructiveRole,
                            [this, id = shown.rule.id] { deleteRule(id); });
    deleteAlert_->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    // The handler compares against the dialog it was made for, so a late finish of a replaced
    // dialog doesn't clear the newer one's state; either way its own dialog is deleted later.
    connect(deleteAlert_, &QDialog::finished, this, [this, dialog = deleteAlert_.data()] {
        if (deleteAlert_ == dialog) {
            pendingDelete_.reset();
            deleteAlert_ = nullptr;
        }
        dialog->deleteLater();
    });
    deleteAlert_->open();
}

// Not bound to the page; the list reloads whether the deletion worked or not.
void RulesListView::deleteRule(const UUID& ruleID) {
    // A previous delete error is cleared before the new attempt.
    body_->actionBanner()->setError(std::nullopt);
    // The QPointers let the callback skip the view or the view model when either was destroyed
    // before the deletion finished.
    QPointer<RulesListView> self(this);
    QPointer<RulesListViewModel> viewModel(viewModel_);
    whenDone(viewModel_, viewModel_->deleteRule(ruleID), [self, viewModel](const Outcome<void>& deleted) {
        if (self && deleted.failed()) self->body_->actionBanner()->setError(describe(deleted.error()));
        if (viewModel) viewModel->load();
    });
}

void RulesListView::requestEdit(int row) {
    if (row < 0 || row >= model_->rowCount()) return;
    // Unlike requestDelete, a second request while a sheet is open is ignored rather than
    // replacing it.
    if (editor_) return;  // one editor at a time
    pendingEdit_ = model_->row(row);
    // The folder lister holds its own shared_ptr to the folder manager, so it does not depend on
    // this view.
    std::shared_ptr<FolderManager> folders = env_->folderManager();
    QPointer<RulesListViewModel> viewModel(viewModel_);
    editor_ = new EditRuleSheet(
        pendingEdit_->rule,
        [folders](const UUID& accountID) {
            return runBlocking([folders, accountID] { return folders->listFolders(accountID); });
        },
        [viewModel](const Rule& rule) {
            // When the view model is gone, the update yields a failed future with
            // OperationAbandoned instead of calling through a null pointer.
            return viewModel ? viewModel->update(rule) : failedFuture<Rule>(OperationAbandoned());
        },
        [viewModel, self = QPointer<RulesListView>(this), id = pendingEdit_->rule.id] {
            // The saved rule's ID waits in savedRuleID_ so that showRows, run once load brings the
            // new rules, makes that rule current.
            if (self) self->savedRuleID_ = id;
            if (viewModel) viewModel->load();
        },
        this);
    connect(editor_, &QDialog::finished, this, [this, sheet = editor_.data()] {
        if (editor_ == sheet) {
            pendingEdit_.reset();
            editor_ = nullptr;
        }
        sheet->deleteLater();
    });
    editor_->open();
}

}  // namespace qh
