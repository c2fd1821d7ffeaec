/*
 * Tests the offline cloud cache at three levels. Rules, accounts and auto-move log entries are
 * converted to cached rows and read back, and rows that cannot be read back are dropped rather
 * than repaired. CacheStore's per-table, per-account replace and fetch calls are checked, along
 * with their ordering, limits, rollback on failure, refusal of a corrupt file and owner-only file
 * permissions. CacheStorageClient is checked to read through a shared store and an account
 * callback and to refuse every write with a read-only error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CloudTestSupport.h"
#include "Common/TempDir.h"
#include "Features/Cloud/CacheStorageClient.h"
#include "Features/Cloud/CacheStore.h"
#include "Storage/SQLite.h"

namespace qh {
namespace {

const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");
const UUID accountB = *UUID::fromString("0B0B0C0D-1111-2222-3333-444455556666");

// Each rule gets a random id, a single "offer" subject clause and a "Deals" folder destination, so
// rules made here differ only in id, account, position and source message.
Rule makeRule(const UUID& accountID, int64_t position, std::optional<MessageID> from = std::nullopt) {
    return Rule{UUID::random(),
                accountID,
                Combinator::all,
                {RuleClause::subjectContains("offer")},
                Date{100},
                std::move(from),
                RuleDestination::folder("Deals"),
                position};
}

// Dereferences without a check, so the helpers rely on every rule from makeRule converting to a
// row.
CachedRule ruleRow(const Rule& rule) {
    return *CachedRule::fromRule(rule);
}

// ---- row conversions ----

struct RuleRowCase {
    std::string name;
    // Applied to a valid folder row before it is read back.
    std::function<void(CachedRule&)> edit;
    std::optional<RuleDestination> destination;  // none: the row is skipped
};

// Lets gtest print a case by its name instead of trying to print the std::function member.
void PrintTo(const RuleRowCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleRows : public ::testing::TestWithParam<RuleRowCase> {};

// Each case starts from the same valid row, so any skip comes only from that case's edit.
TEST_P(RuleRows, ReadBackOrSkip) {
    auto row = ruleRow(makeRule(accountA, 0));
    GetParam().edit(row);
    const auto rule = row.toRule();
    if (!GetParam().destination) {
        EXPECT_FALSE(rule.has_value());
        return;
    }
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->destination, *GetParam().destination);
    EXPECT_EQ(rule->destination.name, GetParam().destination->name);
}

INSTANTIATE_TEST_SUITE_P(
    Cache, RuleRows,
    ::testing::ValuesIn(std::vector<RuleRowCase>{
        {"FolderKeepsItsName", [](CachedRule&) {}, RuleDestination::folder("Deals")},
        {"FolderWithoutNameHasTheEmptyName", [](CachedRule& r) { r.destinationFolderName.reset(); },
         RuleDestination::folder("")},
        {"SpamIgnoresAFolderName", [](CachedRule& r) { r.destinationRaw = "spam"; }, RuleDestination::spam()},
        {"Hide", [](CachedRule& r) { r.destinationRaw = "hide"; }, RuleDestination::hide()},
        {"CapitalisedSpamIsUnknown", [](CachedRule& r) { r.destinationRaw = "Spam"; }, std::nullopt},
        {"UnknownDestination", [](CachedRule& r) { r.destinationRaw = "archive"; }, std::nullopt},
        {"UpperCaseCombinator", [](CachedRule& r) { r.combinatorRaw = "ALL"; }, std::nullopt},
        {"NoClauses", [](CachedRule& r) { r.clausesData = "[]"; }, std::nullopt},
        {"UnreadableClauses", [](CachedRule& r) { r.clausesData = "[{\"kind\":\"nope\"}]"; }, std::nullopt},
    }),
    [](const auto& info) { return info.param.name; });

TEST(CacheRows, RuleRoundTripsWithTheAccountsProviderOnItsSourceMessage) {
    // The row stores only the message ID's value ("42"), so toRule must be given the provider to
    // rebuild the full MessageID.
    const auto rule = makeRule(accountA, 4, MessageID{ProviderKind::imap, "42"});
    const auto row = ruleRow(rule);
    EXPECT_EQ(row.createdFromMessageIDValue, "42");
    EXPECT_EQ(row.destinationRaw, "folder");
    EXPECT_EQ(row.toRule(ProviderKind::imap), rule);
}

TEST(CacheRows, AccountRowsReadBackOnlyKnownKindsAndStatuses) {
    CachedAccount row{accountA, "imap", "a@x.com", "A", "active", 300, Date{1}, Date{2}};
    const auto account = row.toAccount();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->pollingInterval, 300.0);
    EXPECT_EQ(account->provider, ProviderKind::imap);
    // The row built here carries no cursor, so the account reads back without one.
    EXPECT_FALSE(account->syncCursorRaw);
    row.statusRaw = "paused";
    EXPECT_FALSE(row.toAccount());
    // The status and the provider are changed together, so only their combination is shown to be
    // rejected.
    row.statusRaw = "needsReauth";
    row.providerRaw = "outlook";
    EXPECT_FALSE(row.toAccount());
}

// The interval is cut toward zero rather than rounded: 59.99 becomes 59 and 120.9 becomes 120. The
// one date passed in fills both createdAt and updatedAt.
TEST(CacheRows, AccountIntervalsAreTruncatedToWholeSeconds) {
    Account account{accountA, ProviderKind::gmail, "a@x.com", "A", AccountStatus::syncing, 59.99, "cursor"};
    const auto row = CachedAccount::fromAccount(account, Date{77});
    EXPECT_EQ(row.pollingIntervalSeconds, 59);
    EXPECT_EQ(row.statusRaw, "syncing");
    EXPECT_EQ(row.createdAt, Date{77});
    EXPECT_EQ(row.updatedAt, Date{77});
    account.pollingInterval = 120.9;
    EXPECT_EQ(CachedAccount::fromAccount(account, Date{}).pollingIntervalSeconds, 120);
}

TEST(CacheRows, LogSnapshotsUseTheLocalDateForm) {
    const auto entry = test::makeLogEntry(accountA, 500);
    const auto row = *CachedAutoMoveLogEntry::fromEntry(entry);
    // receivedAt is stored in the snapshot JSON as a bare number. A snapshot whose fields cannot
    // be read makes toEntry give nothing.
    EXPECT_EQ(Json::parse(row.messageSnapshotData)["receivedAt"], Json(60));
    EXPECT_EQ(row.toEntry(ProviderKind::imap), entry);
    auto broken = row;
    broken.messageSnapshotData = "{\"from\":1}";
    EXPECT_FALSE(broken.toEntry());
}

// ---- the store ----

class CacheStoreTest : public ::testing::Test {
  protected:
    // Each test gets its own in-memory database, so no rows leak between tests.
    CacheStore store{":memory:"};
};

TEST_F(CacheStoreTest, ReplacingAccountsTouchesNothingElse) {
    store.replaceAccounts({CachedAccount{accountA, "imap", "a@x.com", "A", "active", 1, Date{}, Date{}}});
    store.replaceRules({ruleRow(makeRule(accountA, 0))}, accountA);
    store.replaceLog({*CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, 1))}, accountA);
    // Clearing accounts does not cascade to that account's rules or log.
    store.replaceAccounts({});
    EXPECT_TRUE(store.fetchAccounts().empty());
    EXPECT_EQ(store.fetchRules(accountA).size(), 1u);
    EXPECT_EQ(store.fetchLog(accountA, 10).size(), 1u);
}

TEST_F(CacheStoreTest, ReplacingOneAccountsRulesLeavesTheOthers) {
    store.replaceRules({ruleRow(makeRule(accountA, 0)), ruleRow(makeRule(accountA, 1))}, accountA);
    store.replaceRules({ruleRow(makeRule(accountB, 0))}, accountB);
    // The replace is scoped to the account passed, so accountB's rule survives.
    store.replaceRules({}, accountA);
    EXPECT_TRUE(store.fetchRules(accountA).empty());
    EXPECT_EQ(store.fetchRules(accountB).size(), 1u);
}

// In the process's own locale, which under LANG=C is ICU's code-point "en_US_POSIX".
TEST_F(CacheStoreTest, AccountsSortLikeFileNames) {
    std::vector<CachedAccount> rows;
    for (const char* address : {"user10@x.com", "b@x.com", "Carol@x.com", "user9@x.com", "Apple@x.com"})
        rows.push_back(CachedAccount{UUID::random(), "imap", address, "n", "active", 1, Date{}, Date{}});
    store.replaceAccounts(rows);
    std::vector<std::string> order;
    for (const auto& row : store.fetchAccounts()) order.push_back(row.emailAddress);
    // The letters compare without regard to case (Apple < b < Carol), and digit runs compare as
    // numbers, so user9 comes before user10.
    EXPECT_EQ(order, (std::vector<std::string>{"Apple@x.com", "b@x.com", "Carol@x.com", "user9@x.com",
                                               "user10@x.com"}));
}

struct CollationCase {
    std::string name;
    std::string locale;
    std::string first;
    std::string second;
};

void PrintTo(const CollationCase& c, std::ostream* os) {
    *os << c.name;
}

class AccountCollation : public ::testing::TestWithParam<CollationCase> {};

TEST_P(AccountCollation, IgnoresCaseAndFollowsTheLocale) {
    const auto& c = GetParam();
    // The pair is checked in both directions, so two strings that compare equal fail the case.
    EXPECT_TRUE(localizedStandardLess(c.first, c.second, c.locale));
    EXPECT_FALSE(localizedStandardLess(c.second, c.first, c.locale));
}

INSTANTIATE_TEST_SUITE_P(
    Cache, AccountCollation,
    ::testing::ValuesIn(std::vector<CollationCase>{
        {"PosixLowerBeforeUpper", "en_US_POSIX", "apple@x.com", "Bob@x.com"},
        {"PosixUpperBeforeLower", "en_US_POSIX", "Apple@x.com", "b@x.com"},
        {"PosixDigitRuns", "en_US_POSIX", "user9@x.com", "user10@x.com"},
        {"CLowerBeforeUpper", "C", "apple@x.com", "Bob@x.com"},
        {"RootLowerBeforeUpper", "", "apple@x.com", "Bob@x.com"},
        {"EnglishLowerBeforeUpper", "en_US", "apple@x.com", "Bob@x.com"},
        {"GermanUmlautWithItsVowel", "de_DE", "\xC3\xB6st@x.com", "zeta@x.com"},
        {"SwedishUmlautAfterZ", "sv_SE", "zeta@x.com", "\xC3\xB6st@x.com"},
    }),
    [](const auto& info) { return info.param.name; });

TEST_F(CacheStoreTest, RulesComeByPositionAndDuplicatesAreKept) {
    auto duplicate = ruleRow(makeRule(accountA, 1));
    // Inserted in the order 2, 0, 1, 1 and read back as 0, 1, 1, 2. The row passed twice keeps the
    // same id yet is stored twice.
    store.replaceRules({ruleRow(makeRule(accountA, 2)), ruleRow(makeRule(accountA, 0)), duplicate, duplicate},
                       accountA);
    std::vector<int64_t> positions;
    for (const auto& row : store.fetchRules(accountA)) positions.push_back(row.position);
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 1, 1, 2}));
}

TEST_F(CacheStoreTest, TheLogLimitKeepsTheNewest) {
    std::vector<CachedAutoMoveLogEntry> rows;
    for (int i = 0; i < 80; ++i)
        rows.push_back(*CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, (i * 37) % 80)));
    store.replaceLog(rows, accountA);
    const auto newest = store.fetchLog(accountA, 50);
    ASSERT_EQ(newest.size(), 50u);
    // The 50 newest entries run from 79 down to 30.
    EXPECT_EQ(newest.front().movedAt, Date{79});
    EXPECT_EQ(newest.back().movedAt, Date{30});
    EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end(),
                               [](const auto& a, const auto& b) { return a.movedAt > b.movedAt; }));
    // A limit of zero gives nothing, and another account's log is never returned.
    EXPECT_TRUE(store.fetchLog(accountA, 0).empty());
    EXPECT_TRUE(store.fetchLog(accountB, 50).empty());
}

TEST(CacheStoreFile, AFailedReplaceRollsBackAndKeepsTheOldRows) {
    test::TempDir dir;
    const auto path = (dir / "cloud-cache.sqlite").string();
    CacheStore store(path);
    const auto old = ruleRow(makeRule(accountA, 0));
    store.replaceRules({old}, accountA);
    {
        // A second connection installs the trigger and is closed at the end of the block, before
        // the store writes again.
        SQLiteConnection other(path, false);
        other.execute(
            "CREATE TRIGGER refuse BEFORE INSERT ON CachedRule WHEN NEW.position = 99 "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    // The row at position 5 goes in first, then the insert at 99 aborts. Only the rollback
    // explains why that row is gone afterward. The call returns normally and logs the failure once
    // under "backend".
    store.replaceRules({ruleRow(makeRule(accountA, 5)), ruleRow(makeRule(accountA, 99))}, accountA);
    EXPECT_EQ(store.fetchRules(accountA), std::vector<CachedRule>{old});
    const auto lines = test::logMessages("backend");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("replaceRules"), std::string::npos);
}

TEST(CacheStoreFile, AFileThatIsNoDatabaseCannotBeOpened) {
    test::TempDir dir;
    // 4096 bytes of 'x' cannot form an SQLite header, so the constructor throws instead of
    // recreating the file.
    const auto path = dir.write("cloud-cache.sqlite", std::string(4096, 'x'));
    EXPECT_ANY_THROW(CacheStore store(path.string()));
}

TEST(CacheStoreFile, TheCacheAndItsCompanionFilesAreTheOwnersAlone) {
    // A fresh cache, and one that an earlier version left readable by everyone.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing" : "new");
        test::TempDir dir;
        const auto path = dir / "cloud-cache.sqlite";
        if (existing) {
            { CacheStore earlier(path.string()); }
            for (const char* suffix : {"", "-wal", "-shm"})
                if (std::filesystem::exists(path.string() + suffix))
                    std::filesystem::permissions(path.string() + suffix, std::filesystem::perms(0644));
        }
        CacheStore store(path.string());
        // The write makes sure the -wal and -shm files exist before they are checked.
        store.replaceAccounts({CachedAccount{accountA, "imap", "a@x.com", "A", "active", 1, Date{}, Date{}}});
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const std::string file = path.string() + suffix;
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            // Only the permission bits are compared; file-type bits are masked off.
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
        }
    }
}

// ---- the read-only storage client ----

TEST(CacheStorageClientTest, ReadsFromTheCacheAndRefusesEveryWrite) {
    auto store = std::make_shared<CacheStore>(":memory:");
    std::vector<Account> accounts{
        Account{accountA, ProviderKind::imap, "a@x.com", "A", AccountStatus::active, 60, std::nullopt}};
    // The callback captures accounts by reference and is the only source of accounts, since the
    // store holds none.
    CacheStorageClient client(store, [&] { return accounts; });

    // The rule is saved with a gmail source message. The client rebuilds it with imap, the
    // provider of the account from the callback.
    const auto first = makeRule(accountA, 1, MessageID{ProviderKind::gmail, "42"});
    auto broken = ruleRow(makeRule(accountA, 0));
    broken.clausesData = "not json";
    // The row with unreadable clauses is silently left out of listRules.
    store->replaceRules({ruleRow(first), broken}, accountA);
    const auto rules = client.listRules(accountA);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].createdFromMessageID, (MessageID{ProviderKind::imap, "42"}));

    auto unusable = *CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, 30));
    unusable.messageSnapshotData = "{}";
    store->replaceLog({*CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, 10)),
                       *CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, 20)), unusable,
                       *CachedAutoMoveLogEntry::fromEntry(test::makeLogEntry(accountA, 5))},
                      accountA);
    // The limit picks the newest three stored rows (30, 20, 10) before the unusable one at 30 is
    // dropped, leaving two rather than three.
    EXPECT_EQ(client.listLogEntries(accountA, 3).size(), 2u);
    EXPECT_EQ(client.listAccounts(), accounts);

    const auto account = accounts[0];
    const auto entry = test::makeLogEntry(accountA, 1);
    const std::vector<std::function<void()>> writes = {
        [&] { client.insertAccount(account); },  [&] { client.updateAccount(account); },
        [&] { client.deleteAccount(accountA); }, [&] { client.insertRule(first); },
        [&] { client.updateRule(first); },       [&] { client.deleteRule(first.id); },
        [&] { client.insertLogEntry(entry); },   [&] { client.updateLogEntry(entry.id); },
    };
    for (const auto& write : writes) {
        try {
            write();
            // Reached only if a write returns instead of throwing.
            ADD_FAILURE() << "a write went through";
        } catch (const CloudBackendError& error) {
            EXPECT_EQ(error, CloudBackendError::readOnlyCache());
            EXPECT_EQ(error.localizedDescription(), "This operation is not available in offline mode.");
        }
    }
    // Both stored rows remain, including the broken one, so no refused write touched the store.
    EXPECT_EQ(store->fetchRules(accountA).size(), 2u);
}

}  // namespace
}  // namespace qh
