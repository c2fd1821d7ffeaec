/*
 * Drives the triage pages end to end against seeded in-memory demo data. FakeModeStack seeds
 * storage, wires a LocalBackend into an AppEnvironment and waits for its reload before any view is
 * built. The test marks a message as spam from the inbox detail view, then commits a domain-wide
 * rule through the tagging popover. It then checks the rule's row and hit count and restores one
 * message from the auto-moved log. The inbox is reloaded after each change to count what remains.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/RulesListView.h"
#include "App/Triage/TaggingPopover.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/FakeFixture.h"
#include "Features/State/InboxViewModel.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "TriageTestSupport.h"

namespace qh::test {
namespace {

// The fake mode's stack: the demo account in a store, its seeded mailbox, the local backend.
struct FakeModeStack {
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::shared_ptr<InMemoryMailProvider> provider;
    std::unique_ptr<AppEnvironment> env;
    UUID accountID;

    FakeModeStack() {
        // The seed returns both provider and account, and both are kept because the backend's
        // provider map is keyed by that account's ID.
        auto seeded = FakeFixture::seed(*storage);
        provider = seeded->provider;
        accountID = seeded->account.id;
        auto backend = std::make_shared<LocalBackend>(
            storage, LocalBackend::ProviderMap{{accountID, provider}}, nullptr, nullptr, 120);
        env = std::make_unique<AppEnvironment>(backend);
        // Views query the environment's sources, so the reload must finish before any view model
        // is created.
        awaitSuccess(env->reload());
    }
    // Shutdown is awaited in the destructor body, so it completes before any member is destroyed.
    ~FakeModeStack() { await(env->shutdown()); }
};

// Every page on the demo data: tag a message as spam by its sender's domain, find the rule with
// its hits, restore one moved message from the log.
TEST(TriageFlow, TagAsSpamSeeTheRuleRestoreFromTheLog) {
    FakeModeStack stack;
    const std::vector<UUID> accounts{stack.accountID};

    InboxViewModel inboxVM(stack.env->inboxSource(), accounts);
    InboxView inbox(&inboxVM, stack.env.get(), [] { return succeededFuture(); });
    inbox.resize(1000, 600);
    inbox.show();
    // Waits until all six seeded messages are listed and loading has stopped, so the selection
    // below refers to a loaded message.
    ASSERT_TRUE(processEventsUntil([&] { return inboxVM.messages().size() == 6 && !inboxVM.isLoading(); }));
    inboxVM.setSelectedAccountMessageID(AccountMessageID{stack.accountID, MessageID{ProviderKind::gmail, "m1"}});
    ASSERT_TRUE(inbox.detailView());
    std::optional<Message> tagged;
    // The signal only hands over the message, so the test builds the popover itself from the
    // captured copy.
    QObject::connect(&inbox, &InboxView::markSpamRequested,
                     [&](const Message& message) { tagged = message; });
    inbox.detailView()->markSpamAction()->trigger();
    ASSERT_TRUE(tagged);

    bool committed = false;
    auto taggingVM = sharedQObject(new TaggingPopoverViewModel(*tagged, stack.env->ruleApplier(),
                                                               stack.env->folderManager(), std::nullopt,
                                                               TaggingPopoverViewModel::Mode::spamLocked));
    TaggingPopover popover(
        taggingVM, [] {}, [&] { committed = true; });
    popover.show();
    // Enabling the From clause and choosing domain granularity widens the match from one sender to
    // the whole domain, so the preview counts m1 plus one other message.
    popover.fromToggle()->click();
    popover.fromPicker()
        ->segmentButton(static_cast<int>(TaggingPopoverViewModel::Granularity::domain))
        ->click();
    ASSERT_TRUE(processEventsUntil(
        [&] { return popover.previewLabel()->text() == "Will move this message + 1 other matching."; }));
    popover.commitButton()->click();
    // Committing completes asynchronously, so the test polls until the commit callback fires.
    ASSERT_TRUE(processEventsUntil([&] { return committed; }));
    awaitSuccess(inboxVM.load());
    // Six messages minus the two moved to spam leaves four.
    EXPECT_EQ(inboxVM.messages().size(), 4u);  // both Lumenforge messages went to spam

    RulesListViewModel rulesVM(
        accounts, stack.env->storage(), [&](const Rule& rule) { return stack.env->updateRule(rule); },
        [&](const UUID& id) { return stack.env->deleteRule(id); });
    RulesListView rules(&rulesVM, stack.env.get());
    rules.show();
    // Exactly one rule is expected: the one just committed.
    ASSERT_TRUE(processEventsUntil([&] { return rules.model()->rowCount() == 1 && !rulesVM.isLoading(); }));
    auto ruleCell = [&](int column) { return rules.model()->index(0, column).data().toString(); };
    EXPECT_EQ(ruleCell(RulesTableModel::clausesColumn), "from @ lumenforge.example");
    EXPECT_EQ(ruleCell(RulesTableModel::destinationColumn), "Spam");
    // The hit count of 2 matches the two messages moved at commit.
    EXPECT_EQ(ruleCell(RulesTableModel::hitsColumn), "2");

    AutoMovedViewModel logVM(accounts, stack.env->providers(), stack.env->storage());
    AutoMovedView log(&logVM, stack.env.get());
    log.resize(1000, 400);
    log.show();
    ASSERT_TRUE(processEventsUntil([&] { return log.model()->rowCount() == 2 && !logVM.isLoading(); }));
    int m1Row = -1;
    // Row order isn't assumed, so m1 is found by its message ID.
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(log.model()->index(row, AutoMovedTableModel::statusColumn).data().toString(), "In Spam");
        if (log.model()->entry(row).messageID.value == "m1") m1Row = row;
    }
    ASSERT_GE(m1Row, 0);
    log.requestRestore(m1Row);
    ASSERT_TRUE(log.restoreAlert());
    log.restoreAlert()->button("Restore message only")->click();
    // Restoring marks an entry as restored rather than removing it, so the row count stays at two.
    ASSERT_TRUE(processEventsUntil([&] {
        return !logVM.isLoading() && log.model()->rowCount() == 2 &&
               std::any_of(logVM.entries().begin(), logVM.entries().end(),
                           [](const AutoMoveLogEntry& e) { return e.restored; });
    }));
    for (int row = 0; row < 2; ++row) {
        const bool isM1 = log.model()->entry(row).messageID.value == "m1";
        EXPECT_EQ(log.model()->index(row, AutoMovedTableModel::statusColumn).data().toString(),
                  isM1 ? "Restored" : "In Spam");
    }
    awaitSuccess(inboxVM.load());
    // Four messages plus the restored m1 gives five.
    EXPECT_EQ(inboxVM.messages().size(), 5u);  // m1 is back
}

}  // namespace
}  // namespace qh::test
