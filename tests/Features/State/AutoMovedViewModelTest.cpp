/*
 * Tests how AutoMovedViewModel loads the auto-move log of several accounts into one list and
 * restores a single entry. Each test seeds log entries and rules straight into the in-memory store
 * behind a FaultyStorageClient. It plans storage or provider faults, then drives load or restore.
 * The shared journal records the storage and provider calls in the order they happened, so a test
 * can check both which steps ran and their order. A test must call load before restore, because
 * restore acts only on an entry the view model currently lists.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Samples.h"
#include "Features/State/AutoMovedViewModel.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using test::failureOf;
using test::makeAccount;
using test::makeLogEntry;
using Lines = std::vector<std::string>;

// The default planned fault; its description is the text that load and restore are expected to
// report.
const ProviderError down = ProviderError::network("down");
// The IMAP provider's answer for a message that is no longer in the folder it was moved to.
const Error notInJunk("unexpectedResponse(\"Message 42 not found in Junk\")");

class AutoMovedViewModelTest : public ::testing::Test {
protected:
    // Providers default to empty, so a restore from this view model has no provider with which to
    // move a message back.
    std::unique_ptr<AutoMovedViewModel> makeViewModel(std::vector<UUID> accountIDs,
                                                      AutoMovedViewModel::ProviderMap providers = {}) {
        return std::make_unique<AutoMovedViewModel>(std::move(accountIDs), std::move(providers), storage);
    }
    AutoMoveLogEntry logged(const Account& account, double movedAt,
                            std::optional<UUID> ruleID = std::nullopt) {
        // movedAt is in seconds since the reference date; tests compare the returned entry with
        // vm->entries().
        auto entry = makeLogEntry(account.id, Date{movedAt}, ruleID);
        storage->inner().insertLogEntry(entry);
        return entry;
    }
    // Each journal line without the ids it names: "provider restoreFromSpam", "storage deleteRule".
    Lines callsMade() const {
        Lines calls;
        for (const auto& line : journal->lines()) {
            std::istringstream words(line);
            std::string who, op;
            // Only the first two words, caller and operation, are kept; the ids after them are
            // dropped so that expectations do not depend on generated values.
            words >> who >> op;
            calls.push_back(who + " " + op);
        }
        return calls;
    }

    Account a = makeAccount("a@example.com");
    Account b = makeAccount("b@example.com");
    Account c = makeAccount("c@example.com");
    // Storage and any provider built in a test write to this one journal, so its lines interleave
    // their calls in order.
    std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
    std::shared_ptr<test::FaultyStorageClient> storage =
        std::make_shared<test::FaultyStorageClient>(std::make_shared<InMemoryStorageClient>(), journal);
};

TEST_F(AutoMovedViewModelTest, MergesNewestFirstWithTiesInAccountOrder) {
    const auto a1 = logged(a, 100);
    const auto a2 = logged(a, 300);
    const auto b1 = logged(b, 300);
    const auto b2 = logged(b, 200);
    const auto b3 = logged(b, 50);
    auto vm = makeViewModel({b.id, a.id});

    // The limit of 2 applies per account before merging. a keeps a2(300) and a1(100); b keeps
    // b1(300) and b2(200) and drops b3(50). The tie at 300 puts b1 first because b is listed
    // first, giving b1, a2, b2, a1.
    awaitSuccess(vm->load(2));

    EXPECT_EQ(vm->entries(), (std::vector<AutoMoveLogEntry>{b1, a2, b2, a1}));
    EXPECT_EQ(vm->loadError(), std::nullopt);
    EXPECT_FALSE(vm->isLoading());
}

// Enough entries at a few times that a sort which reorders equal ones would show it.
TEST_F(AutoMovedViewModelTest, ManyEqualTimesKeepTheAccountOrderThenEachLogsOwnOrder) {
    constexpr int perAccount = 15;
    const std::vector<double> times{300, 100, 200};
    const std::vector<Account> loadOrder{c, a, b};
    std::vector<std::vector<AutoMoveLogEntry>> logs(loadOrder.size());
    // Each account gets 15 entries, cycling through the times 300, 100 and 200.
    for (int i = 0; i < perAccount; ++i)
        for (size_t account = 0; account < loadOrder.size(); ++account)
            logs[account].push_back(logged(loadOrder[account], times[i % times.size()]));
    // The expected order is each time newest first, then each account in load order, then each
    // account's entries in insertion order. Any reordering of equal times would break it.
    std::vector<AutoMoveLogEntry> expected;
    for (const double time : {300.0, 200.0, 100.0})
        for (const auto& log : logs)
            for (const auto& entry : log)
                if (entry.movedAt.secondsSinceReferenceDate == time) expected.push_back(entry);
    auto vm = makeViewModel({c.id, a.id, b.id});

    // The limit of 1000 exceeds the 45 entries, so nothing is cut.
    awaitSuccess(vm->load(1000));

    EXPECT_EQ(vm->entries(), expected);
}

TEST_F(AutoMovedViewModelTest, KeepsTheFirstFailureInAccountOrderAndShowsTheRest) {
    const auto a1 = logged(a, 100);
    // With these two plans, a's listing succeeds while b's and c's fail, with different errors.
    storage->plan().fail("listLogEntries", down, 2);
    storage->plan().fail("listLogEntries", ProviderError::network("later"), 3);
    auto vm = makeViewModel({a.id, b.id, c.id});

    // b's error is reported, not c's, because b comes first in account order; the count of 3 shows
    // c is still queried after b fails.
    EXPECT_EQ(failureOf(vm->load(1000)), down.description());

    EXPECT_EQ(vm->entries(), std::vector<AutoMoveLogEntry>{a1});
    EXPECT_EQ(vm->loadError(), down.description());
    EXPECT_EQ(storage->plan().count("listLogEntries"), 3);

    // Now a's listing fails too, and the entries end up empty: a failed load replaces what the
    // previous load showed instead of keeping it.
    storage->plan().fail("listLogEntries", down);
    failureOf(vm->load(1000));
    EXPECT_TRUE(vm->entries().empty());
}

TEST_F(AutoMovedViewModelTest, NoAccountsLoadsNothingAndSucceeds) {
    auto vm = makeViewModel({});
    awaitSuccess(vm->load(1000));
    EXPECT_TRUE(vm->entries().empty());
    // With no accounts, the load makes no storage call at all.
    EXPECT_TRUE(journal->lines().empty());
}

std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // This yields the same text the restore is expected to report for that exception.
        return describe(e);
    }
}

// Which steps a restore takes. A failed move back stops it before anything is changed, so an
// entry is never marked restored while its message stays moved away.
struct RestoreCase {
    std::string name;
    // Picks the move back: spam calls restoreFromSpam, a folder calls restoreFromFolder, and hide
    // calls neither.
    RuleDestination destination;
    // Without a provider for the account, the move back is skipped and the restore goes on to the
    // rule.
    bool hasProvider;
    // Without a rule id on the entry, no rule is deleted even when alsoDeleteRule asks for it.
    bool hasRuleID;
    bool alsoDeleteRule;
    std::string failingCall;  // "provider <op>" or "storage <op>", or empty
    // The journal lines of the restore alone, in order.
    Lines expectedCalls;
    bool marked;
    bool ruleDeleted;
    // What the failing call throws; by default a network failure, which the restore reports.
    std::exception_ptr failure = nullptr;
    // False when the restore treats the failure as done or held and so completes without error.
    bool reported = true;
    // Written down, with the wish about the rule, for the poll that sees the server let it finish.
    bool held = false;
};

TEST_F(AutoMovedViewModelTest, RestoreMovesBackDeletesTheRuleWhenAskedAndMarksTheEntry) {
    const RuleDestination spam = RuleDestination::spam();
    const RuleDestination folder = RuleDestination::folder("Receipts");
    const std::string moveBack = "provider restoreFromSpam";
    const std::string deleteRule = "storage deleteRule";
    const std::string mark = "storage updateLogEntry";
    // The steps run in a fixed order: move back, delete rule, mark. Any failure stops the later
    // steps. The message-missing answers count as a finished move back. A login error is reported
    // and stops the restore even though its text contains "not found". An UnsettledMovesError
    // stops the restore unreported and hands the entry and the rule wish to the held callback.
    const std::vector<RestoreCase> cases{
        {"from spam", spam, true, true, true, "", {moveBack, deleteRule, mark}, true, true},
        {"from a folder",
         folder,
         true,
         true,
         true,
         "",
         {"provider restoreFromFolder", deleteRule, mark},
         true,
         true},
        {"hidden", RuleDestination::hide(), true, true, true, "", {deleteRule, mark}, true, true},
        {"rule kept", spam, true, true, false, "", {moveBack, mark}, true, false},
        {"no provider for the account", spam, false, true, true, "", {deleteRule, mark}, true, true},
        {"no rule to delete", spam, true, false, true, "", {moveBack, mark}, true, false},
        {"move back fails", spam, true, true, true, moveBack, {moveBack}, false, false},
        {"rule deletion fails", spam, true, true, true, deleteRule, {moveBack, deleteRule}, false, false},
        {"marking fails", spam, true, true, true, mark, {moveBack, deleteRule, mark}, false, true},
        // Moved or deleted by hand: nothing is left to move back, and the entry must not stay "Restore".
        {"message no longer in spam", spam, true, true, true, moveBack, {moveBack, deleteRule, mark}, true, true,
         std::make_exception_ptr(ProviderError::messageNotFound()), false},
        {"IMAP message no longer in Junk", spam, true, true, true, moveBack, {moveBack, deleteRule, mark}, true, true,
         std::make_exception_ptr(notInJunk), false},
        {"IMAP message no longer in the folder", folder, true, true, true, "provider restoreFromFolder",
         {"provider restoreFromFolder", deleteRule, mark}, true, true,
         std::make_exception_ptr(Error("unexpectedResponse(\"Message 42 not found in Receipts\")")), false},
        {"IMAP login fails", spam, true, true, true, moveBack, {moveBack}, false, false,
         std::make_exception_ptr(Error("loginFailed(\"not found in the user database\")")), true},
        // Back in the inbox, the original kept in Junk: finished once the server lets it go.
        {"the server holds the move back", spam, true, true, true, moveBack, {moveBack}, false, false,
         std::make_exception_ptr(UnsettledMovesError("1 restored message could not be removed from Junk")), true,
         true},
        {"the server holds the move back, rule kept", spam, true, true, false, moveBack, {moveBack}, false, false,
         std::make_exception_ptr(UnsettledMovesError("1 restored message could not be removed from Junk")), true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case, holding one rule and one entry, so no case sees another's
        // changes.
        storage =
            std::make_shared<test::FaultyStorageClient>(std::make_shared<InMemoryStorageClient>(), journal);
        const Rule rule = test::makeRule(a.id, Date{10});
        storage->inner().insertRule(rule);
        auto entry = makeLogEntry(a.id, Date{100}, c.hasRuleID ? std::optional(rule.id) : std::nullopt);
        entry.destination = c.destination;
        storage->inner().insertLogEntry(entry);
        auto provider = std::make_shared<test::FaultyMailProvider>(a, journal);
        Message moved = test::makeMessage(a.id, entry.messageID.value, "sender@example.com");
        // The message sits in Receipts and, after the move, in spam, so both move-back paths have
        // a copy to restore.
        provider->inner().seedFolder("Receipts", {moved});
        provider->inner().seedInbox({moved});
        provider->inner().moveToSpam({moved.id});
        AutoMovedViewModel::ProviderMap providers;
        if (c.hasProvider) providers[a.id] = provider;
        std::vector<std::pair<UUID, bool>> heldRestores;
        auto vm = std::make_unique<AutoMovedViewModel>(
            std::vector<UUID>{a.id}, providers, storage, nullptr,
            [&](const AutoMoveLogEntry& held, bool deleteRule) { heldRestores.emplace_back(held.id, deleteRule); });
        // Load runs before any fault is planned, so its listings cannot hit those faults.
        awaitSuccess(vm->load(1000));
        if (c.failingCall.starts_with("provider ") && c.failure)
            provider->plan().hook(c.failingCall.substr(9), [e = c.failure] { std::rethrow_exception(e); });
        else if (c.failingCall.starts_with("provider "))
            provider->plan().fail(c.failingCall.substr(9), down);
        // substr(8) strips "storage ".
        if (c.failingCall.starts_with("storage ")) storage->plan().fail(c.failingCall.substr(8), down);
        // Cleared so that only the restore's calls are compared.
        journal->clear();

        const std::string failure = failureOf(vm->restore(entry, c.alsoDeleteRule));

        const std::string reported = c.failure ? describeFailure(c.failure) : down.description();
        EXPECT_EQ(failure, c.failingCall.empty() || !c.reported ? "(no failure)" : reported);
        EXPECT_EQ(callsMade(), c.expectedCalls);
        // The store's log holds only this one entry.
        EXPECT_EQ(storage->inner().listLogEntries(a.id, 10).at(0).restored, c.marked);
        EXPECT_EQ(storage->inner().listRules(a.id).empty(), c.ruleDeleted);
        EXPECT_FALSE(vm->entries().at(0).restored);  // shown once the caller loads again
        using Held = std::vector<std::pair<UUID, bool>>;
        // The held callback fires only for the server-held cases, with the entry id and the rule
        // wish unchanged.
        EXPECT_EQ(heldRestores, (c.held ? Held{{entry.id, c.alsoDeleteRule}} : Held{}));
    }
}

TEST_F(AutoMovedViewModelTest, RestoreOfAnEntryNoLongerListedDoesNothing) {
    auto vm = makeViewModel({a.id});
    awaitSuccess(vm->load(1000));
    // Logged after the load, so the view model never listed this entry.
    const auto unlisted = logged(a, 100);
    journal->clear();

    awaitSuccess(vm->restore(unlisted, true));

    EXPECT_TRUE(journal->lines().empty());
}

}  // namespace
}  // namespace qh
