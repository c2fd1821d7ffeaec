#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QTest>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "App/Main/ContentView.h"
#include "App/Main/ReauthBanner.h"
#include "App/Settings/AccountNameField.h"
#include "App/Settings/AddIMAPSheetView.h"
#include "App/Settings/SettingsView.h"
#include "App/Triage/AutoMovedView.h"
#include "App/Triage/EditRuleSheet.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/TextStyle.h"
#include "AppTestSupport.h"
#include "DesktopPalettes.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"
#include "Features/State/FakeFixture.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/RulesListViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

// The window from the keyboard alone: Tab and Shift+Tab go round every page and sheet and come
// back, each stop shows where the focus is, and every action of a table row can be pressed.
namespace qh {
namespace {

// More Tabs than any page has stops: a walk that has not come round by then is stuck.
constexpr int tabLimit = 60;

// Light, and the two dark desktops whose accents differ most from their text.
const test::DesktopPalette palettes[] = {test::desktopPalettes[0], test::desktopPalettes[4],
                                         test::desktopPalettes[5]};

// How a person would name the control: its title, else what assistive tools read.
QString nameOf(const QWidget* widget) {
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
        button && !button->text().isEmpty())
        return button->text();
    if (!widget->accessibleName().isEmpty()) return widget->accessibleName();
    return QString::fromLatin1(widget->metaObject()->className());
}

// The pixels of `focused` that stand out from the same pixel of `unfocused` as much as a mark needs
// to be seen.
int visibleMarkPixels(const QImage& focused, const QImage& unfocused) {
    if (focused.size() != unfocused.size()) return focused.width() * focused.height();
    int count = 0;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= minimumSymbolContrast)
                ++count;
    return count;
}

// Shown, and some of it inside every widget around it up to the window.
bool seen(const QWidget* widget) {
    if (!widget->isVisible()) return false;
    QRect visible = widget->rect();
    for (const QWidget* child = widget; !child->isWindow(); child = child->parentWidget())
        visible = visible.translated(child->pos()) & child->parentWidget()->rect();
    return !visible.isEmpty();
}

// The widget as its window shows it, with what lies around and over it.
QImage shown(const QWidget* widget) {
    return widget->window()->grab(QRect(widget->mapTo(widget->window(), QPoint()), widget->size())).toImage();
}

// Tabs (or Shift+Tabs) round from the focused control until the focus comes back to it. Each stop
// is grabbed while it has the focus and again once the focus has moved on: a mark a person can see
// is a ring at the least, more pixels than the stop is high. Returns the stops in order, ending with
// the first one; empty when the focus never came back.
std::vector<QWidget*> walk(bool forward) {
    QWidget* first = QApplication::focusWidget();
    if (!first) {
        ADD_FAILURE() << "nothing has the focus";
        return {};
    }
    const Qt::Key key = forward ? Qt::Key_Tab : Qt::Key_Backtab;
    QTest::keyClick(first, key);
    std::vector<QWidget*> stops;
    for (int tabs = 0; tabs < tabLimit; ++tabs) {
        QWidget* stop = QApplication::focusWidget();
        if (!stop) {
            ADD_FAILURE() << "the focus left the window";
            return {};
        }
        stops.push_back(stop);
        const QImage focused = shown(stop);
        QTest::keyClick(stop, key);
        const QString name = nameOf(stop);
        if (QApplication::focusWidget() == stop) {
            ADD_FAILURE() << name.toStdString() << " keeps the focus: a trap";
            return {};
        }
        EXPECT_TRUE(seen(stop)) << name.toStdString() << " takes a stop without being seen";
        EXPECT_GT(visibleMarkPixels(focused, shown(stop)), stop->height())
            << name.toStdString() << " shows no focus";
        if (stop == first) return stops;
    }
    ADD_FAILURE() << "the focus never came back to " << nameOf(first).toStdString();
    return {};
}

// Goes round both ways: the same stops, one way the reverse of the other, with the expected ones
// among them in this order (the order in which they are shown), starting from the first of them, and
// none of those that must take no stop.
void expectRoundTrip(const QStringList& expected, const QStringList& noStops = {}) {
    QWidget* first = QApplication::focusWidget();
    const std::vector<QWidget*> forward = walk(true);
    ASSERT_FALSE(forward.empty());
    first->setFocus(Qt::TabFocusReason);
    const std::vector<QWidget*> backward = walk(false);
    ASSERT_EQ(backward.size(), forward.size());
    for (size_t i = 0; i + 1 < forward.size(); ++i)
        EXPECT_EQ(backward[i], forward[forward.size() - 2 - i]) << "stop " << i << " back";

    QStringList names;
    for (QWidget* stop : forward) names << nameOf(stop);
    for (const QString& name : noStops)
        EXPECT_FALSE(names.contains(name)) << name.toStdString() << " takes a stop of its own";
    const qsizetype start = names.indexOf(expected.front());
    ASSERT_GE(start, 0) << expected.front().toStdString() << " not in " << names.join(", ").toStdString();
    QStringList rest = expected;
    for (qsizetype i = 0; i < names.size() && !rest.isEmpty(); ++i)
        if (names[(start + i) % names.size()] == rest.front()) rest.removeFirst();
    EXPECT_TRUE(rest.isEmpty()) << rest.join(", ").toStdString() << " not in order in "
                                << names.mid(start).join(", ").toStdString() << ", "
                                << names.mid(0, start).join(", ").toStdString();
}

// Gives the focus to a control as a Tab would.
void focus(QWidget* widget) {
    widget->activateWindow();
    ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == widget->window(); }));
    widget->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), widget);
}

class KeyboardTest : public ::testing::TestWithParam<test::DesktopPalette> {
  protected:
    void SetUp() override {
        showKeyboardFocusEverywhere(&test::application());
        saved_ = QApplication::palette();
        QApplication::setPalette(test::makePalette(GetParam()));
    }
    void TearDown() override {
        view.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (env) {
            auto done = env->shutdown();
            EXPECT_TRUE(test::waitUntil([&] { return done.isFinished(); }));
        }
        QApplication::setPalette(saved_);
    }

    // The demo account's inbox, a rule with two clauses, and a log of a restorable move and a hidden one.
    void makeWindow(bool withAccount, ContentView::SettingsContextSource settings = {}) {
        storage = std::make_shared<InMemoryStorageClient>();
        LocalBackend::ProviderMap providers;
        if (withAccount) {
            auto seeded = FakeFixture::seed(*storage);
            ASSERT_TRUE(seeded);
            account = seeded->account;
            providers.emplace(account.id, seeded->provider);
            rule = Rule::make(UUID::random(), account.id, Combinator::any,
                              {RuleClause::subjectContains("sale"), RuleClause::fromNameContains("Shop")},
                              Date::now(), std::nullopt, RuleDestination::spam(), 0);
            storage->insertRule(rule);
            storage->insertLogEntry(logEntry("Hidden one", RuleDestination::hide(), 10));
            storage->insertLogEntry(logEntry("Restorable", RuleDestination::spam(), 20));
        }
        auto backend = std::make_shared<LocalBackend>(storage, providers, nullptr, nullptr, 3600.0);
        env = std::make_unique<AppEnvironment>(backend);
        auto loaded = env->reload();
        ASSERT_TRUE(test::waitUntil([&] { return loaded.isFinished(); }));
        view = std::make_unique<ContentView>(env.get(), std::move(settings));
        view->resize(1100, 700);
        view->show();
        // The inbox the window opens on, and the log's count on its row, come in after the show.
        if (withAccount) {
            ASSERT_TRUE(test::waitUntil([&] {
                return holdsWhatItLoads(SidebarItem::inbox) && view->badgeText(SidebarItem::autoMoved);
            }));
        }
        ASSERT_NO_FATAL_FAILURE(focus(view->sidebarList()));
    }

    // Whether the page shown is `item`'s and holds the window's rows. A page still loading has no
    // control to take the focus, and a count that comes in later redraws its row of the sidebar.
    bool holdsWhatItLoads(SidebarItem item) const {
        QWidget* page = view->currentPage();
        switch (item) {
            case SidebarItem::inbox:
                if (auto* inbox = qobject_cast<InboxView*>(page))
                    return inbox->list()->model()->rowCount() > 0;
                return false;
            case SidebarItem::autoMoved:
                if (auto* log = qobject_cast<AutoMovedView*>(page)) return log->model()->rowCount() == 2;
                return false;
            case SidebarItem::rules:
                if (auto* rules = qobject_cast<RulesListView*>(page)) return rules->model()->rowCount() == 1;
                return false;
            case SidebarItem::settings:
                return view->selection() == SidebarItem::settings;
        }
        return false;
    }

    AutoMoveLogEntry logEntry(const std::string& subject, RuleDestination destination,
                              double secondsAgo) const {
        AutoMoveLogEntry entry;
        entry.id = UUID::random();
        entry.accountID = account.id;
        entry.messageID = MessageID{ProviderKind::gmail, "log-" + subject};
        entry.messageSnapshot =
            MessageSnapshot{EmailAddress::make("s@x.org", std::string("Shop")), subject, Date::now()};
        entry.ruleID = rule.id;
        entry.movedAt = Date::now() - secondsAgo;
        entry.destination = std::move(destination);
        return entry;
    }

    // Shows `item`'s page once it holds what it loads.
    template <class Page>
    Page* show(SidebarItem item) {
        view->setSelection(item);
        EXPECT_TRUE(test::waitUntil([&] { return holdsWhatItLoads(item); }));
        auto* page = qobject_cast<Page*>(view->currentPage());
        EXPECT_NE(page, nullptr);
        return page;
    }

    std::shared_ptr<InMemoryStorageClient> storage;
    std::unique_ptr<AppEnvironment> env;
    std::unique_ptr<ContentView> view;
    Account account;
    Rule rule;

  private:
    QPalette saved_;
};

// Each page and sheet, walked round both ways from the control named first.
TEST_P(KeyboardTest, TabGoesRoundEveryPageAndSheetShowingWhereTheFocusIs) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true));
    // The banner's two buttons stand over every page.
    auto reauth = env->handleEvent(ScannerEvent::needsReauth(account.id));
    ASSERT_TRUE(test::waitUntil([&] { return reauth.isFinished() && view->banner(); }));
    const QStringList top{"Reconnect", "Dismiss", "Pages"};

    struct Page {
        const char* name;
        std::function<QWidget*()> open;  // the control the walk starts from
        QStringList stops;
        QStringList noStops;  // the page itself and its scrolling parts: what they hold takes the focus
    };
    const std::vector<Page> pages = {
        {"inbox without a current message",
         [&]() -> QWidget* {
             auto* inbox = show<InboxView>(SidebarItem::inbox);
             inbox->list()->selectionModel()->clear();
             return view->sidebarList();
         },
         top + QStringList{"Refresh", "Inbox"},
         {}},
        {"inbox with a message open",
         [&]() -> QWidget* {
             auto* inbox = show<InboxView>(SidebarItem::inbox);
             inbox->list()->setCurrentIndex(inbox->list()->model()->index(0, 0));
             return inbox->list();
         },
         top + QStringList{"Refresh", "Inbox", "Mark spam", "Move to folder\u2026", "Hide"},
         {}},
        {"auto-moved log",
         [&]() -> QWidget* {
             show<AutoMovedView>(SidebarItem::autoMoved);
             return view->sidebarList();
         },
         top + QStringList{"Auto-moved"},
         {}},
        {"rules",
         [&]() -> QWidget* {
             show<RulesListView>(SidebarItem::rules);
             return view->sidebarList();
         },
         top + QStringList{"Filter rules", "Rules"},
         {}},
        {"settings",
         [&]() -> QWidget* {
             view->setSelection(SidebarItem::settings);
             return view->sidebarList();
         },
         top + QStringList{"Add Account", "Account name", "Remove", "Switch to Cloud Sync",
                           "Sign in with Apple", "Verbose logging", "Export Diagnostic Logs (Last Hour)",
                           "Send Feedback\u2026"},
         {"Settings", "QScrollArea"}},
        {"tagging sheet",
         [&]() -> QWidget* {
             show<InboxView>(SidebarItem::inbox);
             view->openTagging(view->inboxVM()->messages().front(),
                               TaggingPopoverViewModel::Mode::spamLocked);
             TaggingPopover* popover = view->taggingSheet()->popover();
             if (!popover) return nullptr;
             popover->fromToggle()->click();  // a clause, so that the sheet can commit
             test::waitUntil([&] { return popover->commitButton()->isEnabled(); });
             return popover->fromToggle();
         },
         QStringList{"From: Lumenforge Marketing <marketing@lumenforge.example>", "Cancel",
                     "Move + remember"},
         {}},
        {"rule editor with two clauses",
         [&]() -> QWidget* {
             auto* rules = show<RulesListView>(SidebarItem::rules);
             rules->requestEdit(0);
             if (!rules->editor()) return nullptr;
             for (QPushButton* button : rules->editor()->findChildren<QPushButton*>())
                 if (button->text() == "Cancel") return button;
             return nullptr;
         },
         QStringList{"ALL", "Clause kind", "value", "Remove this clause", "Clause kind", "value",
                     "Remove this clause", "Add clause", "Spam", "Cancel", "Save"},
         {}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.name);
        QWidget* start = page.open();
        ASSERT_NE(start, nullptr);
        ASSERT_NO_FATAL_FAILURE(focus(start));
        expectRoundTrip(page.stops, page.noStops);
        if (QWidget* sheet = start->window(); sheet != view.get()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            ASSERT_TRUE(test::waitUntil([&] { return !sheet->isVisible(); })) << "Esc closes the sheet";
        }
    }
}

// The sidebar's focus shows on the row of the page shown, and the arrows go on from there.
TEST_P(KeyboardTest, TheSidebarsFocusIsOnTheRowOfThePageShown) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true));
    QListWidget* sidebar = view->sidebarList();
    struct Case {
        SidebarItem shown, up;
    };
    for (const Case& c :
         {Case{SidebarItem::autoMoved, SidebarItem::inbox}, Case{SidebarItem::rules, SidebarItem::autoMoved},
          Case{SidebarItem::settings, SidebarItem::rules}}) {
        SCOPED_TRACE(static_cast<int>(c.shown));
        view->setSelection(c.shown);
        ASSERT_TRUE(test::waitUntil([&] { return holdsWhatItLoads(c.shown); }));
        ASSERT_NO_FATAL_FAILURE(focus(sidebar));
        QTest::keyClick(sidebar, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        ASSERT_EQ(QApplication::focusWidget(), sidebar);
        const QImage focused = shown(sidebar);
        QTest::keyClick(sidebar, Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), sidebar) << "Tab stays in the sidebar";
        const QImage unfocused = shown(sidebar);
        const QRect row = sidebar->visualItemRect(sidebar->item(static_cast<int>(c.shown)))
                              .translated(sidebar->viewport()->mapTo(sidebar, QPoint()));
        EXPECT_GT(visibleMarkPixels(focused.copy(row), unfocused.copy(row)), row.height());
        QImage outside = focused;
        QImage outsideBefore = unfocused;
        for (QImage* image : {&outside, &outsideBefore})
            for (int y = row.top(); y <= row.bottom(); ++y)
                for (int x = row.left(); x <= row.right(); ++x) image->setPixelColor(x, y, Qt::black);
        EXPECT_EQ(visibleMarkPixels(outside, outsideBefore), 0) << "a mark on another row";

        ASSERT_NO_FATAL_FAILURE(focus(sidebar));
        QTest::keyClick(sidebar, Qt::Key_Up);
        EXPECT_EQ(view->selection(), c.up);
    }
}

// With no account every list page is an empty state whose "Open Settings" the keys reach and press.
TEST_P(KeyboardTest, OpenSettingsOfEveryEmptyPageIsReachedAndPressed) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(false));
    for (SidebarItem item : {SidebarItem::inbox, SidebarItem::autoMoved, SidebarItem::rules}) {
        SCOPED_TRACE(static_cast<int>(item));
        view->setSelection(item);
        auto* empty = qobject_cast<EmptyStateView*>(view->currentPage());
        ASSERT_NE(empty, nullptr);
        ASSERT_NO_FATAL_FAILURE(focus(view->sidebarList()));
        expectRoundTrip({"Pages", "Open Settings"});
        ASSERT_NO_FATAL_FAILURE(focus(view->sidebarList()));
        QTest::keyClick(view->sidebarList(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), empty->actionButton());
        QTest::keyClick(empty->actionButton(), Qt::Key_Space);
        EXPECT_EQ(view->selection(), SidebarItem::settings);
    }
}

// A sheet opened from the keyboard shows at once where its focus is: the person has not pressed Tab
// in it yet, and needs to see where Space will act.
TEST_P(KeyboardTest, ASheetOpenedFromTheKeyboardShowsItsFocusAtOnce) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true));
    auto* inbox = show<InboxView>(SidebarItem::inbox);
    ASSERT_NE(inbox, nullptr);
    inbox->list()->setCurrentIndex(inbox->list()->model()->index(0, 0));
    QAbstractButton* markSpam = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        for (auto* button : inbox->findChildren<QAbstractButton*>())
            if (button->isVisible() && nameOf(button) == "Mark spam") markSpam = button;
        return markSpam != nullptr;
    }));
    ASSERT_NO_FATAL_FAILURE(focus(markSpam));
    QTest::keyClick(markSpam, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([&] {
        return view->taggingSheet()->popover() && view->taggingSheet()->popover()->isActiveWindow();
    }));
    QWidget* first = QApplication::focusWidget();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(view->taggingSheet()->popover()->isAncestorOf(first)) << nameOf(first).toStdString();
    const QImage focused = shown(first);
    first->clearFocus();
    EXPECT_GT(visibleMarkPixels(focused, shown(first)), first->height())
        << nameOf(first).toStdString() << " shows no focus";
}

// In a table the arrows move between rows and over a row's buttons, the chosen button shows it, and
// Space or Return presses it: Restore in the log, Edit and Delete among the rules.
TEST_P(KeyboardTest, EveryActionOfATableRowIsChosenAndPressedFromTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true));

    auto* log = show<AutoMovedView>(SidebarItem::autoMoved);
    ASSERT_NE(log, nullptr);
    int restorable = 0;
    while (restorable < 2 && log->model()->entry(restorable).messageSnapshot.subject != "Restorable")
        ++restorable;
    ASSERT_LT(restorable, 2);
    ASSERT_NO_FATAL_FAILURE(focus(view->sidebarList()));
    QTest::keyClick(view->sidebarList(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), log->table());
    QTest::keyClick(log->table(), Qt::Key_Home);
    for (int row = 0; row < restorable; ++row) QTest::keyClick(log->table(), Qt::Key_Down);
    ASSERT_EQ(log->table()->currentIndex().row(), restorable);
    QTest::keyClick(log->table(), Qt::Key_Space);
    ASSERT_TRUE(log->pendingRestore());
    EXPECT_EQ(log->pendingRestore()->messageSnapshot.subject, "Restorable");
    log->restoreAlert()->reject();
    ASSERT_TRUE(test::waitUntil([&] { return !log->pendingRestore(); }));

    auto* rules = show<RulesListView>(SidebarItem::rules);
    ASSERT_NE(rules, nullptr);
    QTableView* table = rules->table();
    ASSERT_NO_FATAL_FAILURE(focus(rules->searchField()));
    QTest::keyClick(rules->searchField(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), table);
    ASSERT_EQ(table->currentIndex().row(), 0);
    const QRect actions = table->visualRect(rules->model()->index(0, RulesTableModel::actionsColumn));
    const QImage editChosen = table->viewport()->grab(actions).toImage();
    QTest::keyClick(table, Qt::Key_Right);
    const QImage deleteChosen = table->viewport()->grab(actions).toImage();
    // The ring moves from one button to the other: both buttons' outlines at the least.
    EXPECT_GT(visibleMarkPixels(editChosen, deleteChosen), 2 * actions.height());
    QTest::keyClick(table, Qt::Key_Return);
    ASSERT_TRUE(rules->pendingDelete());
    EXPECT_EQ(rules->pendingDelete()->rule.id, rule.id);
    EXPECT_FALSE(rules->pendingEdit());
    rules->deleteAlert()->button("Cancel")->click();
    ASSERT_TRUE(test::waitUntil([&] { return !rules->pendingDelete(); }));

    ASSERT_NO_FATAL_FAILURE(focus(table));
    QTest::keyClick(table, Qt::Key_Left);
    QTest::keyClick(table, Qt::Key_Space);
    ASSERT_TRUE(rules->pendingEdit());
    EXPECT_EQ(rules->pendingEdit()->rule.id, rule.id);
    EXPECT_FALSE(rules->pendingDelete());
    rules->editor()->reject();
    ASSERT_TRUE(test::waitUntil([&] { return !rules->pendingEdit(); }));
}

// After an action the focus is where the person goes next, and never on a control that a Space
// would press to a different end, nor on nothing at all. On the light palette.
class FocusAfterAction : public KeyboardTest {
  protected:
    // The IMAP flow of the settings page: every add succeeds with a new account of its own.
    static ContentView::SettingsContextSource addingContext() {
        return [] {
            SettingsContext context;
            context.imapAddAccountFlow = [] {
                return AccountManagementViewModel::AddIMAPAccountFlow(
                    [](const IMAPCredentialBundle& bundle, const std::string& name) {
                        Account account;
                        account.id = UUID::random();
                        account.provider = ProviderKind::imap;
                        account.emailAddress = bundle.username;
                        account.displayName = name;
                        Promise<AccountManagementViewModel::NewAccount> added;
                        added.succeed(AccountManagementViewModel::NewAccount{
                            account, std::make_shared<InMemoryMailProvider>(account)});
                        return added.future();
                    });
            };
            return context;
        };
    }

    SettingsView* settingsPage() {
        view->setSelection(SidebarItem::settings);
        auto* page = qobject_cast<SettingsView*>(view->currentPage());
        EXPECT_NE(page, nullptr);
        if (page) {
            EXPECT_TRUE(test::waitUntil([&] { return page->viewModel() != nullptr; }));
        }
        return page;
    }

    // The window active again once its sheet has closed, as the desktop makes it: its focus is
    // where the window kept it.
    void backToTheWindow() {
        view->activateWindow();
        ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeWindow() == view.get(); }));
        QCoreApplication::processEvents();
    }

    // Presses the control as a person does from the keyboard.
    static void press(QWidget* control) {
        ASSERT_NO_FATAL_FAILURE(focus(control));
        QTest::keyClick(control, Qt::Key_Space);
    }
};

TEST_P(FocusAfterAction, MoveAndRememberLeavesTheFocusInTheInboxList) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true));
    auto* inbox = show<InboxView>(SidebarItem::inbox);
    ASSERT_TRUE(inbox);
    const int before = inbox->list()->model()->rowCount();
    inbox->list()->setCurrentIndex(inbox->list()->model()->index(0, 0));
    ASSERT_TRUE(test::waitUntil([&] { return inbox->detailView() != nullptr; }));
    QToolButton* markSpam = nullptr;
    for (auto* button : inbox->detailView()->findChildren<QToolButton*>())
        if (button->defaultAction() == inbox->detailView()->markSpamAction()) markSpam = button;
    ASSERT_TRUE(markSpam);
    ASSERT_NO_FATAL_FAILURE(press(markSpam));
    TaggingPopover* popover = view->taggingSheet()->popover();
    ASSERT_TRUE(popover);
    ASSERT_NO_FATAL_FAILURE(press(popover->fromToggle()));
    ASSERT_TRUE(test::waitUntil([&] { return popover->commitButton()->isEnabled(); }));
    ASSERT_NO_FATAL_FAILURE(press(popover->commitButton()));

    ASSERT_TRUE(test::waitUntil([&] { return !view->taggingSheet()->popover(); }));
    ASSERT_TRUE(test::waitUntil([&] { return inbox->list()->model()->rowCount() < before; }))
        << "the tagged message left the list";
    ASSERT_NO_FATAL_FAILURE(backToTheWindow());
    EXPECT_EQ(QApplication::focusWidget(), inbox->list())
        << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()).toStdString() : "nothing");
}

TEST_P(FocusAfterAction, AnAddedAccountsRowTakesTheFocus) {
    ASSERT_NO_FATAL_FAILURE(makeWindow(true, addingContext()));
    SettingsView* page = settingsPage();
    ASSERT_TRUE(page);
    ASSERT_NO_FATAL_FAILURE(focus(page->addAccountButton()));
    page->showIMAPSheet();
    AddIMAPSheetView* sheet = page->imapSheet();
    ASSERT_TRUE(sheet);
    sheet->usernameField()->setText("new@icloud.com");
    sheet->passwordField()->setText("app-password");
    ASSERT_NO_FATAL_FAILURE(focus(sheet->passwordField()));
    QTest::keyClick(sheet->passwordField(), Qt::Key_Return);

    ASSERT_TRUE(test::waitUntil([&] { return !page->imapSheet() && page->rows().size() == 2; }));
    AccountRow* added = nullptr;
    for (AccountRow* row : page->rows())
        if (row->account().emailAddress == "new@icloud.com") added = row;
    ASSERT_TRUE(added);
    ASSERT_NO_FATAL_FAILURE(backToTheWindow());
    EXPECT_EQ(QApplication::focusWidget(), added->nameField())
        << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()).toStdString() : "nothing");
}

// The row that takes the removed one's place has the focus: the next one, or the one before when
// the last went; with no account left, the page's "Add Account".
TEST_P(FocusAfterAction, RemoveLeavesTheFocusOnTheRowInItsPlaceThenOnThePage) {
    struct Case {
        const char* what;
        size_t accounts;  // the window's own account and as many more as make this many
        size_t removed;
        std::optional<size_t> focused;  // the row, among those left, that has the focus
    };
    const Case cases[] = {
        {"the first of two", 2, 0, 0},
        {"the last of two", 2, 1, 0},
        {"the middle of three", 3, 1, 1},
        {"the last of three", 3, 2, 1},
        {"the only one", 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        view.reset();  // the window of the case before, before the environment it shows
        ASSERT_NO_FATAL_FAILURE(makeWindow(true));
        for (size_t i = 1; i < c.accounts; ++i) {
            Account more;
            more.id = UUID::random();
            more.provider = ProviderKind::imap;
            more.emailAddress = "more" + std::to_string(i) + "@example.org";
            more.displayName = "More " + std::to_string(i);
            auto added = env->addAccount(more, std::make_shared<InMemoryMailProvider>(more));
            ASSERT_TRUE(test::waitUntil([&] { return added.isFinished(); }));
        }
        SettingsView* page = settingsPage();
        ASSERT_TRUE(page);
        ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == c.accounts; }));
        ASSERT_NO_FATAL_FAILURE(press(page->rows()[c.removed]->removeButton()));
        ASSERT_TRUE(test::waitUntil([&] { return page->rows().size() == c.accounts - 1; }));
        QWidget* expected = page->addAccountButton();
        if (c.focused) expected = page->rows()[*c.focused]->nameField();
        EXPECT_EQ(QApplication::focusWidget(), expected)
            << (QApplication::focusWidget() ? nameOf(QApplication::focusWidget()).toStdString() : "nothing");
    }
}

INSTANTIATE_TEST_SUITE_P(Light, FocusAfterAction, ::testing::Values(palettes[0]));

// The palette's name as a test name can have it: letters, digits and underscores.
std::string testName(const test::DesktopPalette& palette) {
    std::string name = palette.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Palettes, KeyboardTest, ::testing::ValuesIn(palettes),
                         [](const ::testing::TestParamInfo<test::DesktopPalette>& info) {
                             return testName(info.param);
                         });

}  // namespace
}  // namespace qh
