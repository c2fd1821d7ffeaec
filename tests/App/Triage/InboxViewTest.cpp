/*
 * Tests InboxView over an InboxViewModel for two accounts built by a TriageFixture. The fixture's
 * backend can set inboxes and bodies, fail a call, hold the next call behind a gate and count
 * calls. SetUp builds the model and the view, passing a refresh callback that runs the backend's
 * refreshNow. TearDown destroys the view before the model, and the table test calls both to start
 * each case afresh. The tests cover the list pane's loading and error banner, row data and account
 * colours, and selection driving one reused detail view. They also cover actions handing on the
 * shown message, the order of refresh and reload, and reaching every action with the keyboard.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QListView>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include "App/Widgets/AccountPalette.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "Features/State/InboxViewModel.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

class InboxViewTest : public testing::Test {
  protected:
    // The fixture is made with two accounts.
    InboxViewTest() : fixture(2) {}

    void SetUp() override {
        vm = std::make_unique<InboxViewModel>(fixture.env->inboxSource(),
                                              std::vector<UUID>{fixture.account(0), fixture.account(1)});
        // The refresh callback runs the backend's refreshNow on the blocking runner and returns
        // its future.
        view = std::make_unique<InboxView>(vm.get(), fixture.env.get(), [this] {
            return runBlocking([backend = fixture.backend] { backend->refreshNow(std::nullopt); });
        });
        view->resize(900, 560);
    }
    void TearDown() override {
        // The view is destroyed first because it holds the model by raw pointer.
        view.reset();
        vm.reset();
    }

    // Shows the page, which loads once, and waits for that load.
    void showLoaded() {
        view->show();
        // Showing the page starts its first load; this waits until the load has ended.
        ASSERT_TRUE(processEventsUntil([&] { return !vm->isLoading(); }));
    }
    void select(int row) {
        // Clicks the centre of the row's rectangle, so selection goes through real mouse handling.
        const QModelIndex index = view->list()->model()->index(row, 0);
        QTest::mouseClick(view->list()->viewport(), Qt::LeftButton, {},
                          view->list()->visualRect(index).center());
    }

    TriageFixture fixture;
    std::unique_ptr<InboxViewModel> vm;
    std::unique_ptr<InboxView> view;
};

TEST_F(InboxViewTest, ListPaneFollowsLoadErrorLoadingAndMessages) {
    const std::string a = fixture.account(0).uuidString();
    const std::string b = fixture.account(1).uuidString();
    // Each case sets what the first load left behind, then holds account A's reload to look at the
    // pane mid-load.
    struct Case {
        const char* name;
        bool messagesBefore;  // a first load fills the list
        bool failB;           // account B fails in the held reload
        bool errorBefore;     // the first load failed on account B
        bool expectLoading;
        bool expectBanner;
    };
    const Case cases[] = {
        {"first load, nothing listed", false, false, false, true, false},
        {"reload keeps the rows", true, false, false, false, false},
        {"failed before, still empty: banner above the spinner", false, true, true, true, true},
        {"failed before, rows listed: banner above the list", true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilding the view and model lets each case begin before any load. The backend outlives
        // them, so its inbox and failure state are reset explicitly below.
        TearDown();
        fixture.backend->setInbox(fixture.account(0), c.messagesBefore
                                                          ? std::vector{makeMessage("a1", fixture.account(0))}
                                                          : std::vector<Message>{});
        if (c.errorBefore)
            fixture.backend->fail("fetchInbox", std::runtime_error("server down"), b);
        else
            fixture.backend->stopFailing("fetchInbox", b);
        SetUp();
        // Only cases that need a prior state load first; otherwise the held load below is the
        // page's first.
        if (c.messagesBefore || c.errorBefore) showLoaded();
        // Holds account A's next inbox fetch, so loading stays on until the gate opens.
        auto gate = fixture.backend->holdNextCall("fetchInbox", a);
        // A visible page reloads through the model; a hidden one loads on being shown.
        if (view->isVisible())
            vm->load();
        else
            view->show();
        ASSERT_TRUE(processEventsUntil([&] { return vm->isLoading(); }));
        // The spinner shows only while nothing is listed: a reload over existing rows keeps the
        // list.
        EXPECT_EQ(view->showsLoading(), c.expectLoading);
        // The banner keeps the last failure's text through the reload, above the spinner or above
        // the rows.
        EXPECT_EQ(!view->errorText().isEmpty(), c.expectBanner);
        if (c.expectBanner) {
            EXPECT_EQ(view->errorText(), "server down");
        }
        gate->open();
        ASSERT_TRUE(processEventsUntil([&] { return !vm->isLoading(); }));
        // Once the held load ends, the spinner is gone in every case.
        EXPECT_FALSE(view->showsLoading());
    }
}

TEST_F(InboxViewTest, RowsShowSenderAndSubjectNewestFirst) {
    // The last arguments are 500, 300 and 10, and the rows come out in the reverse order.
    fixture.backend->setInbox(
        fixture.account(0),
        {makeMessage("old", fixture.account(0), "Old news", "", std::string("Ann"), "ann@x.org", 500),
         makeMessage("blank", fixture.account(0), "Blank name", "", std::string(""), "blank@x.org", 300)});
    fixture.backend->setInbox(fixture.account(1), {makeMessage("new", fixture.account(1), "<b>Hi</b>", "",
                                                               std::nullopt, "bob@y.org", 10)});
    showLoaded();
    QAbstractItemModel* model = view->list()->model();
    ASSERT_EQ(model->rowCount(), 3);
    auto row = [&](int r) {
        return std::pair{model->index(r, 0).data(InboxListModel::SenderRole).toString(),
                         model->index(r, 0).data(InboxListModel::SubjectRole).toString()};
    };
    EXPECT_EQ(row(0),
              (std::pair<QString, QString>{"bob@y.org", "<b>Hi</b>"}));  // no display name: the address
    // An empty display name is kept empty, not replaced by the address.
    EXPECT_EQ(row(1), (std::pair<QString, QString>{"", "Blank name"}));  // an empty name stays empty
    EXPECT_EQ(row(2), (std::pair<QString, QString>{"Ann", "Old news"}));
    // Rows of one account share a colour; the two accounts differ.
    auto color = [&](int r) {
        return model->index(r, 0).data(InboxListModel::AccountColorRole).value<QColor>();
    };
    // Rows of the same account share a colour; the other account's row differs.
    EXPECT_EQ(color(1), color(2));
    EXPECT_NE(color(0), color(1));
}

// The colour is a rank among the accounts' ids, so it moves when an account goes.
TEST_F(InboxViewTest, RowColourFollowsTheAccounts) {
    // Comparing id strings finds which account ranks higher, so the kept account is always the
    // second of two.
    const bool firstIsLower = fixture.account(0).uuidString() < fixture.account(1).uuidString();
    const UUID kept = fixture.account(firstIsLower ? 1 : 0);
    const UUID removed = fixture.account(firstIsLower ? 0 : 1);
    fixture.backend->setInbox(kept, {makeMessage("k1", kept)});
    showLoaded();
    auto color = [&] {
        return view->list()->model()->index(0, 0).data(InboxListModel::AccountColorRole).value<QColor>();
    };
    // Ranked second of two ids, the row takes palette entry 1.
    EXPECT_EQ(color(), accountPalette()[1]);  // the second of two ids
    awaitSuccess(fixture.env->removeAccount(removed));
    // After the other account is removed, the same row takes entry 0.
    EXPECT_EQ(color(), accountPalette()[0]);  // the only one left
}

TEST_F(InboxViewTest, SelectionDrivesTheDetailPane) {
    fixture.backend->setInbox(
        fixture.account(0),
        {makeMessage("m1", fixture.account(0), "First", "one", std::string("A"), "a@x.org", 10),
         makeMessage("m2", fixture.account(0), "Second", "two", std::string("B"), "b@x.org", 20)});
    showLoaded();
    // Before any selection the pane shows the "Select a message" placeholder.
    EXPECT_TRUE(view->showsPlaceholder());
    EXPECT_TRUE(showsText(view.get(), "Select a message"));

    select(0);
    ASSERT_TRUE(vm->selectedAccountMessageID());
    EXPECT_EQ(vm->selectedAccountMessageID()->id.value, "m1");
    MessageDetailView* detail = view->detailView();
    ASSERT_NE(detail, nullptr);
    EXPECT_FALSE(view->showsPlaceholder());

    // Another message: the same detail view receives it.
    select(1);
    // Changing selection reuses the same detail view object instead of making a new one.
    EXPECT_EQ(view->detailView(), detail);
    EXPECT_EQ(detail->message().subject, "Second");
    EXPECT_EQ(view->list()->currentIndex().row(), 1);

    // A reload without the selected message clears the selection and the pane.
    fixture.backend->setInbox(fixture.account(0), {makeMessage("m1", fixture.account(0), "First")});
    // After the reload only m1 remains, so the selected m2 is gone.
    awaitSuccess(vm->load());
    EXPECT_FALSE(vm->selectedAccountMessageID());
    EXPECT_TRUE(view->showsPlaceholder());
    // The detail view is destroyed along with the selection.
    EXPECT_EQ(view->detailView(), nullptr);

    // A later selection makes a fresh detail view.
    select(0);
    ASSERT_NE(view->detailView(), nullptr);
    EXPECT_EQ(view->detailView()->message().id.value, "m1");
}

// Every IMAP inbox numbers its messages from UID 1: two accounts list messages with the same id.
// A click reaches the message of the row clicked, whichever account's namesake stands above it.
TEST_F(InboxViewTest, TwoAccountsMessagesWithOneIdAreEachTheirOwn) {
    const UUID a = fixture.account(0);
    const UUID b = fixture.account(1);
    // Both accounts have a message "1"; A's second message ranks above B's namesake.
    fixture.backend->setInbox(a, {makeMessage("1", a, "A's first", "", std::string("Ann"), "ann@a.example", 10),
                                  makeMessage("2", a, "A's second", "", std::string("Ann"), "ann@a.example", 30)});
    fixture.backend->setInbox(b, {makeMessage("1", b, "B's first", "", std::string("Bob"), "bob@b.example", 20)});
    fixture.backend->setBody(a, "1", "Body of A's first");
    fixture.backend->setBody(b, "1", "Body of B's first");
    showLoaded();
    auto rowOf = [&](const QString& subject) {
        QAbstractItemModel* model = view->list()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data(InboxListModel::SubjectRole).toString() == subject) return row;
        return -1;
    };
    // Rows highlighted in the list's selection model, not just the current index.
    auto highlighted = [&] {
        std::vector<int> rows;
        for (const QModelIndex& index : view->list()->selectionModel()->selectedRows()) rows.push_back(index.row());
        return rows;
    };
    // Waits until a detail view exists and its body has loaded with exactly this text.
    auto showsBody = [&](const std::string& text) {
        return processEventsUntil([&] {
            return view->detailView() && view->detailView()->bodyLoad() ==
                                             MessageDetailView::BodyLoad{MessageDetailView::BodyLoad::State::loaded, text};
        });
    };
    std::vector<std::string> handedOn;
    auto note = [&](const char* action) {
        // Records each handed-on message as action, account letter, id and subject, such as "spam
        // B1 B's first".
        return [&handedOn, action, a](const Message& m) {
            handedOn.push_back(std::string(action) + " " + (m.accountID == a ? "A" : "B") + m.id.value + " " + m.subject);
        };
    };
    QObject::connect(view.get(), &InboxView::markSpamRequested, note("spam"));
    QObject::connect(view.get(), &InboxView::moveToFolderRequested, note("folder"));
    QObject::connect(view.get(), &InboxView::hideRequested, note("hide"));
    // Triggers the three detail actions in order and returns what the view's signals handed on.
    auto pressEachAction = [&] {
        handedOn.clear();
        for (QAction* action : {view->detailView()->markSpamAction(), view->detailView()->moveToFolderAction(),
                                view->detailView()->hideAction()})
            action->trigger();
        return handedOn;
    };
    const std::vector<std::string> bsFirst{"spam B1 B's first", "folder B1 B's first", "hide B1 B's first"};

    // With the first numbers used, B's message lands on row 1, under A's message of the same id.
    ASSERT_EQ(rowOf("B's first"), 1) << "under A's namesake";
    select(1);
    EXPECT_EQ(highlighted(), std::vector<int>{1});
    ASSERT_NE(view->detailView(), nullptr);
    EXPECT_EQ(view->detailView()->message().accountID, b);
    ASSERT_TRUE(showsBody("Body of B's first"));
    EXPECT_TRUE(showsText(view->detailView(), "B's first"));
    EXPECT_EQ(pressEachAction(), bsFirst);

    // A poll brings B's message above A's: the highlight and the pane go with it.
    MessageDetailView* detail = view->detailView();
    // Fetches counted so far, to tell whether a reorder causes a new body fetch.
    const int fetches = fixture.backend->callCount("fetchBody");
    // Lowering B's number to 5 moves B's message to row 0.
    fixture.backend->setInbox(b, {makeMessage("1", b, "B's first", "", std::string("Bob"), "bob@b.example", 5)});
    awaitSuccess(vm->load());
    ASSERT_EQ(rowOf("B's first"), 0);
    EXPECT_EQ(highlighted(), std::vector<int>{0});
    // The highlight follows the message to row 0, and the same detail view keeps showing it.
    EXPECT_EQ(view->detailView(), detail);
    EXPECT_EQ(detail->message().accountID, b);
    EXPECT_EQ(fixture.backend->callCount("fetchBody"), fetches) << "the same message: no new fetch";
    EXPECT_EQ(pressEachAction(), bsFirst);

    // Back and forth between the namesakes: each click fetches its own account's body.
    select(rowOf("A's first"));
    ASSERT_TRUE(showsBody("Body of A's first"));
    EXPECT_EQ(detail->message().accountID, a);
    select(rowOf("B's first"));
    ASSERT_TRUE(showsBody("Body of B's first"));
    // Each switch between the namesakes fetched its own account's body: two new fetches.
    EXPECT_EQ(fixture.backend->callCount("fetchBody"), fetches + 2);

    // A's body arriving after B's message came back on screen is dropped.
    auto aGate = fixture.backend->holdNextCall("fetchBody", a.uuidString());
    select(rowOf("A's first"));
    // Waits until the held fetch has started, so it is truly in flight.
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchBody", fetches + 3));
    select(rowOf("B's first"));
    ASSERT_TRUE(showsBody("Body of B's first"));
    aGate->open();
    // Waits for every backend call to finish, then lets queued events run, so the late body has
    // arrived.
    ASSERT_TRUE(waitForRunningCalls(0));
    QCoreApplication::processEvents();
    // The late body of A is dropped; the pane still shows B's.
    EXPECT_EQ(detail->bodyLoad().text, "Body of B's first");
    EXPECT_FALSE(showsText(detail, "Body of A's first"));
    EXPECT_EQ(highlighted(), std::vector<int>{rowOf("B's first")});
    EXPECT_EQ(pressEachAction(), bsFirst);
}

TEST_F(InboxViewTest, TaggingActionsHandOnTheShownMessage) {
    fixture.backend->setInbox(fixture.account(0), {makeMessage("m1", fixture.account(0), "First")});
    showLoaded();
    select(0);
    std::vector<std::string> requests;
    QObject::connect(view.get(), &InboxView::markSpamRequested,
                     [&](const Message& m) { requests.push_back("spam " + m.id.value); });
    QObject::connect(view.get(), &InboxView::moveToFolderRequested,
                     [&](const Message& m) { requests.push_back("folder " + m.id.value); });
    QObject::connect(view.get(), &InboxView::hideRequested,
                     [&](const Message& m) { requests.push_back("hide " + m.id.value); });
    // Each action hands on the message shown in the pane.
    view->detailView()->markSpamAction()->trigger();
    view->detailView()->moveToFolderAction()->trigger();
    view->detailView()->hideAction()->trigger();
    EXPECT_EQ(requests, (std::vector<std::string>{"spam m1", "folder m1", "hide m1"}));
}

TEST_F(InboxViewTest, TaggingHandsOnTheFetchedBodyThatTheListingLeftOut) {
    fixture.backend->setInbox(fixture.account(0), {makeMessage("m1", fixture.account(0), "First")});
    // The body is set apart from the listing, so only a body fetch can supply it.
    fixture.backend->setBody("m1", "Full text of the first");
    showLoaded();
    select(0);
    // Waits for the fetched body before acting, so the handed-on message includes it.
    ASSERT_TRUE(processEventsUntil(
        [&] { return view->detailView()->bodyLoad().state == MessageDetailView::BodyLoad::State::loaded; }));
    std::string handedOn;
    QObject::connect(view.get(), &InboxView::markSpamRequested, [&](const Message& m) { handedOn = m.bodyText; });
    view->detailView()->markSpamAction()->trigger();
    EXPECT_EQ(handedOn, "Full text of the first");
}

TEST_F(InboxViewTest, RefreshWaitsForTheRefreshAndTheReloadThenReenables) {
    showLoaded();
    EXPECT_TRUE(view->refreshAction()->shortcuts().contains(QKeySequence(Qt::Key_F5)));
    EXPECT_EQ(view->refreshAction()->text(), "Refresh");

    // Holds refreshNow, so the refreshing state can be checked while it runs.
    auto refreshGate = fixture.backend->holdNextCall("refreshNow");
    fixture.backend->setInbox(fixture.account(0), {makeMessage("fresh", fixture.account(0))});
    const int loadsBefore = fixture.backend->callCount("fetchInbox");
    view->refreshAction()->trigger();
    EXPECT_TRUE(view->isRefreshing());
    EXPECT_FALSE(view->refreshAction()->isEnabled());
    ASSERT_TRUE(fixture.backend->waitForCalls("refreshNow", 1));
    // No inbox fetch starts while the refresh is running.
    EXPECT_EQ(fixture.backend->callCount("fetchInbox"), loadsBefore);  // no reload before the refresh ended

    // Holds A's inbox fetch, so the reload after the refresh can be caught mid-way.
    auto reloadGate = fixture.backend->holdNextCall("fetchInbox", fixture.account(0).uuidString());
    refreshGate->open();
    // The reload fetches both accounts' inboxes, two calls past loadsBefore, while A's stays held.
    ASSERT_TRUE(fixture.backend->waitForCalls("fetchInbox", loadsBefore + 2));
    // The view counts itself refreshing until the reload ends too, not only the refresh.
    EXPECT_TRUE(view->isRefreshing());
    reloadGate->open();
    ASSERT_TRUE(processEventsUntil([&] { return !view->isRefreshing(); }));
    EXPECT_TRUE(view->refreshAction()->isEnabled());
    // After the reload the list holds only the fresh message.
    EXPECT_EQ(view->list()->model()->rowCount(), 1);
}

// The spinner stands in for the Refresh button without changing the row's height, so the panes
// under it stay put.
TEST_F(InboxViewTest, TheToolbarRowKeepsItsHeightWhileRefreshing) {
    showLoaded();
    QToolBar* toolbar = nullptr;
    // The toolbar is the one carrying the refresh action.
    for (QToolBar* candidate : view->findChildren<QToolBar*>())
        if (candidate->actions().contains(view->refreshAction())) toolbar = candidate;
    ASSERT_NE(toolbar, nullptr);
    const int height = toolbar->height();
    // Top of the list in the view's coordinates; it must not move while the spinner shows.
    const int listTop = view->list()->mapTo(view.get(), QPoint()).y();

    auto refreshGate = fixture.backend->holdNextCall("refreshNow");
    view->refreshAction()->trigger();
    ASSERT_TRUE(view->isRefreshing());
    QCoreApplication::processEvents();
    // The spinner takes the button's place with no change in toolbar height or list position.
    EXPECT_EQ(toolbar->height(), height);
    EXPECT_EQ(view->list()->mapTo(view.get(), QPoint()).y(), listTop);
    refreshGate->open();
    ASSERT_TRUE(processEventsUntil([&] { return !view->isRefreshing(); }));
    EXPECT_EQ(toolbar->height(), height);
}

// Tagging without a mouse: with a message chosen, Tab reaches each action of the page, the focused
// one shows a mark a person can see, and Space presses it.
TEST_F(InboxViewTest, TabReachesEveryActionWithAVisibleMarkAndSpacePressesIt) {
    fixture.backend->setInbox(fixture.account(0), {makeMessage("m1", fixture.account(0), "First")});
    showLoaded();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    select(0);
    MessageDetailView* detail = view->detailView();
    ASSERT_NE(detail, nullptr);
    std::vector<std::string> pressed;
    QObject::connect(view.get(), &InboxView::markSpamRequested, [&] { pressed.push_back("Mark spam"); });
    QObject::connect(view.get(), &InboxView::moveToFolderRequested, [&] { pressed.push_back("Move to folder"); });
    QObject::connect(view.get(), &InboxView::hideRequested, [&] { pressed.push_back("Hide"); });
    QObject::connect(view.get(), &InboxView::refreshingChanged, [&] {
        if (view->isRefreshing()) pressed.push_back("Refresh");
    });

    // More Tabs than the page has stops: a button not reached by then never is.
    constexpr int tabLimit = 40;
    struct Case {
        QAction* action;
        std::string name;
    };
    // Refresh last: while it runs, its button gives way to the spinner.
    for (const Case& c : {Case{detail->markSpamAction(), "Mark spam"}, Case{detail->moveToFolderAction(), "Move to folder"},
                          Case{detail->hideAction(), "Hide"}, Case{view->refreshAction(), "Refresh"}}) {
        SCOPED_TRACE(c.name);
        QWidget* button = nullptr;
        // The tool button that shows the action is found among the action's associated widgets.
        for (QObject* shown : c.action->associatedObjects())
            if (auto* widget = qobject_cast<QToolButton*>(shown)) button = widget;
        ASSERT_NE(button, nullptr);
        // Each case starts tabbing from the list, so the stops are counted from the same place.
        view->list()->setFocus(Qt::OtherFocusReason);
        // A snapshot without focus, compared below to find the pixels the focus mark changed.
        const QImage unfocused = button->grab().toImage();
        for (int tabs = 0; tabs < tabLimit && QApplication::focusWidget() != button; ++tabs)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), button);
        // A ring around the title at the least: more than its height in pixels.
        EXPECT_GT(visibleMarkPixels(button->grab().toImage(), unfocused), button->height());
        // Space presses the focused button, which must hand on this case's action last.
        QTest::keyClick(button, Qt::Key_Space);
        ASSERT_FALSE(pressed.empty());
        EXPECT_EQ(pressed.back(), c.name);
    }
    // Four presses, one per action, each recorded once.
    EXPECT_EQ(pressed.size(), 4u);
    // Waits for the refresh started by the last press to end.
    ASSERT_TRUE(processEventsUntil([&] { return !view->isRefreshing(); }));
}

}  // namespace
}  // namespace qh::test
