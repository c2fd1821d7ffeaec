/*
 * Declares the rules page's table model and the widget that owns it. RulesTableModel holds the
 * filtered copy of the view model's rows, replaced whole by setRows and read through row and data.
 * RulesListView owns one model, table, search field and page body, and keeps at most one delete
 * dialog and one editor at a time in QPointers that become null when those dialogs are destroyed.
 * The public accessors expose pending rows, dialogs and widgets to callers outside the view.
 */
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "App/Triage/EditRuleSheet.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/State/RulesListViewModel.h"

class QLineEdit;
class QTableView;

namespace qh {

class AppEnvironment;

// The rows the rules page shows, after its filter.
class RulesTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // The order fixes the visible column order and matches the widths set in the constructor;
    // columnTotal counts the six columns and is no column itself.
    enum Column {
        colorColumn,
        combinatorColumn,
        clausesColumn,
        destinationColumn,
        hitsColumn,
        actionsColumn,
        columnTotal
    };

    explicit RulesTableModel(AppEnvironment* env, QObject* parent = nullptr);
    void setRows(std::vector<RulesListViewModel::Row> rows);
    // No bounds check: callers must pass an index from 0 to rowCount() - 1.
    const RulesListViewModel::Row& row(int index) const { return rows_[static_cast<size_t>(index)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    // Owned by the model through Qt parenting.
    triage::AccountColors* colors_;
    std::vector<RulesListViewModel::Row> rows_;
};

// The rules page: every learnt rule of every account, filtered by the search field, each with
// its hit count, an editor and a delete after confirmation.
class RulesListView : public QWidget {
    Q_OBJECT
  public:
    RulesListView(RulesListViewModel* viewModel, AppEnvironment* env, QWidget* parent = nullptr);

    void setSearchQuery(const QString& query);
    void requestEdit(int row);
    void requestDelete(int row);
    // Set while the matching dialog is open and cleared when that dialog finishes.
    const std::optional<RulesListViewModel::Row>& pendingDelete() const { return pendingDelete_; }
    const std::optional<RulesListViewModel::Row>& pendingEdit() const { return pendingEdit_; }
    triage::ConfirmDialog* deleteAlert() const { return deleteAlert_; }
    EditRuleSheet* editor() const { return editor_; }

    QLineEdit* searchField() const { return search_; }
    QTableView* table() const { return table_; }
    RulesTableModel* model() const { return model_; }
    bool showsLoading() const;
    QString errorText() const;
    QString deleteErrorText() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void showState();
    void showRows();
    void deleteRule(const UUID& ruleID);

    RulesListViewModel* viewModel_;
    AppEnvironment* env_;
    std::optional<RulesListViewModel::Row> pendingDelete_;
    std::optional<RulesListViewModel::Row> pendingEdit_;
    // Saved in the editor: its row becomes current once the rows show it.
    std::optional<UUID> savedRuleID_;
    RulesTableModel* model_;
    QLineEdit* search_;
    triage::PageBody* body_;
    QTableView* table_;
    // A QPointer becomes null once its dialog is deleted, so the checks in requestEdit and
    // requestDelete never reach a destroyed dialog.
    QPointer<triage::ConfirmDialog> deleteAlert_;
    QPointer<EditRuleSheet> editor_;
};

}  // namespace qh
