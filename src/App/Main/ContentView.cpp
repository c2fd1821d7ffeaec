#include "App/Main/ContentView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "App/Main/ReauthBanner.h"
#include "App/Main/SyncStatusFooter.h"
#include "App/Settings/SettingsView.h"
#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/RulesListView.h"
#include "App/Widgets/AccountPalette.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/Alert.h"
#include "App/Widgets/ElidedLabel.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"

namespace qh {

namespace {

constexpr int badgeRole = Qt::UserRole + 1;
constexpr int autoMovedLoadLimit = 1000;

struct SidebarRow {
    SidebarItem item;
    const char* title;
    const char* symbol;
};

constexpr SidebarRow sidebarRows[] = {
    {SidebarItem::inbox, QT_TRANSLATE_NOOP("ContentView", "Inbox"), "tray"},
    {SidebarItem::autoMoved, QT_TRANSLATE_NOOP("ContentView", "Auto-moved"), "arrow.uturn.backward.circle"},
    {SidebarItem::rules, QT_TRANSLATE_NOOP("ContentView", "Rules"), "list.bullet.rectangle"},
    {SidebarItem::settings, QT_TRANSLATE_NOOP("ContentView", "Settings"), "gearshape"},
};

// The colours of a row's badge: a faint capsule, on a selected row a shade of the selection deep
// enough for its text; the count in the secondary text colour, or a shade of it, that reads on the
// capsule as drawn: small digits, smoothed, never show their colour in full.
struct BadgeColours {
    QColor fill;
    QColor text;
};

// Chosen colours by count, font, size and palette colours: each is found by drawing the count a few
// times. Badges are few.
constexpr qsizetype badgeColourCacheSize = 64;

// The strongest contrast `count` shows as the row draws it on its capsule.
double drawnCountContrast(const QString& count, const QFont& font, const QSize& capsule, const QColor& fill,
                          const QColor& text) {
    return drawnContrast(capsule, fill, fill, {QRect(QPoint(0, 0), capsule)}, [&](QPainter& painter) {
               painter.setRenderHint(QPainter::Antialiasing);
               painter.setFont(font);
               painter.setPen(text);
               painter.drawText(QRect(QPoint(0, 0), capsule), Qt::AlignCenter, count);
           })
        .strongest;
}

BadgeColours badgeColours(const QStyleOptionViewItem& option, const QString& count, const QFont& font,
                          const QSize& capsule) {
    const QPalette& palette = option.palette;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    const bool selected = option.state & QStyle::State_Selected;
    QColor tint = palette.color(group, QPalette::WindowText);
    tint.setAlphaF(0.1f);
    const QColor fill = laidOver(tint, palette.color(group, selected ? QPalette::Highlight : QPalette::Base));
    const QColor text =
        palette.color(group, selected ? QPalette::HighlightedText : QPalette::PlaceholderText);

    static BoundedColourCache<BadgeColours> chosen(badgeColourCacheSize);
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                            .arg(count, font.key(), fill.name(), text.name())
                            .arg(capsule.width())
                            .arg(capsule.height())
                            .arg(selected ? 1 : 0);
    return chosen.value(key, [&] {
        BadgeColours colours{fill, text};
        // On the selection the count keeps the selection's text colour, and the capsule deepens.
        if (selected)
            colours.fill = shadeReaching(fill, text, minimumTextContrast, [&](const QColor& shade) {
                return drawnCountContrast(count, font, capsule, shade, text);
            });
        else
            colours.text = shadeReaching(text, fill, minimumTextContrast, [&](const QColor& shade) {
                return drawnCountContrast(count, font, capsule, fill, shade);
            });
        return colours;
    });
}

// A sidebar row: its label, and the count on a capsule at the trailing edge.
class SidebarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const QString badge = index.data(badgeRole).toString();
        if (badge.isEmpty()) return;
        QFont font = captionFont(option.font);
        font.setStyleHint(QFont::Monospace);
        const QFontMetrics metrics(font);
        const int width = metrics.horizontalAdvance(badge) + 12;
        const int height = metrics.height() + 2;
        QRect capsule(option.rect.right() - width - 8, option.rect.center().y() - height / 2, width, height);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const BadgeColours colours = badgeColours(option, badge, font, capsule.size());
        painter->setPen(Qt::NoPen);
        painter->setBrush(colours.fill);
        painter->drawRoundedRect(capsule, height / 2.0, height / 2.0);
        painter->setFont(font);
        painter->setPen(colours.text);
        painter->drawText(capsule, Qt::AlignCenter, badge);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), option.fontMetrics.height() + 10));
        return size;
    }
};

// The account's colour: a small rounded bar.
class ColourBar : public QWidget {
public:
    ColourBar(QColor colour, QWidget* parent) : QWidget(parent), colour_(colour) { setFixedSize(4, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 2, 2);
        painter.fillPath(path, colour_);
    }

private:
    QColor colour_;
};

EmptyStateView* makeEmptyState(const QString& title, const char* symbol, const QString& description) {
    auto* view = new EmptyStateView(title, symbol, description);
    view->addAction(QCoreApplication::translate("ContentView", "Open Settings"), "gearshape");
    return view;
}

}  // namespace

ContentView::ContentView(AppEnvironment* env, SettingsContextSource settingsContext, QWidget* parent)
    : QWidget(parent), env_(env), settingsContext_(std::move(settingsContext)) {
    setMinimumSize(900, 560);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setChildrenCollapsible(false);
    column_->addWidget(split_, 1);

    auto* sidebar = new QWidget(split_);
    sidebar->setAccessibleName(QStringLiteral("quillharbor"));
    sidebar->setMinimumWidth(sidebarMinimumWidth);
    sidebar->setMaximumWidth(sidebarMaximumWidth);
    auto* sidebarColumn = new QVBoxLayout(sidebar);
    sidebarColumn->setContentsMargins(0, 0, 0, 0);
    sidebarColumn->setSpacing(0);

    sidebarTitle_ = makeLabel(QStringLiteral("quillharbor"), TextSize::headline, sidebar);
    sidebarTitle_->setContentsMargins(12, 10, 12, 6);
    sidebarTitle_->setAccessibleName(sidebarTitle_->text());
    sidebarColumn->addWidget(sidebarTitle_);

    legend_ = new QWidget(sidebar);
    legend_->setAccessibleName(tr("Accounts"));
    auto* legendColumn = new QVBoxLayout(legend_);
    legendColumn->setContentsMargins(8, 8, 8, 8);
    legendColumn->setSpacing(4);
    auto* divider = new QFrame(sidebar);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    legendDivider_ = divider;
    sidebarColumn->addWidget(legend_);
    sidebarColumn->addWidget(legendDivider_);

    sidebarList_ = new QListWidget(sidebar);
    sidebarList_->setFrameShape(QFrame::NoFrame);
    sidebarList_->setItemDelegate(new SidebarDelegate(sidebarList_));
    sidebarList_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebarList_->setAccessibleName(tr("Pages"));
    sidebarList_->setIconSize(QSize(16, 16));
    for (const SidebarRow& row : sidebarRows) {
        auto* item = new QListWidgetItem(symbolIcon(row.symbol), tr(row.title), sidebarList_);
        item->setData(Qt::UserRole, static_cast<int>(row.item));
    }
    QPalette sidebarPalette = sidebarList_->palette();
    sidebarPalette.setColor(QPalette::Base, sidebarPalette.color(QPalette::Window));
    sidebarList_->setPalette(sidebarPalette);
    sidebarColumn->addWidget(sidebarList_, 1);

    footer_ = new SyncStatusFooter(sidebar);
    sidebarColumn->addWidget(footer_);

    detail_ = new QStackedWidget(split_);

    QPointer<ContentView> self(this);
    taggingSheet_ = new TaggingSheet(env_, this, [self] {
        if (self) self->afterTagging();
    }, this);

    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({sidebarIdealWidth, 1000});

    connect(sidebarList_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto selected = sidebarList_->selectedItems();
        std::optional<SidebarItem> item;
        if (!selected.isEmpty()) item = static_cast<SidebarItem>(selected.front()->data(Qt::UserRole).toInt());
        if (item == selection_) return;
        selection_ = item;
        showPage();
    });

    // The legend follows the accounts alone: sync states change at every poll.
    connect(env_, &AppEnvironment::accountsChanged, this, &ContentView::rebuildLegend);
    connect(env_, &AppEnvironment::accountsChanged, this, &ContentView::environmentChanged);
    connect(env_, &AppEnvironment::syncStatesChanged, this, &ContentView::environmentChanged);
    connect(env_, &AppEnvironment::accountListFailureChanged, this, &ContentView::environmentChanged);
    // The lists reload for each sync that brought mail or wrote to the log, the inbox of that
    // account alone: a poll of several accounts lists each inbox once. Not for a sync the backend
    // had reported before the lists were made: their first loads read what it did.
    connect(env_, &AppEnvironment::listsChanged, this, [this](const UUID& accountID) {
        if (!env_->foldingEventSentBy(listsMadeAfterEvent_)) reloadViewModels(accountID);
    });
    rebuildLegend();
    // The view models first, so that a window with accounts opens on its page, not an empty state.
    environmentChanged();
    setSelection(selection_);
}

ContentView::~ContentView() = default;

void ContentView::setSelection(std::optional<SidebarItem> item) {
    selection_ = item;
    const QSignalBlocker blocker(sidebarList_);
    sidebarList_->clearSelection();
    // The current row is the selected one, where the focus shows and the arrows start from.
    if (item) sidebarList_->setCurrentRow(static_cast<int>(*item), QItemSelectionModel::ClearAndSelect);
    showPage();
}

void ContentView::showPage() {
    const SidebarItem shown = selection_.value_or(SidebarItem::settings);
    if (shown != SidebarItem::settings) {
        const int index = static_cast<int>(shown);
        if (!listPages_[index]) makeListPage(shown);
        detail_->setCurrentWidget(listPages_[index] ? listPages_[index] : emptyPage(shown));
        showWindowTitle();
        orderTabs();
        return;
    }
    // A fresh page each time Settings comes on screen, so no half-edited state outlives a visit.
    if (settingsPage_ && detail_->currentWidget() == settingsPage_) return;
    if (settingsPage_) {
        detail_->removeWidget(settingsPage_);
        settingsPage_->deleteLater();
    }
    settingsPage_ = new SettingsView(env_, settingsContext_ ? settingsContext_() : SettingsContext{});
    detail_->addWidget(settingsPage_);
    detail_->setCurrentWidget(settingsPage_);
    showWindowTitle();
    orderTabs();
}

// Tab goes as the window reads, top to bottom and then left to right: the banner, the sidebar's
// rows, the page. The pages and the banner are made when first needed, after the rest.
void ContentView::orderTabs() {
    QWidget* last = placeInTabOrderAfter(sidebarList_, detail_);
    if (banner_) placeInTabOrderAfter(last, banner_);
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    showWindowTitle();
}

// A page with a title of its own (Auto-moved, Rules, Settings) names the window; the others, the
// empty states among them, leave the application's name alone.
QString ContentView::windowTitleForPage() const {
    const QString application = tr("Quillharbor");
    const QWidget* page = detail_->currentWidget();
    const QString title = page ? page->windowTitle() : QString();
    return title.isEmpty() ? application : tr("%1 — %2").arg(title, application);
}

void ContentView::showWindowTitle() {
    const QString title = windowTitleForPage();
    setWindowTitle(title);
    if (window() != this) window()->setWindowTitle(title);
}

// Made when first shown: with accounts, start-up never shows one.
QWidget* ContentView::emptyPage(SidebarItem item) {
    QWidget*& page = emptyPages_[static_cast<int>(item)];
    if (page) return page;
    EmptyStateView* view = nullptr;
    switch (item) {
        case SidebarItem::inbox:
            view = makeEmptyState(tr("Welcome to Quillharbor"), "envelope.open",
                                  tr("Add an email account to start triaging mail. Your inbox will show up here."));
            break;
        case SidebarItem::autoMoved:
            view = makeEmptyState(
                tr("Auto-moved messages will appear here"), "tray.and.arrow.down",
                tr("When a rule matches an incoming email, the move shows up here so you can review or undo it. "
                   "Add an account first."));
            break;
        case SidebarItem::rules:
            view = makeEmptyState(
                tr("No rules yet"), "list.bullet.rectangle",
                tr("Add an email account, open a message in the Inbox, and tag it as Spam or to a folder. "
                   "The matching rule appears here."));
            break;
        case SidebarItem::settings: return nullptr;
    }
    connect(view, &EmptyStateView::actionTriggered, this, [this] { setSelection(SidebarItem::settings); });
    detail_->addWidget(view);
    page = view;
    return page;
}

// A list page is made when it first comes on screen after its view model: start-up pays for the
// inbox alone.
void ContentView::makeListPage(SidebarItem item) {
    QWidget* page = nullptr;
    switch (item) {
        case SidebarItem::inbox: {
            if (!inboxVM_) return;
            QPointer<ContentView> self(this);
            auto* inbox = new InboxView(inboxVM_.get(), env_, [self] {
                return self ? self->refreshAll() : failedFuture(OperationAbandoned());
            });
            using Mode = TaggingPopoverViewModel::Mode;
            connect(inbox, &InboxView::markSpamRequested, this,
                    [this](const Message& m) { openTagging(m, Mode::spamLocked); });
            connect(inbox, &InboxView::moveToFolderRequested, this,
                    [this](const Message& m) { openTagging(m, Mode::folderUnlocked); });
            connect(inbox, &InboxView::hideRequested, this,
                    [this](const Message& m) { openTagging(m, Mode::hideLocked); });
            page = inbox;
            break;
        }
        case SidebarItem::autoMoved:
            if (!autoMovedVM_) return;
            page = new AutoMovedView(autoMovedVM_.get(), env_);
            break;
        case SidebarItem::rules:
            if (!rulesVM_) return;
            page = new RulesListView(rulesVM_.get(), env_);
            break;
        case SidebarItem::settings: return;
    }
    listPages_[static_cast<int>(item)] = page;
    detail_->addWidget(page);
}

QWidget* ContentView::currentPage() const { return detail_->currentWidget(); }

void ContentView::environmentChanged() {
    const std::vector<Account>& accounts = env_->accounts();
    // Each event costs the listed accounts' worth of work, whatever ids the events name.
    const SyncStateViews states = listedSyncStateViews(accounts, env_->syncStates());

    const std::string key = accountIDsKey(accounts);
    if (key != accountIDsKey_) {
        accountIDsKey_ = key;
        rebuildViewModels();
    }
    const auto& listFailure = env_->accountListFailure();
    footer_->setAggregate(aggregateSync(
        accounts, states,
        listFailure ? std::optional(shownErrorText(*listFailure).toStdString()) : std::nullopt));

    const std::optional<Account> reauth = reauthAccount(accounts, states, dismissedReauthForAccountID_);
    const std::optional<UUID> reauthID = reauth ? std::optional<UUID>(reauth->id) : std::nullopt;
    if (reauthID != bannerAccountID_ || (banner_ && reauth && banner_->account() != *reauth)) {
        if (banner_) {
            // Its own dismiss button may be what asked for this: deleted now, the click would
            // finish on a freed button.
            banner_->hide();
            banner_->deleteLater();
            banner_ = nullptr;
        }
        bannerAccountID_ = reauthID;
        if (reauth) {
            banner_ = new ReauthBanner(*reauth, this);
            connect(banner_, &ReauthBanner::reconnectRequested, this, &ContentView::showReauthGuide);
            connect(banner_, &ReauthBanner::dismissRequested, this, [this] {
                dismissedReauthForAccountID_ = bannerAccountID_;
                environmentChanged();
            });
            column_->insertWidget(0, banner_);
            orderTabs();
        }
    }
    if (!reauth && reauthGuide_) reauthGuide_->close();

}

void ContentView::rebuildViewModels() {
    const std::vector<Account>& accounts = env_->accounts();
    // A page keeps raw pointers to its view model: it goes before the view model does.
    for (QWidget*& page : listPages_) {
        if (!page) continue;
        detail_->removeWidget(page);
        delete page;
        page = nullptr;
    }
    if (accounts.empty()) {
        inboxVM_.reset();
        autoMovedVM_.reset();
        rulesVM_.reset();
    } else {
        listsMadeAfterEvent_ = env_->lastEventSent();
        std::vector<UUID> ids;
        for (const Account& account : accounts) ids.push_back(account.id);
        inboxVM_ = std::make_unique<InboxViewModel>(env_->inboxSource(), ids);
        autoMovedVM_ = std::make_unique<AutoMovedViewModel>(
            ids, env_->providers(), env_->storage(), nullptr,
            // Weakly: a restore still running at quit must not keep the backend past its owner.
            [backend = std::weak_ptr<Backend>(env_->backend())](const AutoMoveLogEntry& entry, bool alsoDeleteRule) {
                if (const auto held = backend.lock()) held->holdRestore(entry, alsoDeleteRule);
            });
        QPointer<AppEnvironment> env = env_;
        rulesVM_ = std::make_unique<RulesListViewModel>(
            ids, env_->storage(),
            [env](const Rule& rule) {
                return env ? env->updateRule(rule) : failedFuture<Rule>(OperationAbandoned());
            },
            [env](const UUID& ruleID) { return env ? env->deleteRule(ruleID) : failedFuture(OperationAbandoned()); });
        connect(inboxVM_.get(), &InboxViewModel::messagesChanged, this, &ContentView::updateBadges);
        connect(autoMovedVM_.get(), &AutoMovedViewModel::entriesChanged, this, &ContentView::updateBadges);
        connect(rulesVM_.get(), &RulesListViewModel::rulesChanged, this, &ContentView::updateBadges);
        followCount(autoMovedVM_.get(), &ContentView::autoMovedCountKnown_);
        followCount(rulesVM_.get(), &ContentView::rulesCountKnown_);
    }
    showPage();
    updateBadges();
    // A new set of accounts (at start, after an add) has a log and rules of its own: their badges
    // follow them without waiting for a sync or a visit to the page.
    if (autoMovedVM_) autoMovedVM_->load(autoMovedLoadLimit);
    if (rulesVM_) rulesVM_->load();
    Q_EMIT viewModelsRebuilt();
}

void ContentView::rebuildLegend() {
    QLayout* rows = legend_->layout();
    while (QLayoutItem* item = rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const std::vector<Account>& accounts = env_->accounts();
    for (const Account& account : accounts) {
        auto* row = new QWidget(legend_);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        line->addWidget(new ColourBar(accountColor(account.id, accounts), row), 0, Qt::AlignVCenter);
        auto* name = new ElidedLabel(row, Qt::ElideMiddle);
        name->setFont(captionFont(font()));
        setSecondaryStyle(name);
        name->setFullText(QString::fromStdString(account.displayName.empty() ? account.emailAddress : account.displayName));
        line->addWidget(name, 1);
        rows->addWidget(row);
    }
    legend_->setVisible(!accounts.empty());
    legendDivider_->setVisible(!accounts.empty());
}

int ContentView::legendRowCount() const { return legend_->isHidden() ? 0 : legend_->layout()->count(); }

std::optional<QString> ContentView::badgeText(SidebarItem item) const {
    switch (item) {
        case SidebarItem::inbox:
            if (inboxVM_) return QString::number(inboxVM_->messages().size());
            break;
        case SidebarItem::autoMoved:
            if (autoMovedVM_ && autoMovedCountKnown_)
                return QString::number(autoMovedVM_->entries().size());
            break;
        case SidebarItem::rules:
            if (rulesVM_ && rulesCountKnown_) return QString::number(rulesVM_->rules().size());
            break;
        case SidebarItem::settings: break;
    }
    return std::nullopt;
}

// A list's count is known once a load of it has ended without a failure: a fresh view model's empty
// list, or what a failed load left of it, is no count, and its row shows no badge. A load under way
// leaves the badge as it is.
void ContentView::followCount(LoadingViewModel* viewModel, bool ContentView::*known) {
    this->*known = false;
    connect(viewModel, &LoadingViewModel::isLoadingChanged, this, [this, viewModel, known] {
        if (viewModel->isLoading()) return;
        this->*known = !viewModel->loadError().has_value();
        updateBadges();
    });
}

void ContentView::updateBadges() {
    for (const SidebarRow& row : sidebarRows) {
        QListWidgetItem* item = sidebarList_->item(static_cast<int>(row.item));
        item->setData(badgeRole, badgeText(row.item).value_or(QString()));
    }
}

QFuture<void> ContentView::reloadViewModels(std::optional<UUID> inboxAccountID) {
    Promise<void> done;
    QPointer<ContentView> self = this;
    // Each view model is read from its field at its turn; a failure is dropped and the next runs.
    auto rules = [self, done] {
        if (!self || !self->rulesVM_) return done.succeed();
        whenDone(self, self->rulesVM_->load(), [done](const Outcome<void>&) { done.succeed(); });
    };
    auto autoMoved = [self, done, rules] {
        if (!self || !self->autoMovedVM_) return rules();
        whenDone(self, self->autoMovedVM_->load(autoMovedLoadLimit), [rules](const Outcome<void>&) { rules(); });
    };
    if (!inboxVM_)
        autoMoved();
    else
        whenDone(this, inboxAccountID ? inboxVM_->loadAccount(*inboxAccountID) : inboxVM_->load(),
                 [autoMoved](const Outcome<void>&) { autoMoved(); });
    return done.future();
}

void ContentView::openTagging(const Message& message, TaggingPopoverViewModel::Mode mode) {
    taggingSheet_->open(message, mode);
    Q_EMIT taggingRequested();
}

void ContentView::closeTagging() { taggingSheet_->close(); }

void ContentView::taggingCommitted() {
    closeTagging();
    afterTagging();
}

void ContentView::afterTagging() {
    reloadViewModels();
    focusInboxList();
}

// The tagged message leaves the list, and with it the detail pane whose button opened the sheet:
// the person goes on in the list, not on a pane that is about to empty.
void ContentView::focusInboxList() {
    auto* inbox = qobject_cast<InboxView*>(listPages_[static_cast<int>(SidebarItem::inbox)]);
    if (!inbox || detail_->currentWidget() != inbox || taggingSheet_->target()) return;
    inbox->list()->setFocus(Qt::OtherFocusReason);
}

QFuture<void> ContentView::refreshAll() { return env_->refreshNow(std::nullopt); }

void ContentView::showReauthGuide() {
    if (!bannerAccountID_ || reauthGuide_) return;
    QString address;
    for (const Account& candidate : env_->accounts())
        if (candidate.id == *bannerAccountID_) address = QString::fromStdString(candidate.emailAddress);
    auto* guide = new QMessageBox(this);
    guide->setAttribute(Qt::WA_DeleteOnClose);
    guide->setTextFormat(Qt::PlainText);
    guide->setIcon(QMessageBox::Information);
    guide->setWindowTitle(tr("Reconnect from Settings"));
    guide->setText(tr("Reconnect from Settings"));
    setPlainInformativeText(
        guide, tr("Remove %1 under Settings → Accounts and add it again to refresh credentials.").arg(address));
    QPushButton* open = guide->addButton(tr("Open Settings"), QMessageBox::AcceptRole);
    guide->addButton(QMessageBox::Cancel);
    guide->setDefaultButton(open);
    fitAlertWidth(guide);
    connect(open, &QPushButton::clicked, this, [this] { setSelection(SidebarItem::settings); });
    reauthGuide_ = guide;
    guide->open();
}

}  // namespace qh
