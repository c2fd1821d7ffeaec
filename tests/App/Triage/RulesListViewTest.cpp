/*
 * Tests drive a RulesListView over a RulesListViewModel whose storage is a FaultyStorageClient.
 * Rules and their hit log entries are seeded straight into the store's inner client. Reloads are
 * awaited by counting "listRules" in the storage's plan. The fixture's update and delete callbacks
 * run the storage call through runBlocking, and they throw when failUpdate or failDelete is set.
 * Each test then checks how the table, its filter, the delete alert, the editor sheet and the
 * table's current row respond to success and failure. Keyboard tests activate the window first and
 * wait for it, so key clicks and focus reach the table.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "App/Triage/EditRuleSheet.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/TextStyle.h"
#include "Engine/FaultyStorageClient.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

class RulesListViewTest : public testing::Test {
  protected:
    void SetUp() override {
        // The view model lists only the fixture's account. The two lambdas are the save and delete
        // operations it calls, each handing back what runBlocking yields for the work inside it.
        // updates counts every save attempt, including those made to fail.
        vm = std::make_unique<RulesListViewModel>(
            std::vector<UUID>{fixture.account()}, storage,
            [this](const Rule& rule) {
                return runBlocking([this, rule] {
                    ++updates;
                    // Throwing before storage->updateRule leaves the stored rule as it was, so a
                    // failed save shows the old row after reload.
                    if (failUpdate) throw std::runtime_error("rule is stale");
                    storage->updateRule(rule);
                    return rule;
                });
            },
            [this](const UUID& id) {
                return runBlocking([this, id] {
                    // Throwing before storage->deleteRule keeps the rule in the store;
                    // FailedDeleteShowsItsErrorAndKeepsTheRule relies on it still being listed.
                    if (failDelete) throw std::runtime_error("cannot delete");
                    storage->deleteRule(id);
                });
            });
        // The view keeps a plain pointer to vm. view is declared after vm, so it is destroyed
        // before the view model it points at.
        view = std::make_unique<RulesListView>(vm.get(), fixture.env.get());
        // A fixed size, so the column widths and the cell rectangles the tests click do not vary
        // with the default window size.
        view->resize(900, 500);
    }
    void showLoaded() {
        view->show();
        // Rows exist only once the view model has finished loading. The event loop is pumped until
        // then, and the test fails if loading never ends.
        ASSERT_TRUE(processEventsUntil([&] { return !vm->isLoading(); }));
    }
    void waitForReload(int loadsBefore) {
        // Waiting for isLoading alone could pass before the reload even began. The new "listRules"
        // call beyond loadsBefore proves the reload started, and the cleared loading flag proves
        // it ended.
        ASSERT_TRUE(processEventsUntil(
            [&] { return storage->plan().count("listRules") > loadsBefore && !vm->isLoading(); }));
    }
    // Reads the display text through the view's model, which is the filtered one, so row numbers
    // follow the current search.
    QString cell(int row, int column) const { return view->model()->index(row, column).data().toString(); }
    Rule addRule(std::vector<RuleClause> clauses, RuleDestination destination, double secondsAgo, int hits,
                 Combinator combinator = Combinator::any) {
        // Seeds the store through inner(), outside the view model, so the rule appears only on the
        // view's next load. createdAt lies secondsAgo in the past, and the table lists newest
        // first: a rule 10 s old sits above one 100 s old.
        Rule rule = makeRule(fixture.account(), std::move(clauses), std::move(destination), combinator);
        rule.createdAt = Date::now() - secondsAgo;
        storage->inner().insertRule(rule);
        // One log entry per hit carrying the rule's id; the hits column shows how many there are.
        for (int i = 0; i < hits; ++i) {
            AutoMoveLogEntry entry;
            entry.id = UUID::random();
            entry.accountID = fixture.account();
            entry.ruleID = rule.id;
            storage->inner().insertLogEntry(entry);
        }
        return rule;
    }

    TriageFixture fixture;
    std::shared_ptr<FaultyStorageClient> storage = std::make_shared<FaultyStorageClient>();
    std::unique_ptr<RulesListViewModel> vm;
    std::unique_ptr<RulesListView> view;
    int updates = 0;
    bool failUpdate = false;
    bool failDelete = false;
};

TEST_F(RulesListViewTest, RowsShowCombinatorClausesDestinationAndHits) {
    addRule({RuleClause::from(AddressMatch::domain("shop.example")), RuleClause::subjectContains("sale")},
            RuleDestination::folder("Deals"), 100, 1, Combinator::all);
    addRule({RuleClause::fromNameContains("Lumen")}, RuleDestination::hide(), 10, 0);
    showLoaded();
    ASSERT_EQ(view->model()->rowCount(), 2);
    // The hide rule was added 10 s ago and the folder rule 100 s ago, so the hide rule is row 0.
    // Its combinator defaults to any.
    EXPECT_EQ(cell(0, RulesTableModel::combinatorColumn), "ANY");  // newest first
    EXPECT_EQ(cell(0, RulesTableModel::clausesColumn), "from name \u2287 \"Lumen\"");
    EXPECT_EQ(cell(0, RulesTableModel::destinationColumn), "Hidden");
    EXPECT_EQ(cell(0, RulesTableModel::hitsColumn), "0");
    EXPECT_EQ(cell(1, RulesTableModel::combinatorColumn), "ALL");
    EXPECT_EQ(cell(1, RulesTableModel::clausesColumn), "from @ shop.example, subject \u2287 \"sale\"");
    EXPECT_EQ(cell(1, RulesTableModel::destinationColumn), "Deals");
    EXPECT_EQ(cell(1, RulesTableModel::hitsColumn), "1");
    // Expected pixel widths by column index; -1 marks the one column whose width is not checked.
    const int widths[] = {8, 80, -1, 100, 60, 140};
    for (int column = 0; column < 6; ++column)
        if (widths[column] > 0) {
            EXPECT_EQ(view->table()->columnWidth(column), widths[column]);
        }

    // The filter narrows the table and an empty result keeps the headers.
    view->setSearchQuery(" DEALS ");
    ASSERT_EQ(view->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, RulesTableModel::destinationColumn), "Deals");
    view->setSearchQuery("nothing like it");
    EXPECT_EQ(view->model()->rowCount(), 0);
    // With zero matching rows the table itself stays shown, rather than being swapped for an
    // empty-state widget.
    EXPECT_TRUE(view->table()->isVisibleTo(view.get()));
    view->setSearchQuery("");
    EXPECT_EQ(view->model()->rowCount(), 2);
}

TEST_F(RulesListViewTest, DeleteAsksWithTheHitCountThenDeletesAndReloads) {
    addRule({RuleClause::subjectContains("a")}, RuleDestination::hide(), 10, 1);
    showLoaded();
    view->requestDelete(0);
    ASSERT_TRUE(view->deleteAlert());
    // The alert's text carries the rule's hit count, here the single log entry seeded by addRule.
    EXPECT_EQ(view->deleteAlert()->message(),
              "Delete this rule? Already-moved messages stay in Spam (1 hits so far). Future mail will no "
              "longer match this rule.");
    view->deleteAlert()->button("Cancel")->click();
    QCoreApplication::processEvents();
    // Cancel clears the pending delete without touching the store.
    EXPECT_FALSE(view->pendingDelete());

    view->requestDelete(0);
    const int loadsBefore = storage->plan().count("listRules");
    view->deleteAlert()->button("Delete")->click();
    // The pending delete is cleared as soon as Delete is clicked, before the reload that follows
    // it completes.
    EXPECT_FALSE(view->pendingDelete());
    waitForReload(loadsBefore);
    EXPECT_EQ(view->model()->rowCount(), 0);
    // A successful delete leaves no error text.
    EXPECT_TRUE(view->deleteErrorText().isEmpty());
}

// "Delete" is destructive in the row and in the alert: drawn in red, while "Edit" is not.
TEST_F(RulesListViewTest, DeleteIsDrawnAsTheDestructiveRole) {
    addRule({RuleClause::subjectContains("sale")}, RuleDestination::spam(), 10, 0);
    showLoaded();
    QTableView* table = view->findChild<QTableView*>();
    ASSERT_TRUE(table);
    auto* delegate = qobject_cast<triage::CellButtonsDelegate*>(
        table->itemDelegateForColumn(RulesTableModel::actionsColumn));
    ASSERT_TRUE(delegate);
    const QModelIndex cell = view->model()->index(0, RulesTableModel::actionsColumn);
    QStyleOptionViewItem option;
    option.initFrom(table);
    option.rect = table->visualRect(cell);
    option.font = table->font();
    // The option is built like the table's own for that cell, so these rectangles match where the
    // delegate painted its Edit and Delete buttons, in that order.
    const std::vector<QRect> buttons = delegate->buttonRects(option, delegate->titles(cell));
    ASSERT_EQ(buttons.size(), 2u);
    const QImage drawn = table->viewport()->grab().toImage();
    auto redPixels = [&](const QRect& rect) {
        int count = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor pixel = drawn.pixelColor(x, y);
                // A pixel counts as red when its red channel is above 150 and green and blue are
                // both below 110; the grey and white of a plain button fail this.
                count += pixel.red() > 150 && pixel.green() < 110 && pixel.blue() < 110 ? 1 : 0;
            }
        return count;
    };
    EXPECT_EQ(redPixels(buttons[0]), 0) << "Edit";
    EXPECT_GT(redPixels(buttons[1]), 5) << "Delete";

    view->requestDelete(0);
    ASSERT_TRUE(view->deleteAlert());
    // The alert's Delete button must use exactly the destructive palette's button text colour, and
    // Cancel must not.
    const QColor red =
        destructivePalette(QApplication::palette()).color(QPalette::Active, QPalette::ButtonText);
    EXPECT_EQ(view->deleteAlert()->button("Delete")->palette().color(QPalette::Active, QPalette::ButtonText),
              red);
    EXPECT_NE(view->deleteAlert()->button("Cancel")->palette().color(QPalette::Active, QPalette::ButtonText),
              red);
    view->deleteAlert()->button("Cancel")->click();
}

TEST_F(RulesListViewTest, FailedDeleteShowsItsErrorAndKeepsTheRule) {
    addRule({RuleClause::subjectContains("a")}, RuleDestination::spam(), 10, 0);
    failDelete = true;
    // failDelete makes the delete callback throw, but the view model still reloads, as
    // waitForReload checks below.
    showLoaded();
    view->requestDelete(0);
    const int loadsBefore = storage->plan().count("listRules");
    view->deleteAlert()->button("Delete")->click();
    waitForReload(loadsBefore);
    EXPECT_EQ(view->model()->rowCount(), 1);
    // The error text is the thrown exception's message as it stands.
    EXPECT_EQ(view->deleteErrorText(), "cannot delete");
}

TEST_F(RulesListViewTest, EditorSavesThroughTheViewModelAndReloads) {
    addRule({RuleClause::subjectContains("old")}, RuleDestination::spam(), 10, 0);
    fixture.backend->setFolders({"Archive"});
    showLoaded();
    view->requestEdit(0);
    EditRuleSheet* editor = view->editor();
    ASSERT_TRUE(editor);
    // Folders arrive asynchronously from the backend. Waiting for them keeps the edit and save
    // below from racing the listing.
    ASSERT_TRUE(processEventsUntil([&] { return editor->folders() == std::vector<std::string>{"Archive"}; }));
    // Value field 0 belongs to the rule's only clause, the subject clause added with "old".
    editor->valueField(0)->clear();
    QTest::keyClicks(editor->valueField(0), "new");
    const int loadsBefore = storage->plan().count("listRules");
    editor->saveButton()->click();
    waitForReload(loadsBefore);
    // Exactly one call reached the update callback, so the save was not repeated by the reload.
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(cell(0, RulesTableModel::clausesColumn), "subject \u2287 \"new\"");
    // The editor closes after the save's result is handled, later than the reload itself.
    ASSERT_TRUE(processEventsUntil([&] { return !view->pendingEdit(); }));

    // Cancelling reloads nothing.
    view->requestEdit(0);
    const int loadsAfter = storage->plan().count("listRules");
    view->editor()->cancelButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->pendingEdit());
    // No "listRules" call since the editor opened: cancelling leaves the table as loaded.
    EXPECT_EQ(storage->plan().count("listRules"), loadsAfter);
}

// Saved from the keyboard, the rule's row is the table's current one: the arrows and Space go on
// with it at once. Here the older of two rules, the second row.
TEST_F(RulesListViewTest, TheSavedRulesRowIsCurrentAfterTheSave) {
    // Created 100 s ago against the other's 10 s, so this older rule is the table's second row.
    const Rule older = addRule({RuleClause::subjectContains("old")}, RuleDestination::spam(), 100, 0);
    addRule({RuleClause::subjectContains("new")}, RuleDestination::spam(), 10, 0);
    showLoaded();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    view->table()->setFocus(Qt::TabFocusReason);
    // With no current cell, the first Down lands on row 0 and the second on row 1. Space then
    // presses that row's Edit button, as pendingEdit confirms.
    QTest::keyClick(view->table(), Qt::Key_Down);
    QTest::keyClick(view->table(), Qt::Key_Down);
    QTest::keyClick(view->table(), Qt::Key_Space);  // "Edit"
    ASSERT_TRUE(view->editor());
    ASSERT_EQ(view->pendingEdit()->rule.id, older.id);
    // Appends to "old", making the clause "older" as checked after the reload.
    QTest::keyClicks(view->editor()->valueField(0), "er");
    const int loadsBefore = storage->plan().count("listRules");
    QTest::keyClick(view->editor()->valueField(0), Qt::Key_Return);
    waitForReload(loadsBefore);
    ASSERT_TRUE(processEventsUntil([&] { return !view->pendingEdit(); }));
    view->activateWindow();  // as the window manager does when the sheet closes
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    EXPECT_EQ(QApplication::focusWidget(), view->table());
    // The reload rebuilt the rows, yet the saved rule's row, row 1, is current again.
    ASSERT_EQ(view->table()->currentIndex().row(), 1);
    EXPECT_EQ(cell(1, RulesTableModel::clausesColumn), "subject \u2287 \"older\"");

    QTest::keyClick(view->table(), Qt::Key_Space);
    ASSERT_TRUE(view->editor());
    EXPECT_EQ(view->pendingEdit()->rule.id, older.id);
    view->editor()->cancelButton()->click();
}

// Deleting the current rule from the keyboard leaves the row that takes its place current, the last
// row when it was the last: the arrows and Space go on from there.
TEST_F(RulesListViewTest, TheRowInTheDeletedRulesPlaceIsCurrent) {
    // One keyboard delete: how many Downs reach the row, which row must be current afterwards, and
    // the clause it must show.
    struct DeleteCase {
        const char* name;
        int downs;  // to the row deleted
        int currentAfter;
        const char* currentClause;
    };
    // Rows run newest first: "newest", "new", "old". Deleting row 0 leaves "new" at row 0, and
    // deleting row 1 leaves "old" at row 1. Deleting the last row leaves the new last row, row 1,
    // showing "new".
    const DeleteCase cases[] = {
        {"the first of three", 1, 0, "subject \u2287 \"new\""},
        {"the middle one", 2, 1, "subject \u2287 \"old\""},
        {"the last one", 3, 1, "subject \u2287 \"new\""},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, then seeds the same three rules.
        for (const Rule& rule : storage->inner().listRules(fixture.account())) storage->inner().deleteRule(rule.id);
        addRule({RuleClause::subjectContains("old")}, RuleDestination::spam(), 100, 0);
        addRule({RuleClause::subjectContains("new")}, RuleDestination::spam(), 10, 0);
        addRule({RuleClause::subjectContains("newest")}, RuleDestination::spam(), 1, 0);
        showLoaded();
        int loadsBefore = storage->plan().count("listRules");
        // From the second case on the view is already shown and idle, so showLoaded does not list
        // the reseeded rules; an explicit load does.
        vm->load();
        waitForReload(loadsBefore);
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        QTableView* table = view->table();
        // Clearing the current index makes the first Down land on row 0, so c.downs counts rows
        // from the top.
        table->setCurrentIndex({});
        table->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < c.downs; ++i) QTest::keyClick(table, Qt::Key_Down);
        QTest::keyClick(table, Qt::Key_Right);  // "Delete"
        QTest::keyClick(table, Qt::Key_Space);
        ASSERT_TRUE(view->deleteAlert());
        loadsBefore = storage->plan().count("listRules");
        view->deleteAlert()->button("Delete")->click();
        waitForReload(loadsBefore);
        ASSERT_EQ(view->model()->rowCount(), 2);
        // After the delete and its reload, the current row is where the deleted rule was, or the
        // last row when it was at the end.
        ASSERT_EQ(table->currentIndex().row(), c.currentAfter);
        EXPECT_EQ(cell(c.currentAfter, RulesTableModel::clausesColumn), QString::fromUtf8(c.currentClause));
    }
}

// A click on a row, outside its buttons, makes it the current one: the table shows its focus
// there, and the arrows and Space go on from it.
TEST_F(RulesListViewTest, AClickedRowIsCurrent) {
    addRule({RuleClause::subjectContains("old")}, RuleDestination::spam(), 100, 0);
    const Rule newer = addRule({RuleClause::subjectContains("new")}, RuleDestination::spam(), 10, 0);
    const Rule newest = addRule({RuleClause::subjectContains("newest")}, RuleDestination::spam(), 1, 0);
    showLoaded();
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTableView* table = view->table();
    for (const int column : {RulesTableModel::clausesColumn, RulesTableModel::hitsColumn}) {
        SCOPED_TRACE(column);
        // Focus starts in the search field, so the click itself must move the focus to the table.
        view->searchField()->setFocus(Qt::TabFocusReason);
        // Clicked in the clauses and in the hits column: both are outside the row's buttons.
        const QRect cell = table->visualRect(view->model()->index(1, column));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
        EXPECT_EQ(QApplication::focusWidget(), table);
        ASSERT_EQ(table->currentIndex().row(), 1);
        EXPECT_EQ(view->model()->row(1).rule.id, newer.id);

        // Keyboard navigation continues from the clicked row: Up reaches row 0, the newest rule.
        QTest::keyClick(table, Qt::Key_Up);
        ASSERT_EQ(table->currentIndex().row(), 0);
        QTest::keyClick(table, Qt::Key_Space);  // "Edit"
        ASSERT_TRUE(view->editor());
        EXPECT_EQ(view->pendingEdit()->rule.id, newest.id);
        view->editor()->cancelButton()->click();
        ASSERT_TRUE(processEventsUntil([&] { return !view->pendingEdit(); }));
        // The editor sheet took the window's activation; the next pass needs it back before its
        // clicks and keys.
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
}

}  // namespace
}  // namespace qh::test
