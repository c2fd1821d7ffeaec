/*
 * Builds the inbox page: a list model that reads the view model's messages in place, a delegate
 * that paints each row as an account colour bar with the sender over the subject, and a page that
 * puts that list beside a message detail pane. The view model drives the page: messagesChanged
 * resets the model, then updates the list pane and the selection. Selection runs both ways, and
 * selecting_ stops a selection set from the view model from being written back to it. The detail
 * pane is made on the first selection, reused for later ones and deleted when nothing is selected.
 * A refresh runs the window's action and keeps the spinner up until one list reload has finished
 * after it.
 */
#include "App/Triage/InboxView.h"

#include <QAction>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "App/Triage/MessageDetailView.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/State/Async.h"
#include "Features/State/InboxViewModel.h"

namespace qh {
namespace {

// Row geometry in pixels, shared by sizeHint and paint so the measured and the painted rows agree.
constexpr int barWidth = 3;
constexpr int barGap = 8;
constexpr int rowPadding = 2;
constexpr int lineGap = 2;

// A tool bar's buttons take no focus of their own; these are the page's actions, so Tab reaches
// them, with a mark that shows where the focus is.
void letButtonsTakeFocus(QToolBar* toolbar) {
    for (QAction* action : toolbar->actions()) {
        if (auto* button = qobject_cast<QToolButton*>(toolbar->widgetForAction(action))) {
            button->setFocusPolicy(Qt::TabFocus);
            showKeyboardFocus(button);
        }
    }
}

}  // namespace

InboxListModel::InboxListModel(InboxViewModel* viewModel, AppEnvironment* env, QObject* parent)
    : QAbstractListModel(parent), viewModel_(viewModel), colors_(new triage::AccountColors(env, this)) {
    // A full reset rather than row inserts, because the model keeps no copy it could compare
    // against. The reset drops the view's selection, and InboxView restores it in showSelection
    // from its own messagesChanged connection, which is made after this one.
    connect(viewModel_, &InboxViewModel::messagesChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int InboxListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(viewModel_->messages().size());
}

QVariant InboxListModel::data(const QModelIndex& index, int role) const {
    // An index from before the list shrank can name a row past the end; it gets an empty QVariant
    // instead of reading out of range.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Message& message = viewModel_->messages()[static_cast<size_t>(index.row())];
    switch (role) {
        case SenderRole:
            return triage::senderText(message.from);
        case SubjectRole:
            return shownText(message.subject);
        case AccountColorRole:
            return colors_->of(message.accountID);
        case Qt::AccessibleTextRole:
            // Screen readers get both painted lines as one text, joined by a newline.
            return triage::senderText(message.from) + u'\n' + shownText(message.subject);
        default:
            return {};
    }
}

// A linear scan, so each call costs O(n) over the messages; the first row the key names wins.
int InboxListModel::rowOf(const AccountMessageID& key) const {
    const auto& messages = viewModel_->messages();
    for (size_t row = 0; row < messages.size(); ++row)
        if (key.names(messages[row])) return static_cast<int>(row);
    return -1;
}

QSize InboxRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const QFontMetrics sender(headlineFont(option.font));
    const QFontMetrics subject(textFont(option.font, TextSize::subheadline));
    // The width of 200 is only nominal, because the list view stretches rows to its own width. For
    // example, a 17 px sender line and a 15 px subject line give 2 + 17 + 2 + 15 + 2 = 38 px.
    return {200, rowPadding + sender.height() + lineGap + subject.height() + rowPadding};
}

void InboxRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    // Only the item panel (selection and hover background) is drawn through the style. Its text
    // and icon are stripped so the style draws neither, and the two lines are drawn by hand below.
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    panel.icon = QIcon();
    panel.features &= ~QStyleOptionViewItem::HasDecoration;
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    // Without a widget there is no style, and the background is skipped; the bar and text still
    // paint.
    if (style) style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const QRect row = option.rect;
    painter->fillRect(QRect(row.left(), row.top(), barWidth, row.height()),
                      index.data(InboxListModel::AccountColorRole).value<QColor>());

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const QColor primary = option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text);
    // On a selected row the subject takes the highlighted-text colour too; the placeholder grey
    // would be hard to read on the highlight.
    QColor secondary = selected ? primary : option.palette.color(group, QPalette::PlaceholderText);

    const int left = row.left() + barWidth + barGap;
    // For example, with row.left() 0 and row.right() 279, left is 11 and width is 279 - 11 - 4 =
    // 264. A very narrow row clamps to 0 rather than going negative.
    const int width = std::max(0, row.right() - left - 4);
    const QFont senderFont = headlineFont(option.font);
    const QFont subjectFont = textFont(option.font, TextSize::subheadline);
    const QFontMetrics senderMetrics(senderFont);
    const QFontMetrics subjectMetrics(subjectFont);
    // Plain text, one line each, cut to the width: laid out once per text and width, from a
    // bounded head of it, and drawn from that layout on every later paint.
    auto line = [&](int role) { return shownText(index.data(role).toString()).simplified(); };
    auto format = [&](const QFont& font, int height) {
        triage::RowTextFormat shown;
        shown.font = font;
        shown.size = QSize(width, height);
        shown.alignment = Qt::AlignLeft | Qt::AlignVCenter;
        shown.direction = option.direction;
        return shown;
    };

    // The pen changes stay inside save/restore so they do not leak into the view's later painting.
    painter->save();
    painter->setPen(primary);
    const int senderTop = row.top() + rowPadding;
    layouts_.draw(painter, QRect(left, senderTop, width, senderMetrics.height()),
                  line(InboxListModel::SenderRole), format(senderFont, senderMetrics.height()));
    painter->setPen(secondary);
    layouts_.draw(painter,
                  QRect(left, senderTop + senderMetrics.height() + lineGap, width, subjectMetrics.height()),
                  line(InboxListModel::SubjectRole), format(subjectFont, subjectMetrics.height()));
    painter->restore();
}

InboxView::InboxView(InboxViewModel* viewModel, AppEnvironment* env, RefreshAction onRefresh, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), env_(env), onRefresh_(std::move(onRefresh)) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    QToolBar* toolbar = triage::trailingToolBar(this);
    refreshAction_ =
        toolbar->addAction(symbolIcon("arrow.clockwise"), tr("Refresh"), this, &InboxView::refresh);
    // There is no pull-to-refresh here, so the refresh has the desktop's refresh keys; they work
    // from anywhere in the window (the sidebar too) while the page shows.
    refreshAction_->setShortcuts(QKeySequence::Refresh);
    refreshAction_->setShortcutContext(Qt::WindowShortcut);
    showSymbolsInTitleColour(toolbar);
    refreshSpinner_ = new Spinner(toolbar);
    refreshSpinner_->setAccessibleName(tr("Refreshing"));
    refreshSpinnerAction_ = toolbar->addWidget(refreshSpinner_);
    // The spinner stays hidden until setRefreshing(true) swaps it in for the refresh button.
    refreshSpinnerAction_->setVisible(false);
    letButtonsTakeFocus(toolbar);
    outer->addWidget(toolbar);
    // The spinner is shorter than the button it stands in for: the row keeps the button's height.
    toolbar->setMinimumHeight(toolbar->sizeHint().height());

    auto* split = new QSplitter(Qt::Horizontal, this);
    // Neither pane can be dragged to nothing; the minimum widths set below hold.
    split->setChildrenCollapsible(false);

    auto* listPane = new QWidget(split);
    listPane->setMinimumWidth(220);
    listPane->setMaximumWidth(380);
    auto* listLayout = new QVBoxLayout(listPane);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    model_ = new InboxListModel(viewModel_, env_, this);
    list_ = new QListView(listPane);
    list_->setModel(model_);
    list_->setItemDelegate(new InboxRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row has the same height, so the view measures one row instead of each of thousands.
    list_->setUniformItemSizes(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContextMenuPolicy(Qt::NoContextMenu);
    list_->setAccessibleName(tr("Inbox"));
    // showListPane decides, from the load error, the loading flag and emptiness, what this body
    // shows in place of the list.
    body_ = new triage::PageBody(tr("Loading inbox\u2026"), list_, listPane);
    listLayout->addWidget(body_);

    detailStack_ = new QStackedWidget(split);
    detailStack_->setMinimumWidth(320);
    placeholder_ = new EmptyStateView(tr("Select a message"), QStringLiteral("tray"), QString(), detailStack_);
    detailStack_->addWidget(placeholder_);

    split->addWidget(listPane);
    split->addWidget(detailStack_);
    // Stretch 0 for the list pane: when the window grows, only the detail pane widens.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({280, 600});
    outer->addWidget(split);

    // Selection, not the current row: focusing the list moves the current row without choosing it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Changes made by showSelection itself are ignored here; otherwise they would be written
        // straight back to the view model.
        if (selecting_) return;
        const QModelIndexList chosen = list_->selectionModel()->selectedRows();
        if (chosen.isEmpty())
            viewModel_->setSelectedAccountMessageID(std::nullopt);
        else
            viewModel_->setSelectedAccountMessageID(
                AccountMessageID::of(viewModel_->messages()[static_cast<size_t>(chosen.front().row())]));
    });
    connect(viewModel_, &InboxViewModel::messagesChanged, this, [this] {
        showListPane();
        showSelection();
    });
    connect(viewModel_, &InboxViewModel::selectedAccountMessageIDChanged, this, &InboxView::showSelection);
    connect(viewModel_, &LoadingViewModel::isLoadingChanged, this, &InboxView::showListPane);
    connect(viewModel_, &LoadingViewModel::loadErrorChanged, this, &InboxView::showListPane);
    // The view model may already hold messages or a selection before this page exists.
    showListPane();
    showSelection();
}

bool InboxView::showsLoading() const {
    return body_->showsLoading();
}
bool InboxView::showsPlaceholder() const {
    return detailStack_->currentWidget() == placeholder_;
}
QString InboxView::errorText() const {
    return body_->errorText();
}

void InboxView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only a show started by the application, such as switching to this page, reloads the inbox; a
    // window restored by the system does not.
    if (!event->spontaneous()) viewModel_->load();  // a failure shows in the banner
}

void InboxView::showListPane() {
    body_->showState(viewModel_->loadError(), viewModel_->isLoading(), viewModel_->messages().empty());
}

void InboxView::showSelection() {
    const auto& selected = viewModel_->selectedAccountMessageID();
    // A selected message that is no longer in the list gives -1, and the list selection is
    // cleared.
    const int row = selected ? model_->rowOf(*selected) : -1;
    selecting_ = true;
    if (row < 0) {
        list_->selectionModel()->clear();
    } else {
        const QModelIndex index = model_->index(row);
        // ClearAndSelect both moves the current row and selects it. The resulting selectionChanged
        // is dropped because selecting_ is set.
        list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        list_->scrollTo(index);
    }
    selecting_ = false;
    showDetail();
}

void InboxView::showDetail() {
    const std::optional<Message> selected = viewModel_->selectedMessage();
    if (!selected) {
        detailStack_->setCurrentWidget(placeholder_);
        if (detail_) {
            detailStack_->removeWidget(detail_);
            // deleteLater defers the deletion to the event loop, so the pane is not destroyed
            // while one of its own signals may still be running.
            detail_->deleteLater();
            detail_ = nullptr;
        }
        return;
    }
    if (detail_) {
        // The pane is reused; setMessage itself decides whether this is another message and
        // whether to fetch its body.
        detail_->setMessage(*selected);
        return;
    }
    detail_ = new MessageDetailView(env_, *selected, detailStack_);
    // The detail pane's tool bar buttons join the Tab order the same way as the page's own
    // buttons.
    for (QToolBar* toolbar : detail_->findChildren<QToolBar*>()) letButtonsTakeFocus(toolbar);
    // The actions hand on the message as the pane shows it.
    connect(detail_, &MessageDetailView::markSpamRequested, this,
            [this] { Q_EMIT markSpamRequested(detail_->message()); });
    connect(detail_, &MessageDetailView::moveToFolderRequested, this,
            [this] { Q_EMIT moveToFolderRequested(detail_->message()); });
    connect(detail_, &MessageDetailView::hideRequested, this,
            [this] { Q_EMIT hideRequested(detail_->message()); });
    detailStack_->addWidget(detail_);
    detailStack_->setCurrentWidget(detail_);
    // Made after the rest of the window: Tab reaches the message right after the list.
    placeInTabOrderAfter(list_, detail_);
}

void InboxView::setRefreshing(bool value) {
    isRefreshing_ = value;
    // The action is disabled as well as hidden, so its refresh shortcut cannot start a second
    // refresh while one runs.
    refreshAction_->setEnabled(!value);
    refreshAction_->setVisible(!value);
    refreshSpinnerAction_->setVisible(value);
    Q_EMIT refreshingChanged();
}

// Runs to its end even when the page goes away: the reload still reaches the view model. The
// refresh ends after the events of its syncs were handled; a sync that brought or moved mail has
// reloaded the list by then, and that reload stands for the page's own.
void InboxView::refresh() {
    setRefreshing(true);
    // The refresh can end after the page or the view model is gone. The QPointers become null
    // then, and each use checks them.
    QPointer<InboxView> self(this);
    QPointer<InboxViewModel> viewModel(viewModel_);
    // If the count has not moved once the refresh ends, no sync began a reload. For example, 5
    // before and 5 after makes this page run its own load; 6 after means a sync already began one.
    const int64_t loadsBefore = viewModel_->loadsBegun();
    whenDone(viewModel_, onRefresh_(), [self, viewModel, loadsBefore](const Outcome<void>&) {
        auto done = [self] {
            if (self) self->setRefreshing(false);
        };
        // With no view model there is nothing to reload or wait for; the spinner ends if the page
        // still exists.
        if (!viewModel) return done();
        if (viewModel->loadsBegun() == loadsBefore) {
            whenDone(viewModel.data(), viewModel->load(), [done](const Outcome<void>&) { done(); });
            return;
        }
        // A reload began during the refresh and has already finished.
        if (!viewModel->isLoading()) return done();
        // The connection is held in a shared_ptr so the lambda can disconnect itself and fire only
        // once.
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = QObject::connect(viewModel.data(), &LoadingViewModel::isLoadingChanged, viewModel.data(),
                                    [viewModel, waiting, done] {
                                        // Ignores the change to loading and ends only when loading
                                        // stops, whether the load succeeded or failed.
                                        if (viewModel->isLoading()) return;
                                        QObject::disconnect(*waiting);
                                        done();
                                    });
    });
}

}  // namespace qh
