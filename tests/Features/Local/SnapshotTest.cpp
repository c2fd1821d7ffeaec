/*
 * Exercises LocalBackend's export and import of a MigrationSnapshot made of accounts with their
 * credentials, rules and auto-move log entries. The fixture builds a backend over a
 * FaultyStorageClient, fake token and IMAP credential stores that can be left out, and a
 * ManualClock set to Date 5000. Export tests cover ordering and grouping by account, interval
 * conversion, credential lookup and failure on any read. Import tests cover schema version checks,
 * matching stored accounts by provider and exact address, credential placement and status, rule
 * replacement with id mapping, and what a failure leaves behind, with the same failures rerun on
 * the SwiftData-backed store, which imports in one transaction.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <stdexcept>

#include "Engine/FaultyStorageClient.h"
#include "Engine/ManualClock.h"
#include "Engine/Samples.h"
#include "Features/Local/LocalBackend.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace qh {
namespace {

using test::makeAccount;
using test::makeRule;

// Builds a log entry moved to spam at the given time; its message id is "m" followed by to_string
// of the time, so entries with different times have different message ids.
AutoMoveLogEntry makeEntry(const UUID& accountID, double movedAt) {
    return AutoMoveLogEntry{UUID::random(),
                            accountID,
                            MessageID{ProviderKind::imap, "m" + std::to_string(movedAt)},
                            MessageSnapshot{EmailAddress::make("a@x.com"), "s", Date{1}},
                            std::nullopt,
                            Date{movedAt},
                            false,
                            RuleDestination::spam()};
}

class SnapshotTest : public ::testing::Test {
protected:
    // With withStores false both credential stores are passed as null; no providers are mapped and
    // the interval is 120.
    std::unique_ptr<LocalBackend> makeBackend(bool withStores = true) {
        return std::make_unique<LocalBackend>(storage, LocalBackend::ProviderMap{}, withStores ? tokens : nullptr,
                                              withStores ? imap : nullptr, 120, clock);
    }

    std::shared_ptr<test::FaultyStorageClient> storage = std::make_shared<test::FaultyStorageClient>();
    std::shared_ptr<test::FaultyCredentialStore<TokenSet>> tokens =
        std::make_shared<test::FaultyCredentialStore<TokenSet>>();
    std::shared_ptr<test::FaultyCredentialStore<IMAPCredentialBundle>> imap =
        std::make_shared<test::FaultyCredentialStore<IMAPCredentialBundle>>();
    // The export test expects every exported createdAt to equal this Date{5000}.
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>(Date{5000});
};

// ---- export ----

TEST_F(SnapshotTest, ExportOfAnEmptyStoreAsksNothingElse) {
    // An empty store gives schema version 1 with three empty lists, and the export makes only the
    // listAccounts call and never asks the token store.
    const auto snapshot = makeBackend()->exportSnapshot();
    EXPECT_EQ(snapshot, (MigrationSnapshot{1, {}, {}, {}}));
    EXPECT_EQ(storage->plan().calls(), std::vector<std::string>{"listAccounts"});
    EXPECT_TRUE(tokens->plan().calls().empty());
}

// Three accounts each get one rule and log entries at 10 and 20; only the gmail account has tokens
// and only the IMAP mailbox has stored credentials.
TEST_F(SnapshotTest, ExportCarriesCredentialsRulesAndLogGroupedByAccount) {
    auto gmail = makeAccount("g@example.com", ProviderKind::gmail);
    gmail.pollingInterval = 90.7;
    gmail.syncCursorRaw = "h42";
    auto mailbox = makeAccount("i@example.com", ProviderKind::imap);
    auto bare = makeAccount("bare@example.com", ProviderKind::imap);
    for (const auto& a : {gmail, mailbox, bare}) {
        storage->inner().insertAccount(a);
        storage->inner().insertRule(makeRule(a.id, RuleClause::subjectContains(a.emailAddress), RuleDestination::spam()));
        storage->inner().insertLogEntry(makeEntry(a.id, 10));
        storage->inner().insertLogEntry(makeEntry(a.id, 20));
    }
    tokens->inner().save(TokenSet{"access", "refresh", Date{77}}, gmail.id);
    imap->inner().save(IMAPCredentialBundle{"imap.example.com", 993, "i", "secret"}, mailbox.id);

    const auto snapshot = makeBackend()->exportSnapshot();

    ASSERT_EQ(snapshot.accounts.size(), 3u);
    // Exported accounts follow the store's listing order, rules come one per account in that
    // order, and log entries come two per account with the newer first.
    const auto order = storage->inner().listAccounts();
    for (size_t i = 0; i < 3; ++i) {
        const auto& exported = snapshot.accounts[i];
        EXPECT_EQ(exported.account.id, order[i].id);
        EXPECT_EQ(exported.account.createdAt, Date{5000});
        EXPECT_EQ(snapshot.rules[i].accountID, order[i].id);
        EXPECT_EQ(snapshot.logEntries[2 * i].accountID, order[i].id);
        EXPECT_GT(snapshot.logEntries[2 * i].movedAt, snapshot.logEntries[2 * i + 1].movedAt);
        if (exported.account.id == gmail.id) {
            // The 90.7 interval is exported as 90 whole seconds, and the cursor h42 is carried
            // over.
            EXPECT_EQ(exported.account, (AccountSnapshot{gmail.id, ProviderKind::gmail, "g@example.com", "Someone", 90,
                                                         "h42", Date{5000}}));
            // The gmail payload is built from the stored tokens, with refresh before access and
            // the expiry Date{77}.
            EXPECT_EQ(exported.credentials, StoredCredentialsPayload::gmail("refresh", "access", Date{77}));
        } else if (exported.account.id == mailbox.id) {
            EXPECT_EQ(exported.credentials, StoredCredentialsPayload::imap("imap.example.com", 993, "i", "secret"));
        } else {
            // The bare account has neither tokens nor IMAP credentials, so it exports without
            // credentials.
            EXPECT_FALSE(exported.credentials);
        }
    }
}

TEST_F(SnapshotTest, ExportWithoutCredentialStoresCarriesNoCredentials) {
    auto gmail = makeAccount("g@example.com", ProviderKind::gmail);
    storage->inner().insertAccount(gmail);
    tokens->inner().save(TokenSet{"access", "refresh", Date{77}}, gmail.id);
    // Tokens are saved, but a backend built without stores cannot read them, so none are exported.
    EXPECT_FALSE(makeBackend(false)->exportSnapshot().accounts.at(0).credentials);
}

// Intervals are truncated toward zero (90.7 to 90, -3.9 to -3); NaN becomes 0 and values outside
// int64 saturate at its maximum or minimum.
TEST_F(SnapshotTest, ExportTruncatesIntervalsAndClampsThoseWithoutAnIntegerForm) {
    struct Case {
        double interval;
        int64_t seconds;
    };
    for (const auto& c : {Case{90.7, 90}, Case{-3.9, -3}, Case{std::nan(""), 0},
                          Case{1e300, std::numeric_limits<int64_t>::max()},
                          Case{-std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::min()}}) {
        auto account = makeAccount();
        account.pollingInterval = c.interval;
        storage->inner().insertAccount(account);
        EXPECT_EQ(makeBackend()->exportSnapshot().accounts.at(0).account.pollingIntervalSeconds, c.seconds)
            << c.interval;
        // Removing the account keeps at(0) pointing at the next case's account.
        storage->inner().deleteAccount(account.id);
    }
}

TEST_F(SnapshotTest, ExportWithAllOfALongLog) {
    auto account = makeAccount();
    storage->inner().insertAccount(account);
    for (int i = 0; i < 5000; ++i) storage->inner().insertLogEntry(makeEntry(account.id, i));
    // All 5000 entries are exported, so the log read is not capped.
    EXPECT_EQ(makeBackend()->exportSnapshot().logEntries.size(), 5000u);
}

// A read that fails ends the export with its error instead of exporting the account without it.
class ExportReadFailures : public SnapshotTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExportReadFailures, FailTheExport) {
    const auto gmail = makeAccount("g@example.com", ProviderKind::gmail);
    const auto mailbox = makeAccount("i@example.com", ProviderKind::imap);
    storage->inner().insertAccount(gmail);
    storage->inner().insertAccount(mailbox);
    const auto& where = GetParam();
    if (where == "tokens") tokens->plan().fail("load", std::runtime_error("injected"));
    if (where == "imap") imap->plan().fail("load", std::runtime_error("injected"));
    // The second listRules call fails, so the failure hits a later account rather than the first
    // one read.
    if (where == "rules") storage->plan().fail("listRules", std::runtime_error("injected"), 2);
    if (where == "log") storage->plan().fail("listLogEntries", std::runtime_error("injected"), 1);
    if (where == "accounts") storage->plan().fail("listAccounts", std::runtime_error("injected"));

    // Each injected read failure surfaces as the export's exception instead of an export missing
    // that data.
    EXPECT_THROW(makeBackend()->exportSnapshot(), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Reads, ExportReadFailures,
                         ::testing::Values("accounts", "tokens", "imap", "rules", "log"));

// ---- import ----

AccountWithCredentials snapshotAccount(const std::string& email, ProviderKind provider,
                                       std::optional<StoredCredentialsPayload> credentials = std::nullopt,
                                       std::optional<std::string> cursor = std::nullopt) {
    // Every snapshot account gets a fresh random id, the display name "Imported", a 120-second
    // interval and createdAt Date{1}.
    return {AccountSnapshot{UUID::random(), provider, email, "Imported", 120, std::move(cursor), Date{1}},
            std::move(credentials)};
}

const auto gmailCredentials = StoredCredentialsPayload::gmail("refresh", "access", Date{99});
const auto imapCredentials = StoredCredentialsPayload::imap("host", 993, "user", "pw");

TEST_F(SnapshotTest, ImportRejectsOtherSchemaVersionsBeforeTouchingAnything) {
    // Versions 0 and 2 are both refused with unsupportedSchemaVersion naming the version, and
    // storage sees no call.
    for (int64_t version : {0, 2}) {
        try {
            makeBackend()->importSnapshot(MigrationSnapshot{version, {}, {}, {}});
            ADD_FAILURE() << "version " << version << " was accepted";
        } catch (const MigrationError& error) {
            EXPECT_EQ(error, MigrationError::unsupportedSchemaVersion(version));
        }
    }
    EXPECT_TRUE(storage->plan().calls().empty());
}

TEST_F(SnapshotTest, ImportOfAnEmptySnapshotOnlyListsAccounts) {
    // A default-built snapshot is accepted, counts nothing and only lists the stored accounts.
    EXPECT_EQ(makeBackend()->importSnapshot(MigrationSnapshot{}), (MigrationResult{0, 0, 0, 0}));
    EXPECT_EQ(storage->plan().calls(), std::vector<std::string>{"listAccounts"});
}

// Matching needs the same provider and the exact address: only the identical gmail address updates
// the stored account, while the lower-case address and the IMAP one create new accounts, giving
// two created and one updated.
TEST_F(SnapshotTest, ImportMatchesOnProviderAndExactAddress) {
    auto stored = makeAccount("Person@example.com", ProviderKind::gmail);
    stored.status = AccountStatus::needsReauth;
    stored.syncCursorRaw = "old";
    storage->inner().insertAccount(stored);
    const auto same = snapshotAccount("Person@example.com", ProviderKind::gmail, gmailCredentials);
    const auto otherCase = snapshotAccount("person@example.com", ProviderKind::gmail);
    const auto otherKind = snapshotAccount("Person@example.com", ProviderKind::imap, imapCredentials);

    const auto result = makeBackend()->importSnapshot(MigrationSnapshot{1, {same, otherCase, otherKind}, {}, {}});

    EXPECT_EQ(result, (MigrationResult{2, 1, 0, 0}));
    const auto accounts = storage->inner().listAccounts();
    ASSERT_EQ(accounts.size(), 3u);
    for (const auto& a : accounts) {
        if (a.id == stored.id) {
            // Only the id survives; the cursor goes with the snapshot's absent one.
            EXPECT_EQ(a, (Account{stored.id, ProviderKind::gmail, "Person@example.com", "Imported",
                                  AccountStatus::active, 120.0, std::nullopt}));
        } else if (a.id == otherCase.account.id) {
            // Created without credentials in the snapshot or a store, so it starts as needsReauth.
            EXPECT_EQ(a.status, AccountStatus::needsReauth);  // no credentials anywhere
        } else {
            EXPECT_EQ(a.id, otherKind.account.id);
            EXPECT_EQ(a.status, AccountStatus::active);
        }
    }
    // The gmail credentials are saved under the stored account's id, not the snapshot's id.
    EXPECT_EQ(tokens->inner().load(stored.id), (TokenSet{"access", "refresh", Date{99}}));
    EXPECT_EQ(imap->inner().load(otherKind.account.id), (IMAPCredentialBundle{"host", 993, "user", "pw"}));
}

// The matched account carries no credentials but its stored tokens keep it active; the mixed
// account's IMAP credentials land in the IMAP store only.
TEST_F(SnapshotTest, ImportDecidesTheStatusByTheStoreOfTheAccountsProvider) {
    auto stored = makeAccount("g@example.com", ProviderKind::gmail);
    storage->inner().insertAccount(stored);
    tokens->inner().save(TokenSet{"a", "r", Date{1}}, stored.id);
    const auto known = snapshotAccount("g@example.com", ProviderKind::gmail);
    // A gmail account carrying IMAP credentials: they go to the IMAP store, the status follows the tokens.
    const auto mixed = snapshotAccount("mixed@example.com", ProviderKind::gmail, imapCredentials);

    makeBackend()->importSnapshot(MigrationSnapshot{1, {known, mixed}, {}, {}});

    for (const auto& a : storage->inner().listAccounts()) EXPECT_EQ(a.status, AccountStatus::active) << a.emailAddress;
    EXPECT_TRUE(imap->inner().load(mixed.account.id));
    EXPECT_FALSE(tokens->inner().load(mixed.account.id));
}

// Without stores, the account whose snapshot carries credentials is still active and the one
// without is needsReauth, while nothing is saved to the token store.
TEST_F(SnapshotTest, ImportWithoutCredentialStoresSavesNothing) {
    const auto with = snapshotAccount("a@example.com", ProviderKind::gmail, gmailCredentials);
    const auto without = snapshotAccount("b@example.com", ProviderKind::gmail);
    makeBackend(false)->importSnapshot(MigrationSnapshot{1, {with, without}, {}, {}});
    for (const auto& a : storage->inner().listAccounts())
        EXPECT_EQ(a.status, a.id == with.account.id ? AccountStatus::active : AccountStatus::needsReauth);
    EXPECT_TRUE(tokens->plan().calls().empty());
}

// The stored account's three old rules are replaced by the two incoming ones mapped to its id; the
// rule and log entry for an unknown account id are imported under that id, and the untouched
// account keeps its rule.
TEST_F(SnapshotTest, ImportReplacesTheRulesOfImportedAccountsAndMapsIds) {
    auto stored = makeAccount("a@example.com");
    auto untouched = makeAccount("keep@example.com");
    storage->inner().insertAccount(stored);
    storage->inner().insertAccount(untouched);
    for (int i = 0; i < 3; ++i)
        storage->inner().insertRule(makeRule(stored.id, RuleClause::subjectContains("old"), RuleDestination::spam()));
    const auto keptRule = makeRule(untouched.id, RuleClause::subjectContains("keep"), RuleDestination::spam());
    storage->inner().insertRule(keptRule);

    const auto incoming = snapshotAccount("a@example.com", ProviderKind::imap, imapCredentials);
    const UUID stranger = UUID::random();
    const std::vector<Rule> rules{
        makeRule(incoming.account.id, RuleClause::subjectContains("one"), RuleDestination::spam(), 1),
        makeRule(incoming.account.id, RuleClause::subjectContains("two"), RuleDestination::hide(), 2),
        makeRule(stranger, RuleClause::subjectContains("three"), RuleDestination::hide(), 3)};
    const std::vector<AutoMoveLogEntry> log{makeEntry(incoming.account.id, 1), makeEntry(stranger, 2)};

    const auto result = makeBackend()->importSnapshot(MigrationSnapshot{1, {incoming}, rules, log});

    // One account updated, with all three rules and both log entries counted, including those for
    // the unknown account.
    EXPECT_EQ(result, (MigrationResult{0, 1, 3, 2}));
    const auto replaced = storage->inner().listRules(stored.id);
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_EQ(replaced[0].id, rules[0].id);
    EXPECT_EQ(replaced[1].id, rules[1].id);
    EXPECT_EQ(storage->inner().listRules(stranger).size(), 1u);
    EXPECT_EQ(storage->inner().listRules(untouched.id), std::vector<Rule>{keptRule});
    EXPECT_EQ(storage->inner().listLogEntries(stored.id, 10).size(), 1u);
    EXPECT_EQ(storage->inner().listLogEntries(stranger, 10).size(), 1u);
}

// The second import matches the account the first one created and updates it, and the store still
// holds one rule and one log entry afterwards, so a repeat import does not duplicate them.
TEST_F(SnapshotTest, ImportingTwiceUpdatesTheSecondTime) {
    const auto a = snapshotAccount("a@example.com", ProviderKind::imap, imapCredentials);
    const MigrationSnapshot snapshot{
        1, {a}, {makeRule(a.account.id, RuleClause::subjectContains("x"), RuleDestination::spam())},
        {makeEntry(a.account.id, 1)}};
    auto backend = makeBackend();
    EXPECT_EQ(backend->importSnapshot(snapshot), (MigrationResult{1, 0, 1, 1}));
    EXPECT_EQ(backend->importSnapshot(snapshot), (MigrationResult{0, 1, 1, 1}));
    EXPECT_EQ(storage->inner().listRules(a.account.id).size(), 1u);
    EXPECT_EQ(storage->inner().listLogEntries(a.account.id, 10).size(), 1u);
}

// Two snapshot accounts with one address are both created the first time, so an account is not
// matched against one created earlier in the same import; the second time both match and update.
TEST_F(SnapshotTest, DuplicateSnapshotAccountsAreCreatedOrUpdatedEachTime) {
    const auto first = snapshotAccount("a@example.com", ProviderKind::imap);
    const auto second = snapshotAccount("a@example.com", ProviderKind::imap);
    EXPECT_EQ(makeBackend()->importSnapshot(MigrationSnapshot{1, {first, second}, {}, {}}),
              (MigrationResult{2, 0, 0, 0}));
    EXPECT_EQ(makeBackend()->importSnapshot(MigrationSnapshot{1, {first, second}, {}, {}}),
              (MigrationResult{0, 2, 0, 0}));
}

TEST_F(SnapshotTest, FailedLogInsertIsSkippedAndNotCounted) {
    const auto a = snapshotAccount("a@example.com", ProviderKind::imap);
    // The second of three log inserts fails; the import goes on and counts only the two that were
    // stored.
    storage->plan().fail("insertLogEntry", std::runtime_error("injected"), 2);
    const auto result = makeBackend()->importSnapshot(
        MigrationSnapshot{1, {a}, {}, {makeEntry(a.account.id, 1), makeEntry(a.account.id, 2), makeEntry(a.account.id, 3)}});
    EXPECT_EQ(result.logEntriesImported, 2);
}

// Failures found before writing: nothing is written at all.
class ImportChecksFirst : public SnapshotTest, public ::testing::WithParamInterface<std::string> {};

// A failed account listing, or a rule with no clauses following a valid one, makes the import
// throw with the store still holding only the original account and no rule or IMAP write made, so
// every rule is checked before any write.
TEST_P(ImportChecksFirst, LeaveTheStoreUntouched) {
    auto stored = makeAccount("a@example.com");
    storage->inner().insertAccount(stored);
    const auto incoming = snapshotAccount("a@example.com", ProviderKind::imap, imapCredentials);
    MigrationSnapshot snapshot{1, {incoming, snapshotAccount("new@example.com", ProviderKind::imap)}, {}, {}};
    if (GetParam() == "listAccounts") storage->plan().fail("listAccounts", std::runtime_error("injected"));
    if (GetParam() == "noClauses") {
        snapshot.rules.push_back(makeRule(incoming.account.id, RuleClause::subjectContains("ok"), RuleDestination::spam()));
        auto empty = snapshot.rules[0];
        empty.id = UUID::random();
        empty.clauses.clear();
        snapshot.rules.push_back(empty);
    }

    EXPECT_ANY_THROW(makeBackend()->importSnapshot(snapshot));

    EXPECT_EQ(storage->inner().listAccounts(), std::vector<Account>{stored});
    EXPECT_EQ(storage->plan().count("insertRule"), 0);
    EXPECT_TRUE(imap->plan().calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Checks, ImportChecksFirst, ::testing::Values("listAccounts", "noClauses"));

// Two stored accounts with two rules each, and a snapshot that brings two new rules for each of
// them and a new account; the write named by the parameter fails on its second call.
class ImportWriteFailures : public SnapshotTest, public ::testing::WithParamInterface<std::string> {
protected:
    // Builds two stored accounts with two old rules each, a snapshot that matches both and brings
    // two new rules each plus a new account and one log entry, then runs an import in which the
    // named write fails.
    void importFailing() {
        MigrationSnapshot snapshot{1, {}, {}, {}};
        for (const auto& account : {first, second}) {
            storage->inner().insertAccount(account);
            for (int i = 0; i < 2; ++i) {
                const auto rule = makeRule(account.id, RuleClause::subjectContains("old"), RuleDestination::spam(), i);
                storage->inner().insertRule(rule);
                oldRules[account.id].push_back(rule);
            }
            const auto item = snapshotAccount(account.emailAddress, ProviderKind::imap, imapCredentials);
            snapshot.accounts.push_back(item);
            for (int i = 0; i < 2; ++i) {
                const auto rule = makeRule(item.account.id, RuleClause::subjectContains("new"), RuleDestination::hide(), i);
                snapshot.rules.push_back(rule);
                // The incoming rule with its account id mapped to the stored account, as the
                // import is meant to store it.
                auto local = rule;
                local.accountID = account.id;
                newRules[account.id].push_back(local);
            }
        }
        snapshot.accounts.push_back(snapshotAccount("new@example.com", ProviderKind::imap));
        snapshot.logEntries.push_back(makeEntry(first.id, 1));
        // Taken before the import so the transactional suite can compare the whole account list.
        accountsBefore = storage->inner().listAccounts();

        const auto& op = GetParam();
        if (op == "save") imap->plan().fail("save", std::runtime_error("injected"), 2);
        else storage->plan().fail(op, std::runtime_error("injected"), op == "insertAccount" ? 1 : 2);
        EXPECT_THROW(makeBackend()->importSnapshot(snapshot), std::runtime_error);
    }

    const Account first = makeAccount("a@example.com");
    const Account second = makeAccount("b@example.com");
    std::map<UUID, std::vector<Rule>> oldRules, newRules;
    std::vector<Account> accountsBefore;
};

// Without transactions each matched account keeps all its old rules or gets all its new ones.
TEST_P(ImportWriteFailures, LeaveNoAccountWithoutItsRules) {
    importFailing();
    // True when every wanted rule is present in the stored list.
    auto holdsAll = [](const std::vector<Rule>& stored, const std::vector<Rule>& wanted) {
        return std::all_of(wanted.begin(), wanted.end(), [&](const Rule& rule) {
            return std::find(stored.begin(), stored.end(), rule) != stored.end();
        });
    };
    for (const auto& account : {first, second}) {
        const auto stored = storage->inner().listRules(account.id);
        EXPECT_TRUE(holdsAll(stored, oldRules[account.id]) || holdsAll(stored, newRules[account.id]))
            << account.emailAddress << " after a failed " << GetParam();
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, ImportWriteFailures,
                         ::testing::Values("save", "updateAccount", "insertRule", "deleteRule"));

// The SQLite store runs the import as one transaction: a failure leaves it exactly as it was.
class ImportWriteFailuresInOneTransaction : public ImportWriteFailures {
protected:
    // Swaps in a SwiftData-backed store after the base members are built and before importFailing
    // uses it.
    ImportWriteFailuresInOneTransaction() {
        storage = std::make_shared<test::FaultyStorageClient>(
            std::make_shared<SwiftDataStorageClient>(StorageContainer::makeInMemory()));
    }
};

TEST_P(ImportWriteFailuresInOneTransaction, LeaveTheStoreAsItWas) {
    importFailing();
    auto byID = [](std::vector<Account> accounts) {
        std::sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) { return a.id < b.id; });
        return accounts;
    };
    // Sorted by id on both sides so the comparison ignores listing order.
    EXPECT_EQ(byID(storage->inner().listAccounts()), byID(accountsBefore));
    for (const auto& account : {first, second}) {
        EXPECT_EQ(storage->inner().listRules(account.id), oldRules[account.id])
            << account.emailAddress << " after a failed " << GetParam();
    }
    // The log entry for the first account was not kept either.
    EXPECT_TRUE(storage->inner().listLogEntries(first.id, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Writes, ImportWriteFailuresInOneTransaction,
                         ::testing::Values("save", "updateAccount", "insertAccount", "insertRule", "deleteRule"));

// A failed rule listing fails the import rather than leaving the account's old rules in place.
TEST_F(SnapshotTest, FailedRuleListingFailsTheImportInsteadOfKeepingOldRules) {
    const auto incoming = snapshotAccount("a@example.com", ProviderKind::imap);
    storage->plan().fail("listRules", std::runtime_error("injected"));
    EXPECT_THROW(makeBackend()->importSnapshot(MigrationSnapshot{1, {incoming}, {}, {}}), std::runtime_error);
}

TEST_F(SnapshotTest, NoClausesErrorIsTheRulesOwn) {
    const auto incoming = snapshotAccount("a@example.com", ProviderKind::imap);
    auto rule = makeRule(incoming.account.id, RuleClause::subjectContains("x"), RuleDestination::spam());
    rule.clauses.clear();
    // The empty rule throws RuleValidationError specifically, not a generic error.
    EXPECT_THROW(makeBackend()->importSnapshot(MigrationSnapshot{1, {incoming}, {rule}, {}}), RuleValidationError);
}

}  // namespace
}  // namespace qh
