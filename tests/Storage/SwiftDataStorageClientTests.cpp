#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "Storage/Records.h"
#include "Storage/SQLite.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "StorageTestSupport.h"

namespace qh {
namespace {

using test::makeAccount;
using test::makeEntry;
using test::makeRule;
using test::TempDir;

class SwiftDataStorageClientTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }
    void reopen() {
        client.reset();
        container.reset();
        container = StorageContainer::make(dir / "store.sqlite");
        client = std::make_unique<SwiftDataStorageClient>(container);
    }
    // Rewrites stored records directly, as a damaged or older store might hold them.
    template <class Model, class Change>
    void rewrite(Change change) {
        ModelContext context(container);
        for (auto& record : context.fetch(FetchDescriptor<Model>{})) change(record);
        context.save();
    }

    TempDir dir;
    std::shared_ptr<ModelContainer> container;
    std::unique_ptr<SwiftDataStorageClient> client;
};

TEST_F(SwiftDataStorageClientTest, ReopeningTheSameFileGivesBackAccountsRulesAndLog) {
    auto gmail = makeAccount("g@example.com", ProviderKind::gmail);
    gmail.syncCursorRaw = "history-991";
    gmail.pollingInterval = 180.5;
    auto imap = makeAccount("i@example.com");
    imap.status = AccountStatus::needsReauth;
    client->insertAccount(gmail);
    client->insertAccount(imap);
    auto rule = makeRule(gmail.id, Date{100}, RuleDestination::folder("Receipts"));
    rule.createdFromMessageID = MessageID{ProviderKind::gmail, "abc"};
    client->insertRule(rule);
    client->insertRule(makeRule(imap.id, Date{50}, RuleDestination::hide()));
    auto entry = makeEntry(gmail.id, Date{200}, rule.id);
    client->insertLogEntry(entry);
    client->updateLogEntry(entry.id);
    entry.restored = true;

    const auto accounts = client->listAccounts();
    const auto imapRules = client->listRules(imap.id);
    reopen();

    auto reopened = client->listAccounts();
    auto byEmail = [](const Account& a, const Account& b) { return a.emailAddress < b.emailAddress; };
    auto expected = std::vector<Account>{gmail, imap};
    std::sort(reopened.begin(), reopened.end(), byEmail);
    std::sort(expected.begin(), expected.end(), byEmail);
    EXPECT_EQ(reopened, expected);
    EXPECT_EQ(client->listAccounts(), accounts);
    EXPECT_EQ(client->listRules(gmail.id), std::vector<Rule>{rule});
    EXPECT_EQ(client->listRules(imap.id), imapRules);
    EXPECT_EQ(client->listLogEntries(gmail.id, 10), std::vector<AutoMoveLogEntry>{entry});
}

TEST_F(SwiftDataStorageClientTest, RulesComeBackOldestFirstWithPositionZero) {
    const auto account = UUID::random();
    const Date ten{800000000};
    for (double minutes : {2, 0, 1}) {
        auto rule = makeRule(account, ten + minutes * 60);
        rule.position = 5;
        client->insertRule(rule);
    }
    client->insertRule(makeRule(UUID::random(), ten - 60));
    const auto rules = client->listRules(account);
    ASSERT_EQ(rules.size(), 3u);
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].createdAt, ten + static_cast<double>(i) * 60);
        EXPECT_EQ(rules[i].position, 0);
    }
}

TEST_F(SwiftDataStorageClientTest, LogListingIsNewestFirstLimitedAndPerAccount) {
    const auto account = UUID::random();
    for (int i = 0; i < 5; ++i) client->insertLogEntry(makeEntry(account, Date{1000.0 + i}));
    client->insertLogEntry(makeEntry(UUID::random(), Date{5000}));
    const auto newest = client->listLogEntries(account, 2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].movedAt, Date{1004});
    EXPECT_EQ(newest[1].movedAt, Date{1003});
    EXPECT_EQ(client->listLogEntries(account, std::numeric_limits<int64_t>::max()).size(), 5u);
    EXPECT_TRUE(client->listLogEntries(account, 0).empty());
}

TEST_F(SwiftDataStorageClientTest, UpdatesChangeOnlyWhatTheyOwn) {
    auto account = makeAccount("a@example.com");
    account.syncCursorRaw = "c1";
    client->insertAccount(account);
    // An account that was never stored changes nothing.
    client->updateAccount(makeAccount("ghost@example.com"));
    EXPECT_EQ(client->listAccounts(), std::vector<Account>{account});
    account.syncCursorRaw.reset();
    account.status = AccountStatus::syncing;
    account.displayName = "Renamed";
    client->updateAccount(account);
    EXPECT_EQ(client->listAccounts(), std::vector<Account>{account});

    auto rule = makeRule(account.id, Date{10}, RuleDestination::folder("Old"));
    client->insertRule(rule);
    auto changed = rule;
    changed.accountID = UUID::random();
    changed.createdAt = Date{99};
    changed.combinator = Combinator::all;
    changed.clauses = {RuleClause::bodyContains("invoice")};
    changed.destination = RuleDestination::spam();
    client->updateRule(changed);
    const auto rules = client->listRules(account.id);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].accountID, rule.accountID);
    EXPECT_EQ(rules[0].createdAt, rule.createdAt);
    EXPECT_EQ(rules[0].combinator, Combinator::all);
    EXPECT_EQ(rules[0].clauses, changed.clauses);
    EXPECT_EQ(rules[0].destination, RuleDestination::spam());
    ModelContext context(container);
    EXPECT_FALSE(context.fetch(FetchDescriptor<RuleModel>{})[0].destinationName().has_value());

    auto entry = makeEntry(account.id, Date{5});
    client->insertLogEntry(entry);
    for (int i = 0; i < 2; ++i) client->updateLogEntry(entry.id);
    client->updateLogEntry(UUID::random());
    entry.restored = true;
    EXPECT_EQ(client->listLogEntries(account.id, 10), std::vector<AutoMoveLogEntry>{entry});
}

TEST_F(SwiftDataStorageClientTest, DeletingAnAccountTakesItsRulesAndLogOnly) {
    auto gone = makeAccount("gone@example.com");
    auto kept = makeAccount("kept@example.com");
    client->insertAccount(gone);
    client->insertAccount(kept);
    for (const auto& a : {gone, kept}) {
        client->insertRule(makeRule(a.id, Date{1}));
        client->insertLogEntry(makeEntry(a.id, Date{1}));
    }
    client->deleteAccount(gone.id);
    client->deleteAccount(UUID::random());
    client->deleteRule(UUID::random());
    EXPECT_EQ(client->listAccounts(), std::vector<Account>{kept});
    EXPECT_TRUE(client->listRules(gone.id).empty());
    EXPECT_TRUE(client->listLogEntries(gone.id, 10).empty());
    EXPECT_EQ(client->listRules(kept.id).size(), 1u);
    EXPECT_EQ(client->listLogEntries(kept.id, 10).size(), 1u);
}

TEST_F(SwiftDataStorageClientTest, AnUnreadableRecordFailsEveryListingUntilRewritten) {
    auto account = makeAccount("a@example.com");
    client->insertAccount(account);
    client->insertRule(makeRule(account.id, Date{1}));
    client->insertLogEntry(makeEntry(account.id, Date{1}));

    rewrite<AccountModel>([](AccountModel& r) { r.setProviderRaw("Gmail"); });
    rewrite<RuleModel>([](RuleModel& r) { r.setClausesData("{not json"); });
    rewrite<AutoMoveLogModel>([](AutoMoveLogModel& r) { r.setSnapshotData("[]"); });
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            client->listAccounts();
            FAIL();
        } catch (const MapperError& error) {
            EXPECT_EQ(error, MapperError::unknownEnumValue("providerRaw", "Gmail"));
        }
        EXPECT_THROW(client->listRules(account.id), DecodingError);
        EXPECT_THROW(client->listLogEntries(account.id, 10), DecodingError);
    }
    // Rewriting the record through the client mends it.
    client->updateAccount(account);
    EXPECT_EQ(client->listAccounts(), std::vector<Account>{account});
}

TEST_F(SwiftDataStorageClientTest, AFailedInsertLeavesNothingBehindForTheNextSave) {
    auto rule = makeRule(UUID::random(), Date{1});
    rule.clauses = {RuleClause::subjectContains(std::string("bad \xff utf-8"))};
    EXPECT_ANY_THROW(client->insertRule(rule));
    client->insertAccount(makeAccount("a@example.com"));
    EXPECT_TRUE(client->listRules(rule.accountID).empty());
    EXPECT_EQ(client->listAccounts().size(), 1u);
}

TEST_F(SwiftDataStorageClientTest, AtomicallyKeepsAllOrNothingOfItsWrites) {
    const auto kept = makeAccount("kept@example.com");
    client->insertAccount(kept);
    // Another client's write made meanwhile waits for the transaction and is not undone with it.
    SwiftDataStorageClient other(container);
    const auto concurrent = makeAccount("concurrent@example.com");
    std::thread writer;
    EXPECT_THROW(client->atomically([&] {
        writer = std::thread([&] { other.insertAccount(concurrent); });
        client->insertAccount(makeAccount("new@example.com"));
        client->deleteAccount(kept.id);
        throw std::runtime_error("half way");
    }),
                 std::runtime_error);
    writer.join();
    auto accounts = client->listAccounts();
    std::sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) { return a.emailAddress < b.emailAddress; });
    EXPECT_EQ(accounts, (std::vector<Account>{concurrent, kept}));

    // A failed write that the body catches takes only itself back.
    auto bad = makeRule(kept.id, Date{1});
    bad.clauses = {RuleClause::subjectContains(std::string("bad \xff utf-8"))};
    const auto good = makeRule(kept.id, Date{2});
    client->atomically([&] {
        EXPECT_ANY_THROW(client->insertRule(bad));
        client->insertRule(good);
    });
    reopen();
    EXPECT_EQ(client->listRules(kept.id), std::vector<Rule>{good});
}

TEST_F(SwiftDataStorageClientTest, AnOpenClientKeepsNoReadOpenThatWouldStopTheLogFromBeingCheckpointed) {
    client->listAccounts();
    client->insertAccount(makeAccount("a@example.com"));
    client->listLogEntries(UUID::random(), 5);
    SQLiteConnection other((dir / "store.sqlite").string(), false);
    SQLiteStatement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.columnInt(0), 0) << "checkpoint blocked by a reader";
}

}  // namespace
}  // namespace qh
