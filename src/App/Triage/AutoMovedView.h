#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "App/Triage/TriageWidgets.h"
#include "Core/AutoMoveLogEntry.h"
#include "Core/Date.h"

class QTableView;
class QTimer;

namespace qh {

class AppEnvironment;
class AutoMovedViewModel;

// The auto-move log as a table model over the view model's entries, read in place.
class AutoMovedTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column {
        colorColumn,
        whenColumn,
        fromColumn,
        subjectColumn,
        destinationColumn,
        statusColumn,
        restoreColumn,
        columnTotal
    };

    AutoMovedTableModel(AutoMovedViewModel* viewModel, AppEnvironment* env, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    const AutoMoveLogEntry& entry(int row) const;
    // The moment the "When" texts count from; moves on while the page is shown.
    void setNow(Date now);
    // Where a reload reads the time from.
    void setClock(std::function<Date()> clock) { clock_ = std::move(clock); }
    Date clockNow() const { return clock_(); }

  private:
    AutoMovedViewModel* viewModel_;
    triage::AccountColors* colors_;
    std::function<Date()> clock_ = Date::now;
    Date now_;
};

// The auto-moved page: every message a rule moved or hid, newest first, with a restore.
class AutoMovedView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int64_t loadLimit = 1000;  // entries per account

    AutoMovedView(AutoMovedViewModel* viewModel, AppEnvironment* env, QWidget* parent = nullptr);

    // The row's Restore button: asks first.
    void requestRestore(int row);
    const std::optional<AutoMoveLogEntry>& pendingRestore() const { return pendingRestore_; }
    triage::ConfirmDialog* restoreAlert() const { return alert_; }

    QTableView* table() const { return table_; }
    AutoMovedTableModel* model() const { return model_; }
    void setClock(std::function<Date()> clock);
    bool showsLoading() const;
    QString errorText() const;
    QString restoreErrorText() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void showState();
    void restore(const AutoMoveLogEntry& entry, bool alsoDeleteRule);

    // The entries whose restore the server holds, while the banner shows that refusal: it goes
    // once none of them is left unrestored.
    void forgetFinishedHeldRestores();

    AutoMovedViewModel* viewModel_;
    std::set<UUID> heldRestores_;
    bool bannerShowsHeld_ = false;
    QTimer* ticker_;
    std::optional<AutoMoveLogEntry> pendingRestore_;
    AutoMovedTableModel* model_;
    triage::PageBody* body_;
    QTableView* table_;
    QPointer<triage::ConfirmDialog> alert_;
};

}  // namespace qh
