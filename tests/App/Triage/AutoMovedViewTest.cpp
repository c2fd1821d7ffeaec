/*
 * Tests the log of automatically moved messages as the view shows it: rows sorted newest first, a
 * destination and status for each, and a Restore button only on entries not yet restored that are
 * not hidden. The fixture builds a view model over a faulty storage client, with no mail providers
 * unless a test adds one. The view sits on top of it with its clock pinned to one moment. Each
 * test seeds the client's inner store, shows the view and pumps events until loading ends.
 * Restores are driven by clicking the cell and answering the question. Counts of named calls in
 * the storage plan show whether a reload, a log update or a rule deletion ran.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/FaultyStorageClient.h"
#include "Features/State/AutoMovedViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

// The view reads this moment as now, so "When" texts hold however slowly the test runs.
const Date shownAt = Date::now();

// Derives the message ID from the subject, so each subject gets its own ID. The move time is
// secondsAgo before shownAt, so 10 reads as "10 seconds" to a view whose clock returns shownAt.
AutoMoveLogEntry makeEntry(const UUID& accountID, RuleDestination destination, bool restored,
                           const std::string& subject, double secondsAgo,
                           std::optional<UUID> ruleID = std::nullopt) {
    AutoMoveLogEntry entry;
    entry.id = UUID::random();
    entry.accountID = accountID;
    entry.messageID = MessageID{ProviderKind::gmail, "msg-" + subject};
    entry.messageSnapshot =
        MessageSnapshot{EmailAddress::make("s@x.org", std::string("Sender")), subject, shownAt};
    entry.ruleID = ruleID;
    entry.movedAt = shownAt - secondsAgo;
    entry.restored = restored;
    entry.destination = std::move(destination);
    return entry;
}

class AutoMovedViewTest : public testing::Test {
  protected:
    void SetUp() override {
        // No providers are given, so storage is the only source the view model reads from here.
        vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{fixture.account()},
                                                  AutoMovedViewModel::ProviderMap{}, storage);
        view = std::make_unique<AutoMovedView>(vm.get(), fixture.env.get());
        view->setClock([] { return shownAt; });
        // A fixed size lays the table out, so visualRect gives clickRestore a real cell to hit.
        view->resize(900, 500);
    }
    // The view is dropped before the view model because it was given a raw pointer to it. Tests
    // also call this by hand before building a new pair.
    void TearDown() override {
        view.reset();
        vm.reset();
    }
    void showLoaded() {
        view->show();
        ASSERT_TRUE(processEventsUntil([&] { return !vm->isLoading(); }));
    }
    QString cell(int row, int column) const { return view->model()->index(row, column).data().toString(); }
    // Whether the row's last cell draws a Restore button.
    bool offersRestore(int row) const {
        // The restore column draws its buttons through a CellButtonsDelegate. A row offers Restore
        // only when that delegate's titles for the cell are exactly that one button.
        auto* delegate = qobject_cast<triage::CellButtonsDelegate*>(
            view->table()->itemDelegateForColumn(AutoMovedTableModel::restoreColumn));
        return delegate->titles(view->model()->index(row, AutoMovedTableModel::restoreColumn)) ==
               QStringList{"Restore"};
    }
    void clickRestore(int row) {
        // Clicks 12 pixels in from the cell's left edge at half its height, on the table's
        // viewport, where cell mouse events go.
        const QRect cellRect =
            view->table()->visualRect(view->model()->index(row, AutoMovedTableModel::restoreColumn));
        QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {},
                          cellRect.topLeft() + QPoint(12, cellRect.height() / 2));
    }

    // Presses a button of the restore question; a missing question or button fails the test
    // instead of crashing the whole binary.
    testing::AssertionResult answerRestore(const QString& buttonText) {
        triage::ConfirmDialog* alert = view->restoreAlert();
        if (!alert) return testing::AssertionFailure() << "no restore question is showing";
        QPushButton* button = alert->button(buttonText);
        if (!button) return testing::AssertionFailure() << "the restore question has no \"" << buttonText.toStdString() << "\"";
        button->click();
        return testing::AssertionSuccess();
    }

    TriageFixture fixture;
    // plan() counts, fails and hooks named calls. inner() is the store the tests seed directly.
    // Declared before vm and view, it is destroyed after both.
    std::shared_ptr<FaultyStorageClient> storage = std::make_shared<FaultyStorageClient>();
    std::unique_ptr<AutoMovedViewModel> vm;
    std::unique_ptr<AutoMovedView> view;
};

// Four entries inserted out of time order come back sorted by how long ago they moved: 10, 20, 40
// and 50 seconds.
TEST_F(AutoMovedViewTest, RowsShowDestinationStatusAndRestoreNewestFirst) {
    storage->inner().insertLogEntry(
        makeEntry(fixture.account(), RuleDestination::hide(), false, "hidden", 50));
    storage->inner().insertLogEntry(makeEntry(fixture.account(), RuleDestination::spam(), false, "spam", 10));
    storage->inner().insertLogEntry(
        makeEntry(fixture.account(), RuleDestination::folder("Deals"), true, "restored", 40));
    storage->inner().insertLogEntry(
        makeEntry(fixture.account(), RuleDestination::folder("Deals"), false, "folder", 20));
    showLoaded();
    struct Expected {
        QString subject, destination, status;
        bool restore;
    };
    // A restored entry reads "Restored" whatever its folder, and a hidden one reads "Hidden".
    // Neither offers Restore, so clicking those rows sets no pending restore.
    const Expected rows[] = {
        {"spam", "Spam", "In Spam", true},
        {"folder", "Deals", "In Deals", true},
        {"restored", "Deals", "Restored", false},
        {"hidden", "Hidden", "Hidden", false},
    };
    ASSERT_EQ(view->model()->rowCount(), 4);
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(rows[row].subject.toStdString());
        EXPECT_EQ(cell(row, AutoMovedTableModel::subjectColumn), rows[row].subject);
        EXPECT_EQ(cell(row, AutoMovedTableModel::fromColumn), "Sender");
        EXPECT_EQ(cell(row, AutoMovedTableModel::destinationColumn), rows[row].destination);
        EXPECT_EQ(cell(row, AutoMovedTableModel::statusColumn), rows[row].status);
        EXPECT_EQ(offersRestore(row), rows[row].restore);
        clickRestore(row);
        EXPECT_EQ(view->pendingRestore().has_value(), rows[row].restore);
        // Rejecting the question and pumping events clears the pending restore before the next row
        // is clicked.
        if (view->restoreAlert()) view->restoreAlert()->reject();
        QCoreApplication::processEvents();
        EXPECT_FALSE(view->pendingRestore());
    }
    // Row 0 moved 10 seconds before shownAt, and the clock returns shownAt, so the text is exact
    // however long the test ran.
    EXPECT_EQ(cell(0, AutoMovedTableModel::whenColumn), "10 seconds");
    // Seven columns: the first and the restore column have no title.
    const QString headers[] = {"", "When", "From", "Subject", "Destination", "Status", ""};
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(view->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
                  headers[column]);
    EXPECT_EQ(view->table()->columnWidth(AutoMovedTableModel::whenColumn), 120);
}

TEST_F(AutoMovedViewTest, RestoreAsksThenRestoresAndReloads) {
    const UUID ruleID = UUID::random();
    storage->inner().insertRule(makeRule(fixture.account(), {RuleClause::subjectContains("x")}));
    AutoMoveLogEntry entry =
        makeEntry(fixture.account(), RuleDestination::spam(), false, "Weekly <deals>", 5, ruleID);
    storage->inner().insertLogEntry(entry);
    showLoaded();

    clickRestore(0);
    ASSERT_TRUE(view->restoreAlert());
    // The subject is quoted as it stands, angle brackets included.
    EXPECT_EQ(
        view->restoreAlert()->message(),
        "Restore this message and choose whether to also delete the rule that caught it (Weekly <deals>).");
    EXPECT_TRUE(showsText(view->restoreAlert(), "Restore message?"));

    // Counting list calls before answering lets the wait below tell the reload that follows the
    // restore from the first load.
    const int loadsBefore = storage->plan().count("listLogEntries");
    ASSERT_TRUE(answerRestore("Restore message only"));
    EXPECT_FALSE(view->pendingRestore());  // the question closes at once
    ASSERT_TRUE(processEventsUntil(
        [&] { return storage->plan().count("listLogEntries") > loadsBefore && !vm->isLoading(); }));
    // One log update and no rule deletion is what "Restore message only" leaves behind. The
    // reloaded row then reads as restored and offers nothing.
    EXPECT_EQ(storage->plan().count("updateLogEntry"), 1);
    EXPECT_EQ(storage->plan().count("deleteRule"), 0);
    EXPECT_EQ(cell(0, AutoMovedTableModel::statusColumn), "Restored");
    EXPECT_FALSE(triage::canRestore(view->model()->entry(0)));
    EXPECT_TRUE(view->restoreErrorText().isEmpty());
}

// A restore whose move back or whose log update failed says so, and the row stays as it was.
TEST_F(AutoMovedViewTest, FailedRestoreShowsItsErrorAndStillReloads) {
    // rulesDeleted records whether the rule deletion still ran when the given step failed. It did
    // not when the provider's move back failed, and it did when only the log update failed.
    struct Case {
        const char* failingStep;
        std::string error;
        int rulesDeleted;
    };
    const Case cases[] = {
        {"provider restoreFromSpam", "network(\"connection reset\")", 0},
        {"storage updateLogEntry", "store is read-only", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingStep);
        // Each case starts over with a fresh storage client, provider, view model and view. The
        // clock is not pinned here, since no case reads the When column.
        TearDown();
        Account account;
        account.id = fixture.account();
        auto provider = std::make_shared<FaultyMailProvider>(account);
        storage = std::make_shared<FaultyStorageClient>();
        // The failing step's name picks whether the provider or the storage client gets the
        // planned failure.
        if (std::string(c.failingStep).starts_with("provider"))
            provider->plan().fail("restoreFromSpam", ProviderError::network("connection reset"));
        else
            storage->plan().fail("updateLogEntry", std::runtime_error(c.error));
        storage->inner().insertLogEntry(
            makeEntry(fixture.account(), RuleDestination::spam(), false, "one", 5, UUID::random()));
        // The store's case has no mailbox to move back from, as in cloud mode.
        AutoMovedViewModel::ProviderMap providers;
        if (std::string(c.failingStep).starts_with("provider")) providers[fixture.account()] = provider;
        vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{fixture.account()}, providers, storage);
        view = std::make_unique<AutoMovedView>(vm.get(), fixture.env.get());
        showLoaded();
        clickRestore(0);
        const int loadsBefore = storage->plan().count("listLogEntries");
        ASSERT_TRUE(answerRestore("Restore + delete the rule"));
        ASSERT_TRUE(processEventsUntil(
            [&] { return storage->plan().count("listLogEntries") > loadsBefore && !vm->isLoading(); }));
        EXPECT_EQ(storage->plan().count("deleteRule"), c.rulesDeleted);
        // The provider's error shows in its network form, the storage error as its exception
        // message.
        EXPECT_EQ(view->restoreErrorText().toStdString(), c.error);
        // After the failed restore and its reload, the row still reads "In Spam".
        EXPECT_EQ(cell(0, AutoMovedTableModel::statusColumn), "In Spam");

        // The next restore clears the old error when it starts.
        clickRestore(0);
        ASSERT_TRUE(answerRestore("Restore message only"));
        // The error clears as soon as the second restore starts, before it has any result.
        EXPECT_TRUE(view->restoreErrorText().isEmpty());
        // The second restore is left to finish before the loop tears this view down.
        ASSERT_TRUE(waitForRunningCalls(0));
    }
}

// A restore the server holds (the message back in the inbox, its original kept) shows the refusal
// until a poll lets it finish and marks the entry: then nothing refused is left, and it goes.
TEST_F(AutoMovedViewTest, TheRefusalOfAHeldRestoreGoesOnceItsEntryReadsRestored) {
    // Rebuilt with a provider whose move back from spam fails with an UnsettledMovesError carrying
    // the refusal.
    TearDown();
    const std::string refusal = "1 restored message could not be removed from Junk: expunge failed";
    Account account;
    account.id = fixture.account();
    auto provider = std::make_shared<FaultyMailProvider>(account);
    provider->plan().fail("restoreFromSpam", UnsettledMovesError(refusal));
    storage = std::make_shared<FaultyStorageClient>();
    // "one" moved 5 seconds ago and "two" 10, so the held entry is row 0, the one clicked below.
    const auto held = makeEntry(fixture.account(), RuleDestination::spam(), false, "one", 5, UUID::random());
    storage->inner().insertLogEntry(held);
    storage->inner().insertLogEntry(makeEntry(fixture.account(), RuleDestination::spam(), false, "two", 10));
    vm = std::make_unique<AutoMovedViewModel>(std::vector<UUID>{fixture.account()},
                                              AutoMovedViewModel::ProviderMap{{fixture.account(), provider}}, storage);
    view = std::make_unique<AutoMovedView>(vm.get(), fixture.env.get());
    showLoaded();
    // Starts a load the way a poll would, not through a restore. It waits until the list count
    // rises and loading ends.
    const auto reload = [&] {
        const int loadsBefore = storage->plan().count("listLogEntries");
        vm->load(AutoMovedView::loadLimit);
        return processEventsUntil(
            [&] { return storage->plan().count("listLogEntries") > loadsBefore && !vm->isLoading(); });
    };
    clickRestore(0);
    const int loadsBefore = storage->plan().count("listLogEntries");
    ASSERT_TRUE(answerRestore("Restore message only"));
    ASSERT_TRUE(processEventsUntil(
        [&] { return storage->plan().count("listLogEntries") > loadsBefore && !vm->isLoading(); }));
    EXPECT_EQ(view->restoreErrorText().toStdString(), refusal);
    EXPECT_EQ(cell(0, AutoMovedTableModel::statusColumn), "In Spam");

    ASSERT_TRUE(reload());  // a poll that changed the log, not this restore
    EXPECT_EQ(view->restoreErrorText().toStdString(), refusal);

    // Marks the held entry restored straight in the inner store, so only the next load can show
    // it.
    storage->inner().updateLogEntry(held.id);  // as the poll that lets it finish does
    ASSERT_TRUE(reload());
    EXPECT_EQ(cell(0, AutoMovedTableModel::statusColumn), "Restored");
    // Once the reloaded row reads "Restored", no refused entry is left and the refusal text goes
    // with it.
    EXPECT_TRUE(view->restoreErrorText().isEmpty()) << "the old refusal stays";
    ASSERT_TRUE(waitForRunningCalls(0));
}

TEST_F(AutoMovedViewTest, LoadingAndErrorLine) {
    // Only the first list call fails (the trailing 1), so the reload below can succeed.
    storage->plan().fail("listLogEntries", std::runtime_error("disk I/O error"), 1);
    showLoaded();
    EXPECT_EQ(view->errorText(), "disk I/O error");
    // A failed load shows its error over an empty table with its headers, not the loading state.
    EXPECT_FALSE(view->showsLoading());  // an empty table with its headers
    EXPECT_TRUE(view->table()->isVisibleTo(view.get()));

    Gate gate;
    // The hook blocks the next list call on the gate, holding the load open so the test can see
    // the loading state.
    storage->plan().hook("listLogEntries", [&] { gate.wait(); });
    vm->load(AutoMovedView::loadLimit);
    EXPECT_TRUE(view->showsLoading());
    EXPECT_EQ(view->errorText(), "disk I/O error");  // kept until the reload ends
    gate.open();
    ASSERT_TRUE(processEventsUntil([&] { return !vm->isLoading(); }));
    // The error line clears only when the successful reload finishes.
    EXPECT_TRUE(view->errorText().isEmpty());
}

}  // namespace
}  // namespace qh::test
