#include "Contracts/StorageClientContract.h"

#include <algorithm>
#include <limits>
#include <stop_token>
#include <unordered_map>

#include "Contracts/ContractFixtures.h"
#include "Core/Concurrency.h"

namespace qh::test {
namespace {

const Date t0 = Date::fromUnix(1'700'000'000);

std::vector<UUID> ids(const auto& records) {
    std::vector<UUID> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

template <class T>
std::vector<T> sortedById(std::vector<T> records) {
    std::sort(records.begin(), records.end(), [](const T& a, const T& b) { return a.id < b.id; });
    return records;
}

TEST_P(StorageClientContract, EmptyStoreListsNothing) {
    const auto someID = UUID::random();
    EXPECT_TRUE(store->listAccounts().empty());
    EXPECT_TRUE(store->listRules(someID).empty());
    EXPECT_TRUE(store->listLogEntries(someID, 100).empty());
}

TEST_P(StorageClientContract, AccountsRoundTripEveryField) {
    auto plain = makeAccount(ProviderKind::gmail, "ana@example.com");
    auto full = makeAccount(ProviderKind::imap, "žofie@příklad.cz");
    full.displayName = "Žofie's \"work\" box";
    full.status = AccountStatus::needsReauth;
    full.pollingInterval = 42.5;
    full.syncCursorRaw = "";  // an empty cursor is not an absent one
    store->insertAccount(plain);
    store->insertAccount(full);
    EXPECT_EQ(sortedById(store->listAccounts()), sortedById(std::vector<Account>{plain, full}));
}

TEST_P(StorageClientContract, InsertWithSameIdReplaces) {
    auto account = makeAccount();
    store->insertAccount(account);
    account.displayName = "Renamed";
    store->insertAccount(account);
    EXPECT_EQ(store->listAccounts(), std::vector<Account>{account});

    auto rule = makeRule(account.id, t0);
    store->insertRule(rule);
    rule.clauses = {RuleClause::subjectContains("Invoice")};
    store->insertRule(rule);
    EXPECT_EQ(store->listRules(account.id), std::vector<Rule>{rule});

    auto entry = makeLogEntry(account.id, t0);
    store->insertLogEntry(entry);
    entry.restored = true;
    store->insertLogEntry(entry);
    EXPECT_EQ(store->listLogEntries(account.id, 10), std::vector<AutoMoveLogEntry>{entry});
}

TEST_P(StorageClientContract, UpdateAccountReplacesStoredAndIgnoresUnknown) {
    auto account = makeAccount();
    store->insertAccount(account);
    account.syncCursorRaw = "c7";
    account.status = AccountStatus::needsReauth;
    account.emailAddress = "new@example.com";
    store->updateAccount(account);
    EXPECT_EQ(store->listAccounts(), std::vector<Account>{account});

    store->updateAccount(makeAccount());
    EXPECT_EQ(store->listAccounts(), std::vector<Account>{account});
}

TEST_P(StorageClientContract, UpdateRuleTakesCombinatorClausesAndDestination) {
    const auto accountID = UUID::random();
    auto rule = makeRule(accountID, t0);
    store->insertRule(rule);
    rule.combinator = Combinator::all;
    rule.clauses = {RuleClause::bodyContains("unsubscribe"), RuleClause::to(AddressMatch::makeExact("me@x.org"))};
    rule.destination = RuleDestination::folder("Newsletters");
    store->updateRule(rule);
    EXPECT_EQ(store->listRules(accountID), std::vector<Rule>{rule});

    store->updateRule(makeRule(accountID, t0 + 5));
    EXPECT_EQ(store->listRules(accountID).size(), 1u);
}

// Positions are left at 0: the on-device store does not keep them.
TEST_P(StorageClientContract, RulesRoundTripOldestFirst) {
    const auto accountID = UUID::random();
    auto newest = makeRule(accountID, t0 + 20, RuleDestination::hide(), {RuleClause::fromNameContains("Ünïcode")});
    newest.createdFromMessageID = MessageID{ProviderKind::gmail, "18c2f0a"};
    auto oldest = makeRule(accountID, t0, RuleDestination::folder(""));
    auto middle = makeRule(accountID, t0 + 10, RuleDestination::folder("Bills/2024"),
                           {RuleClause::from(AddressMatch::makeExact("A@B.c")), RuleClause::subjectContains("")});
    middle.combinator = Combinator::all;
    store->insertRule(newest);
    store->insertRule(oldest);
    store->insertRule(middle);
    store->insertRule(makeRule(UUID::random(), t0 - 100));

    EXPECT_EQ(store->listRules(accountID), (std::vector<Rule>{oldest, middle, newest}));
}

TEST_P(StorageClientContract, DeleteAccountRemovesItsRulesAndLogOnly) {
    const auto kept = makeAccount();
    const auto gone = makeAccount();
    store->insertAccount(kept);
    store->insertAccount(gone);
    const auto keptRule = makeRule(kept.id, t0);
    const auto keptEntry = makeLogEntry(kept.id, t0);
    store->insertRule(keptRule);
    store->insertLogEntry(keptEntry);
    store->insertRule(makeRule(gone.id, t0));
    store->insertLogEntry(makeLogEntry(gone.id, t0));

    store->deleteAccount(gone.id);

    EXPECT_EQ(store->listAccounts(), std::vector<Account>{kept});
    EXPECT_TRUE(store->listRules(gone.id).empty());
    EXPECT_TRUE(store->listLogEntries(gone.id, 10).empty());
    EXPECT_EQ(store->listRules(kept.id), std::vector<Rule>{keptRule});
    EXPECT_EQ(store->listLogEntries(kept.id, 10), std::vector<AutoMoveLogEntry>{keptEntry});
}

TEST_P(StorageClientContract, DeleteAccountWithoutRecordStillRemovesItsRulesAndLog) {
    const auto orphanID = UUID::random();
    store->insertRule(makeRule(orphanID, t0));
    store->insertLogEntry(makeLogEntry(orphanID, t0));
    store->deleteAccount(orphanID);
    EXPECT_TRUE(store->listRules(orphanID).empty());
    EXPECT_TRUE(store->listLogEntries(orphanID, 10).empty());
}

TEST_P(StorageClientContract, DeleteRuleKeepsLogEntriesNamingIt) {
    const auto accountID = UUID::random();
    const auto rule = makeRule(accountID, t0);
    const auto entry = makeLogEntry(accountID, t0, rule.id);
    store->insertRule(rule);
    store->insertLogEntry(entry);
    store->deleteRule(rule.id);
    store->deleteRule(UUID::random());
    EXPECT_TRUE(store->listRules(accountID).empty());
    EXPECT_EQ(store->listLogEntries(accountID, 10), std::vector<AutoMoveLogEntry>{entry});
}

TEST_P(StorageClientContract, LogEntriesNewestFirstWithinLimit) {
    const auto accountID = UUID::random();
    const auto at10 = makeLogEntry(accountID, t0 + 10 * 3600);
    const auto at12 = makeLogEntry(accountID, t0 + 12 * 3600, UUID::random());
    const auto at11 = makeLogEntry(accountID, t0 + 11 * 3600);
    for (const auto& e : {at10, at12, at11}) store->insertLogEntry(e);
    store->insertLogEntry(makeLogEntry(UUID::random(), t0 + 13 * 3600));

    struct Case {
        int64_t limit;
        std::vector<AutoMoveLogEntry> expected;
    };
    for (const auto& c : std::vector<Case>{{0, {}},
                                           {-1, {}},
                                           {2, {at12, at11}},
                                           {3, {at12, at11, at10}},
                                           {50, {at12, at11, at10}},
                                           {std::numeric_limits<int64_t>::max(), {at12, at11, at10}}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        EXPECT_EQ(store->listLogEntries(accountID, c.limit), c.expected);
    }
}

// The whole log of an account, in batches, in the order of the listing; a stop asked while a batch
// is taken ends the reading before the next one.
TEST_P(StorageClientContract, LogEntriesAreReadInBatchesInListingOrderUntilAStop) {
    const auto accountID = UUID::random();
    for (int i = 0; i < 7; ++i) store->insertLogEntry(makeLogEntry(accountID, t0 + (i * 5 % 7) * 60));
    store->insertLogEntry(makeLogEntry(UUID::random(), t0));
    const auto listed = store->listLogEntries(accountID, std::numeric_limits<int64_t>::max());
    ASSERT_EQ(listed.size(), 7u);
    struct Case {
        size_t batchSize;
        std::vector<size_t> batches;
    };
    for (const auto& c : std::vector<Case>{{3, {3, 3, 1}}, {7, {7}}, {100, {7}}, {1, {1, 1, 1, 1, 1, 1, 1}}}) {
        SCOPED_TRACE("batches of " + std::to_string(c.batchSize));
        std::vector<AutoMoveLogEntry> read;
        std::vector<size_t> batches;
        store->readLogEntries(accountID, c.batchSize, {}, [&](std::vector<AutoMoveLogEntry>&& batch) {
            batches.push_back(batch.size());
            read.insert(read.end(), batch.begin(), batch.end());
        });
        EXPECT_EQ(batches, c.batches);
        EXPECT_EQ(read, listed);
    }
    std::stop_source stop;
    std::vector<size_t> batches;
    EXPECT_THROW(store->readLogEntries(accountID, 2, stop.get_token(),
                                       [&](std::vector<AutoMoveLogEntry>&& batch) {
                                           batches.push_back(batch.size());
                                           if (batches.size() == 2) stop.request_stop();
                                       }),
                 OperationStopped);
    EXPECT_EQ(batches, (std::vector<size_t>{2, 2}));
    EXPECT_THROW(store->readLogEntries(accountID, 2, stop.get_token(), [](std::vector<AutoMoveLogEntry>&&) {}),
                 OperationStopped);
    // The store reads on as before.
    EXPECT_EQ(store->listLogEntries(accountID, std::numeric_limits<int64_t>::max()), listed);
    store->readLogEntries(UUID::random(), 2, {}, [](std::vector<AutoMoveLogEntry>&&) { ADD_FAILURE(); });
}

// Counts over the newest entries the window takes, per rule, restored ones included; entries of
// other accounts and entries without a rule count for nothing.
TEST_P(StorageClientContract, RuleHitCountsCountTheNewestEntriesOfTheWindow) {
    const auto accountID = UUID::random();
    const auto a = UUID::random(), b = UUID::random();
    // Newest first: a, none, b, a (restored), none, a, b.
    const std::vector<std::optional<UUID>> byAge{a, std::nullopt, b, a, std::nullopt, a, b};
    for (size_t i = 0; i < byAge.size(); ++i) {
        const auto entry = makeLogEntry(accountID, t0 - static_cast<double>(i) * 60, byAge[i]);
        store->insertLogEntry(entry);
        if (i == 3) store->updateLogEntry(entry.id);
    }
    store->insertLogEntry(makeLogEntry(UUID::random(), t0 + 60, a));

    struct Case {
        int64_t window;
        std::unordered_map<UUID, int64_t> expected;
    };
    for (const auto& c : std::vector<Case>{{0, {}},
                                           {-1, {}},
                                           {1, {{a, 1}}},
                                           {2, {{a, 1}}},
                                           {4, {{a, 2}, {b, 1}}},
                                           {7, {{a, 3}, {b, 2}}},
                                           {std::numeric_limits<int64_t>::max(), {{a, 3}, {b, 2}}}}) {
        SCOPED_TRACE("window " + std::to_string(c.window));
        EXPECT_EQ(store->ruleHitCounts(accountID, c.window), c.expected);
    }
    EXPECT_TRUE(store->ruleHitCounts(UUID::random(), 10).empty());
}

TEST_P(StorageClientContract, UpdateLogEntryMarksRestoredOnly) {
    const auto accountID = UUID::random();
    const auto entry = makeLogEntry(accountID, t0, UUID::random());
    store->insertLogEntry(entry);
    store->updateLogEntry(entry.id);
    store->updateLogEntry(entry.id);
    store->updateLogEntry(UUID::random());
    auto expected = entry;
    expected.restored = true;
    EXPECT_EQ(store->listLogEntries(accountID, 10), std::vector<AutoMoveLogEntry>{expected});
}

TEST_P(StorageClientContract, ListsAreCopiesTakenAtOneMoment) {
    auto account = makeAccount();
    store->insertAccount(account);
    const auto before = store->listAccounts();
    store->deleteAccount(account.id);
    EXPECT_EQ(before, std::vector<Account>{account});
    EXPECT_TRUE(ids(store->listAccounts()).empty());
}

}  // namespace
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(StorageClientContract);
}  // namespace qh::test
