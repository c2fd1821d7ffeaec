#pragma once

#include <QAbstractListModel>
#include <QFuture>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>

#include "App/Triage/RowText.h"
#include "Core/Message.h"

class QAction;
class QListView;
class QStackedWidget;

namespace qh {

class AppEnvironment;
class InboxViewModel;
class MessageDetailView;
class Spinner;
namespace triage {
class AccountColors;
class PageBody;
}

// The merged inbox as a list model that reads the view model's messages in place, so a reload
// of thousands of rows costs one reset and no copy.
class InboxListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        SenderRole = Qt::DisplayRole,
        AccountColorRole = Qt::DecorationRole,
        SubjectRole = Qt::UserRole + 1
    };

    InboxListModel(InboxViewModel* viewModel, AppEnvironment* env, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The row of that account's message with that id, or -1.
    int rowOf(const AccountMessageID& key) const;

  private:
    InboxViewModel* viewModel_;
    triage::AccountColors* colors_;
};

// A row: the account's colour bar, then the sender over the subject, one line each.
class InboxRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  private:
    mutable triage::RowTextLayouts layouts_;
};

// The inbox page: the merged inbox of every account beside the selected message in full.
class InboxView : public QWidget {
    Q_OBJECT
  public:
    // The window's refresh of every account; the page's list is reloaded after it.
    using RefreshAction = std::function<QFuture<void>()>;

    InboxView(InboxViewModel* viewModel, AppEnvironment* env, RefreshAction onRefresh,
              QWidget* parent = nullptr);

    bool isRefreshing() const { return isRefreshing_; }
    // Refresh, then reload the list (or wait for the reload a sync of the refresh began), whatever
    // either reports.
    void refresh();

    // For tests and the window: the parts a person looks at.
    QListView* list() const { return list_; }
    QAction* refreshAction() const { return refreshAction_; }
    MessageDetailView* detailView() const { return detail_; }
    bool showsLoading() const;
    bool showsPlaceholder() const;
    QString errorText() const;

  Q_SIGNALS:
    void markSpamRequested(const qh::Message& message);
    void moveToFolderRequested(const qh::Message& message);
    void hideRequested(const qh::Message& message);
    void refreshingChanged();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void showListPane();
    void showSelection();
    void showDetail();
    void setRefreshing(bool value);

    InboxViewModel* viewModel_;
    AppEnvironment* env_;
    RefreshAction onRefresh_;
    bool isRefreshing_ = false;
    bool selecting_ = false;  // the list selection is being set from the view model

    InboxListModel* model_;
    QAction* refreshAction_;
    Spinner* refreshSpinner_;
    QAction* refreshSpinnerAction_;
    triage::PageBody* body_;
    QListView* list_;
    QStackedWidget* detailStack_;
    QWidget* placeholder_;
    MessageDetailView* detail_ = nullptr;
};

}  // namespace qh
