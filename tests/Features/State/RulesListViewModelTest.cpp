/*
 * Tests RulesListViewModel over a FaultyStorageClient: the tests fill its inner store directly,
 * and its plan records calls and fails a named call at a given ordinal, counted across loads.
 * makeViewModel hands the view model update and destroy lambdas that record their arguments and
 * return whatever futures the test left in updateAnswer and destroyAnswer. stored and logHits seed
 * rules and log entries, and rowsOf reduces the list to id and hit-count pairs. The tests check
 * the ordering across accounts, the hit counting and its cap, failures in single accounts, and
 * that edits pass straight through.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Samples.h"
#include "Features/State/RulesListViewModel.h"
#include "MailProvider/MailProvider.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using test::failureOf;
using test::makeAccount;
using test::makeLogEntry;

const ProviderError down = ProviderError::network("down");

class RulesListViewModelTest : public ::testing::Test {
protected:
    std::unique_ptr<RulesListViewModel> makeViewModel(std::vector<UUID> accountIDs) {
        // Captures this, so the answer returned is whatever updateAnswer holds at call time; a
        // test must set it before calling update.
        auto updater = [this](const Rule& rule) {
            updated.push_back(rule);
            return updateAnswer;
        };
        auto destroyer = [this](const UUID& id) {
            destroyed.push_back(id);
            return destroyAnswer;
        };
        return std::make_unique<RulesListViewModel>(std::move(accountIDs), storage, updater, destroyer);
    }
    // The optional id lets a test control how rules created at the same moment are ordered.
    Rule stored(const Account& account, double createdAt, std::optional<UUID> id = std::nullopt) {
        Rule rule = test::makeRule(account.id, Date{createdAt});
        if (id) rule.id = *id;
        storage->inner().insertRule(rule);
        return rule;
    }
    // Entries are dated 1000, 1001, … in turn; the first `restored` of them are marked restored,
    // and a null ruleID gives entries that count toward no rule.
    void logHits(const Account& account, const std::optional<UUID>& ruleID, int count, int restored = 0) {
        for (int i = 0; i < count; ++i) {
            auto entry = makeLogEntry(account.id, Date{1000.0 + i}, ruleID);
            entry.restored = i < restored;
            storage->inner().insertLogEntry(entry);
        }
    }
    static std::vector<std::pair<UUID, int64_t>> rowsOf(const RulesListViewModel& vm) {
        std::vector<std::pair<UUID, int64_t>> rows;
        for (const auto& row : vm.rules()) rows.emplace_back(row.rule.id, row.hitCount);
        return rows;
    }

    Account a = makeAccount("a@example.com");
    Account b = makeAccount("b@example.com");
    Account c = makeAccount("c@example.com");
    std::shared_ptr<test::FaultyStorageClient> storage = std::make_shared<test::FaultyStorageClient>();
    std::vector<Rule> updated;
    std::vector<UUID> destroyed;
    QFuture<Rule> updateAnswer;
    QFuture<void> destroyAnswer;
};

TEST_F(RulesListViewModelTest, ListsEveryAccountsRulesNewestFirstWithTheirHits) {
    // Times are in seconds. Across both accounts the expected order is 12h, 11h, then 10h, and
    // noon's three hits include its one restored entry. The two entries without a rule add to no
    // row, so ten shows 0.
    const Rule ten = stored(a, 10 * 3600);
    const Rule noon = stored(a, 12 * 3600);
    const Rule eleven = stored(b, 11 * 3600);
    logHits(a, noon.id, 3, 1);  // restored entries count too
    logHits(a, std::nullopt, 2);
    logHits(b, eleven.id, 1);
    auto vm = makeViewModel({a.id, b.id});

    awaitSuccess(vm->load());

    using Rows = std::vector<std::pair<UUID, int64_t>>;
    EXPECT_EQ(rowsOf(*vm), (Rows{{noon.id, 3}, {eleven.id, 1}, {ten.id, 0}}));
    EXPECT_EQ(vm->loadError(), std::nullopt);
    EXPECT_FALSE(vm->isLoading());
}

TEST_F(RulesListViewModelTest, RulesMadeAtTheSameMomentGoByTheirIdText) {
    // Both rules share createdAt 100, and the expected order puts the id text starting with '0'
    // ahead of the one starting with 'A'.
    const UUID upper = *UUID::fromString("A0000000-0000-4000-8000-000000000000");
    const UUID digit = *UUID::fromString("00000000-0000-4000-8000-000000000000");
    stored(a, 100, upper);
    stored(b, 100, digit);
    auto vm = makeViewModel({a.id, b.id});

    awaitSuccess(vm->load());

    ASSERT_EQ(vm->rules().size(), 2u);
    EXPECT_EQ(vm->rules()[0].rule.id, digit);
    EXPECT_EQ(vm->rules()[1].rule.id, upper);
}

TEST_F(RulesListViewModelTest, CountsOnlyTheNewestTenThousandEntries) {
    const Rule rule = stored(a, 100);
    // 10001 entries for one rule, yet the row is expected to show 10000.
    logHits(a, rule.id, 10001);
    auto vm = makeViewModel({a.id});
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->rules().at(0).hitCount, 10000);
}

TEST_F(RulesListViewModelTest, AFailingAccountAddsNoRowsAndTheFirstFailureIsKept) {
    const Rule first = stored(a, 100);
    stored(b, 200);
    const Rule third = stored(c, 300);
    auto vm = makeViewModel({a.id, b.id, c.id});

    // listRules runs once per account, a, b, c; failing its second call drops b's rule. Rows from
    // a and c remain, and the load reports down.
    storage->plan().fail("listRules", down, 2);
    EXPECT_EQ(failureOf(vm->load()), down.description());
    EXPECT_EQ(vm->rules().size(), 2u);
    EXPECT_EQ(vm->loadError(), down.description());

    storage->plan().clearFailures("listRules");
    // The first load read two logs; now the second and third accounts' logs fail.
    storage->plan().fail("listLogEntries", down, 4);
    storage->plan().fail("listLogEntries", ProviderError::network("later"), 5);
    EXPECT_EQ(failureOf(vm->load()), down.description());
    using Rows = std::vector<std::pair<UUID, int64_t>>;
    // Only a's row survives; its hit count is 0 because no log entries were seeded.
    EXPECT_EQ(rowsOf(*vm), (Rows{{first.id, 0}}));

    storage->plan().clearFailures("listLogEntries");
    // With no failures planned, all three rules load and the error clears; c's rule, created at
    // 300, comes first.
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->loadError(), std::nullopt);
    EXPECT_EQ(vm->rules().size(), 3u);
    EXPECT_EQ(vm->rules()[0].rule.id, third.id);
}

TEST_F(RulesListViewModelTest, NoAccountsAskNothingOfTheStore) {
    auto vm = makeViewModel({});
    awaitSuccess(vm->load());
    EXPECT_TRUE(vm->rules().empty());
    // An empty account list completes without a single storage call.
    EXPECT_TRUE(storage->plan().calls().empty());
}

TEST_F(RulesListViewModelTest, ChangesGoThroughTheGivenOperationsAndLeaveTheList) {
    const Rule rule = stored(a, 100);
    auto vm = makeViewModel({a.id});
    awaitSuccess(vm->load());
    Rule changed = rule;
    changed.combinator = Combinator::all;
    // The failed future must come back from update unchanged.
    updateAnswer = failedFuture<Rule>(down);  // any answer is passed on as it is
    destroyAnswer = succeededFuture();

    EXPECT_EQ(failureOf(vm->update(changed)), down.description());
    awaitSuccess(vm->deleteRule(rule.id));

    EXPECT_EQ(updated, std::vector<Rule>{changed});
    EXPECT_EQ(destroyed, std::vector<UUID>{rule.id});
    // Neither operation reloads or edits the list, so the deleted rule's row is still there.
    EXPECT_EQ(vm->rules().size(), 1u);
}

}  // namespace
}  // namespace qh
