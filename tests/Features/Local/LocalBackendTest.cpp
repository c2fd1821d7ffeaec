/*
 * Drives LocalBackend through a storage client, a mail provider and two credential stores that are
 * fault-injecting wrappers writing to one shared Journal, with a manual clock. Tests can therefore
 * fail chosen calls and read the order in which calls ran across all stores. The tests cover
 * adding, reconnecting and removing accounts, including while a poll is under way, along with
 * refresh, start and stop of the per-account polling tasks, the mailbox operations and applying a
 * rule now. Other tests give the backend a FileMoveIntentLog at a temporary path. They check that
 * the next run's first poll finishes an apply a quit cut, and that removing an account or changing
 * a rule clears its entries. Gates, futures and short waits order the concurrent calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "Engine/EventRecorder.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Gate.h"
#include "Engine/ManualClock.h"
#include "Engine/Samples.h"
#include "Features/Local/LocalBackend.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

namespace qh {
namespace {

using test::makeAccount;
using test::makeMessage;
using test::makeRule;
using Lines = std::vector<std::string>;

// Each test gets fresh wrappers, journal and clock; the account is already in storage before any
// backend is built, so start and refresh find it by listing.
class LocalBackendTest : public ::testing::Test {
protected:
    LocalBackendTest() {
        account.syncCursorRaw = "c0";
        // Goes to the wrapped in-memory store through inner(), as setup rather than as a call
        // under test.
        storage->inner().insertAccount(account);
    }

    // Hands the backend the fixture's shared stores and clock; the map decides which accounts have
    // a provider, and accounts left out of it are still in storage.
    std::unique_ptr<LocalBackend> makeBackend(LocalBackend::ProviderMap providers) {
        return std::make_unique<LocalBackend>(storage, std::move(providers), tokens, imap, 120, clock);
    }
    // Replaces any earlier backend and returns the member by reference, so callers can go on using
    // backend directly.
    std::unique_ptr<LocalBackend>& backendWithProvider() {
        backend = makeBackend({{account.id, provider}});
        return backend;
    }
    // Starts polling one caught message; the poll opens `moving` and waits in its move for `release`.
    void startPollHeldInItsMove(test::Gate& moving, test::Gate& release) {
        // The delivered message is caught by this rule, so the poll reaches moveToSpam.
        storage->inner().insertRule(makeRule(account.id, RuleClause::subjectContains("Hello"), RuleDestination::spam()));
        provider->inner().deliver({makeMessage(account.id, "m1", "a@x.com")});
        // The hook runs on the polling thread inside the move and captures the caller's gates by
        // reference; the gates must outlive the poll, which is why callers reset the backend
        // before the gates go out of scope.
        provider->plan().hook("moveToSpam", [&] {
            moving.open();
            release.wait();
        });
        backendWithProvider();
        backend->start();
    }

    // One journal for every wrapper, so a single list shows order across stores, e.g. "tokens
    // remove" before "storage deleteAccount".
    std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
    Account account = makeAccount();
    std::shared_ptr<test::FaultyStorageClient> storage =
        std::make_shared<test::FaultyStorageClient>(std::make_shared<InMemoryStorageClient>(), journal);
    std::shared_ptr<test::FaultyMailProvider> provider = std::make_shared<test::FaultyMailProvider>(account, journal);
    // The prefix begins each of this store's journal lines, giving entries such as "tokens
    // remove"; the IMAP store's prefix gives "imap remove".
    std::shared_ptr<test::FaultyCredentialStore<TokenSet>> tokens =
        std::make_shared<test::FaultyCredentialStore<TokenSet>>(journal, "tokens ");
    std::shared_ptr<test::FaultyCredentialStore<IMAPCredentialBundle>> imap =
        std::make_shared<test::FaultyCredentialStore<IMAPCredentialBundle>>(journal, "imap ");
    // Shared with the backend; tests wait on its recorded sleeps to know a poll has finished and
    // its thread is between polls.
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    test::EventRecorder events;
    // Declared last, so it is destroyed first and its threads end before the stores, clock and
    // recorder they use are destroyed.
    std::unique_ptr<LocalBackend> backend;
};

TEST_F(LocalBackendTest, FreshBackendPollsNothingUntilAskedToRefresh) {
    backendWithProvider();
    // Copies the backend's events into the recorder on its own, so event checks below must wait
    // rather than read at once.
    test::StreamPump pump(backend->events(), events);
    // Building a backend starts no task; only start, addAccount or reconnect do.
    EXPECT_EQ(backend->scanner().taskCount(), 0u);

    // A refresh with an id polls that one account even though start was never called.
    backend->refreshNow(account.id);

    ASSERT_TRUE(events.waitForCount(2));
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted"}));
    // storage() hands back the very pointer the backend was built with.
    EXPECT_EQ(backend->storage(), storage);
}

TEST_F(LocalBackendTest, AddAccountRegistersItsProviderAndStartsOnePollingThread) {
    backend = makeBackend({});
    auto other = makeAccount("other@example.com");
    auto first = std::make_shared<test::FaultyMailProvider>(other);
    auto second = std::make_shared<test::FaultyMailProvider>(other);

    // Two adds of the same account: the second replaces the provider but does not add a second
    // task or a second stored account.
    backend->addAccount(other, first);
    backend->addAccount(other, second);

    EXPECT_EQ(backend->provider(other.id), second);
    EXPECT_EQ(backend->scanner().taskCount(), 1u);
    // Two accounts: the fixture's, stored before the backend, and the added one, stored once
    // despite the two calls.
    EXPECT_EQ(backend->listAccounts().size(), 2u);
}

TEST_F(LocalBackendTest, AddAccountWhoseInsertFailsChangesNothingElse) {
    backend = makeBackend({});
    // Planned without a count, so every insertAccount call fails.
    storage->plan().fail("insertAccount", std::runtime_error("disk full"));
    auto other = makeAccount("other@example.com");

    EXPECT_THROW(backend->addAccount(other, provider), std::runtime_error);
    // The failed insert comes before any provider is registered or task started, so nothing is
    // left behind.
    EXPECT_EQ(backend->provider(other.id), nullptr);
    EXPECT_EQ(backend->scanner().taskCount(), 0u);
}

TEST_F(LocalBackendTest, ReconnectServesTheAccountThroughTheNewProviderAndPollsItAgain) {
    // Only the first fetch fails; the poll reports needsReauth and the account's task is removed.
    provider->plan().fail("fetchNewMessages", ProviderError::notAuthenticated(), 1);
    backendWithProvider();
    test::StreamPump pump(backend->events(), events);
    backend->start();
    ASSERT_TRUE(events.waitForCount(2));
    ASSERT_EQ(events.kinds(), (Lines{"syncStarted", "needsReauth"}));
    EXPECT_FALSE(backend->scanner().hasTask(account.id)) << "refused credentials stop the polling";

    // Has no failures planned, so the poll it starts after the reconnect completes.
    auto renewed = std::make_shared<test::FaultyMailProvider>(account);
    backend->reconnectAccount(account.id, renewed);
    // Reconnecting starts a poll at once: two more events, syncStarted then syncCompleted.
    ASSERT_TRUE(events.waitForCount(4));
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "needsReauth", "syncStarted", "syncCompleted"}));
    EXPECT_EQ(backend->provider(account.id), renewed);
    EXPECT_TRUE(backend->scanner().hasTask(account.id));

    const Account gone = makeAccount("gone@example.com");
    // An account unknown to the backend is refused, and no provider or task is left for it.
    EXPECT_THROW(backend->reconnectAccount(gone.id, renewed), LocalBackendError);
    EXPECT_EQ(backend->provider(gone.id), nullptr);
    EXPECT_FALSE(backend->scanner().hasTask(gone.id));
}

TEST_F(LocalBackendTest, RemoveAccountDeletesCredentialsBeforeTheAccount) {
    backendWithProvider();
    test::StreamPump pump(backend->events(), events);
    backend->start();
    // Waits for the first poll to finish and its thread to reach its sleep, so no poll runs during
    // the removal.
    ASSERT_TRUE(events.waitForCount(2));
    ASSERT_TRUE(clock->waitForSleeps(1));
    tokens->inner().save(TokenSet{"a", "r", Date{1}}, account.id);
    imap->inner().save(IMAPCredentialBundle{"h", 993, "u", "p"}, account.id);
    // Cleared so the expected lines hold only the removal's own calls.
    journal->clear();

    backend->removeAccount(account.id);

    // Credentials go first, then the stored account, then the provider's records of it.
    EXPECT_EQ(journal->lines(),
              (Lines{"tokens remove", "imap remove", "storage deleteAccount", "provider forgetAccountRecords"}));
    EXPECT_FALSE(tokens->inner().load(account.id));
    EXPECT_FALSE(imap->inner().load(account.id));
    EXPECT_TRUE(backend->listAccounts().empty());
    EXPECT_EQ(backend->provider(account.id), nullptr);
    EXPECT_FALSE(backend->scanner().hasTask(account.id));
}

TEST_F(LocalBackendTest, RemoveAccountWaitsForThePollUnderWay) {
    test::Gate moving, release;
    startPollHeldInItsMove(moving, release);
    // Once this returns the polling thread is held inside moveToSpam.
    ASSERT_TRUE(moving.wait());

    // Run on another thread because the removal blocks until the held poll ends.
    auto removal = std::async(std::launch::async, [&] { backend->removeAccount(account.id); });
    // Without the wait the removal would be done here, before the poll logs its move.
    removal.wait_for(std::chrono::milliseconds(100));
    release.open();
    removal.get();
    // After this, each thread has ended, so the journal is complete.
    backend.reset();  // joins the polling thread, so a late log entry shows too

    const auto lines = journal->lines();
    // Gives the index of the first matching line, or lines.size() when it is missing.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // Checks the move's log entry was written at all before its position is compared.
    ASSERT_LT(at("storage insertLogEntry m1"), std::ssize(lines));
    EXPECT_LT(at("storage insertLogEntry m1"), at("tokens remove"));
    EXPECT_LT(at("tokens remove"), at("storage deleteAccount"));
    // Checks the account was deleted at all.
    EXPECT_LT(at("storage deleteAccount"), std::ssize(lines));
}

TEST_F(LocalBackendTest, ARefreshQueuedBehindThePollNeverPollsTheAccountBeingRemoved) {
    test::Gate moving, release;
    startPollHeldInItsMove(moving, release);
    ASSERT_TRUE(moving.wait());
    // Queued behind the poll under way, then the removal starts behind both.
    auto refresh = std::async(std::launch::async, [&] { backend->refreshNow(account.id); });
    refresh.wait_for(std::chrono::milliseconds(100));
    auto removal = std::async(std::launch::async, [&] { backend->removeAccount(account.id); });
    // Gives the removal time to queue behind the refresh before the poll is released.
    removal.wait_for(std::chrono::milliseconds(100));
    release.open();
    removal.get();
    refresh.get();
    backend.reset();

    const auto lines = journal->lines();
    // start lists the accounts once and the first poll reads them twice (before and after its
    // fetch); nobody else reads them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "storage listAccounts"), 3);
    // Only the held poll fetched; the queued refresh found its account being removed and did not
    // poll it.
    EXPECT_EQ(provider->plan().count("fetchNewMessages"), 1);
}

TEST_F(LocalBackendTest, KeychainFailureLeavesTheAccountVisibleAndRemovableAgain) {
    backendWithProvider();
    imap->inner().save(IMAPCredentialBundle{"h", 993, "u", "p"}, account.id);
    // Fails only the first tokens removal, so the second removeAccount below goes through.
    tokens->plan().fail("remove", std::runtime_error("keyring locked"), 1);

    EXPECT_THROW(backend->removeAccount(account.id), std::runtime_error);
    // The IMAP credentials are gone even though the tokens removal failed before them.
    EXPECT_FALSE(imap->inner().load(account.id));  // the other store was still tried
    // The account stays listed and its provider registered, so the user can remove it again.
    EXPECT_EQ(backend->listAccounts().size(), 1u);
    EXPECT_EQ(backend->provider(account.id), provider);

    backend->removeAccount(account.id);
    EXPECT_TRUE(backend->listAccounts().empty());
}

TEST_F(LocalBackendTest, RemoveAccountWithoutProviderOrThreadStillDeletesEverything) {
    backend = makeBackend({});
    backend->removeAccount(account.id);
    // With no provider and no task the removal still calls each store exactly once.
    EXPECT_EQ(storage->plan().count("deleteAccount"), 1);
    EXPECT_EQ(tokens->plan().count("remove"), 1);
    EXPECT_EQ(imap->plan().count("remove"), 1);
}

TEST_F(LocalBackendTest, RefreshWithoutIdPollsEveryAccountConcurrently) {
    // Each account's fetch waits until the other's has begun: only concurrent polls both see it.
    auto other = makeAccount("other@example.com");
    other.syncCursorRaw = "c0";
    storage->inner().insertAccount(other);
    auto otherProvider = std::make_shared<test::FaultyMailProvider>(other);
    test::Gate firstFetching, secondFetching;
    std::atomic<bool> firstSawSecond = false, secondSawFirst = false;
    provider->plan().hook("fetchNewMessages", [&] {
        firstFetching.open();
        // wait returns whether the other gate opened; if polls ran one after another, the first
        // would wait for a fetch that never starts and store false.
        firstSawSecond = secondFetching.wait();
    });
    otherProvider->plan().hook("fetchNewMessages", [&] {
        secondFetching.open();
        secondSawFirst = firstFetching.wait();
    });
    backend = makeBackend({{account.id, provider}, {other.id, otherProvider}});
    test::StreamPump pump(backend->events(), events);

    // With no id, every stored account is polled, and the call returns only once all polls are
    // done.
    backend->refreshNow();

    EXPECT_TRUE(firstSawSecond);
    EXPECT_TRUE(secondSawFirst);
    // Both polls had completed when the refresh returned.
    ASSERT_TRUE(events.waitForCount(4));
    const auto kinds = events.kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "syncCompleted"), 2);
}

TEST_F(LocalBackendTest, RefreshWithoutAccountsOrWithFailingListingReturns) {
    backend = makeBackend({});
    // Planned without a count, so every listing fails; refresh and start must return without
    // throwing.
    storage->plan().fail("listAccounts", std::runtime_error("store closed"));
    backend->refreshNow();
    backend->start();
    EXPECT_EQ(backend->scanner().taskCount(), 0u);
}

TEST_F(LocalBackendTest, StartCreatesOneThreadPerAccountAndStopEndsThem) {
    // Stored without a provider, yet start still gives it a task: two tasks in all.
    storage->inner().insertAccount(makeAccount("without-provider@example.com"));
    backendWithProvider();
    backend->start();
    // A second start adds nothing to the running tasks.
    backend->start();
    EXPECT_EQ(backend->scanner().taskCount(), 2u);

    backend->stop();
    EXPECT_EQ(backend->scanner().taskCount(), 0u);
    // After stop, start builds the tasks again.
    backend->start();
    EXPECT_EQ(backend->scanner().taskCount(), 2u);
}

TEST_F(LocalBackendTest, DestroyingTheBackendEndsTheEventStream) {
    backendWithProvider();
    backend->start();
    test::StreamPump pump(backend->events(), events);
    backend.reset();
    // The pump sees the stream end once the backend is destroyed.
    EXPECT_TRUE(pump.waitForEnd());
}

TEST_F(LocalBackendTest, MailboxOperationsNeedARegisteredProvider) {
    backend = makeBackend({});
    const auto rule = makeRule(account.id, RuleClause::subjectContains("x"), RuleDestination::spam());
    // Every call that needs the mailbox is listed here, so one loop checks them all.
    const std::vector<std::function<void()>> operations{
        [&] { backend->fetchInbox(account.id, 10); },
        [&] { backend->fetchBody(account.id, MessageID{ProviderKind::imap, "m"}); },
        [&] { backend->listFolders(account.id); },
        [&] { backend->createFolder(account.id, "X"); },
        [&] { backend->previewRule(rule); },
        [&] { backend->applyRuleNow(rule); },
    };
    for (size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            // ADD_FAILURE rather than FAIL so the loop goes on to the other operations.
            ADD_FAILURE() << "operation " << i << " did not fail";
        } catch (const LocalBackendError& error) {
            // Each operation fails with the same error and the same text, with the account's id in
            // it.
            EXPECT_EQ(error, LocalBackendError::unknownAccount(account.id));
            EXPECT_EQ(error.localizedDescription(),
                      "No mail provider registered for account " + account.id.uuidString() + ".");
        }
    }
    // Rules are storage only.
    EXPECT_EQ(backend->persistRule(rule), rule);
    auto changed = rule;
    changed.destination = RuleDestination::hide();
    // updateRule hands back the rule it stored; storage then holds the changed one only.
    EXPECT_EQ(backend->updateRule(changed), changed);
    EXPECT_EQ(storage->inner().listRules(account.id), std::vector<Rule>{changed});
    backend->deleteRule(rule.id);
    EXPECT_TRUE(storage->inner().listRules(account.id).empty());
}

TEST_F(LocalBackendTest, FetchInboxReturnsTheNewestUpToTheLimit) {
    backendWithProvider();
    // Seeded out of order by date, 100, 300 and 200, so the result must be sorted newest first.
    provider->inner().seedInbox({makeMessage(account.id, "old", "a@x.com", "s", 100),
                                 makeMessage(account.id, "new", "a@x.com", "s", 300),
                                 makeMessage(account.id, "mid", "a@x.com", "s", 200)});
    auto values = [](const std::vector<Message>& messages) {
        Lines out;
        for (const auto& m : messages) out.push_back(m.id.value);
        return out;
    };
    // A limit of 0 gives nothing and 2 gives "new" then "mid"; a limit above the count gives all
    // three, and -1 gives nothing, as 0 does.
    EXPECT_EQ(values(backend->fetchInbox(account.id, 0)), Lines{});
    EXPECT_EQ(values(backend->fetchInbox(account.id, 2)), (Lines{"new", "mid"}));
    EXPECT_EQ(values(backend->fetchInbox(account.id, 500)), (Lines{"new", "mid", "old"}));
    EXPECT_EQ(values(backend->fetchInbox(account.id, -1)), Lines{});
}

TEST_F(LocalBackendTest, FetchInboxLeavesBodiesToFetchBody) {
    auto mailbox = std::make_shared<InMemoryMailProvider>(account);
    mailbox->seedInbox({makeMessage(account.id, "m1", "a@x.com", "s", 100),
                        makeMessage(account.id, "m2", "a@x.com", "s", 200)});
    // A plain in-memory provider, so fetchBody can be compared with the provider's own answer.
    backend = makeBackend({{account.id, mailbox}});
    const auto listed = backend->fetchInbox(account.id, 500);
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& message : listed) {
        // The listing comes without bodies; each body is fetched on its own below.
        EXPECT_TRUE(message.bodyText.empty()) << message.id.value;
        EXPECT_EQ(backend->fetchBody(account.id, message.id), mailbox->fetchBody(message.id));
        EXPECT_FALSE(backend->fetchBody(account.id, message.id).empty());
    }
}

class ApplyRuleNowTest : public LocalBackendTest {
protected:
    ApplyRuleNowTest() {
        backendWithProvider();
        // Tick set once here for every apply test; the one apply's entries must still share one
        // movedAt.
        clock->setTick(1);
    }
    // Matches any sender at x.com; origin names the message the rule was made from, which an apply
    // takes along.
    Rule rule(RuleDestination destination, std::optional<MessageID> origin = std::nullopt) {
        return Rule::make(UUID::random(), account.id, Combinator::any,
                          {RuleClause::from(AddressMatch::makeDomain("x.com"))}, Date{1}, origin,
                          std::move(destination), 0);
    }
    std::vector<AutoMoveLogEntry> entries() { return storage->inner().listLogEntries(account.id, 100); }
};

TEST_F(ApplyRuleNowTest, NothingFoundMovesAndWritesNothing) {
    const auto r = rule(RuleDestination::spam());
    // Nothing seeded, so the apply finds nothing and returns the rule's id, zero moved and no log
    // ids.
    EXPECT_EQ(backend->applyRuleNow(r), (RuleApplyResult{r.id, 0, {}}));
    // Only the search ran: no listing and no move when nothing matched.
    EXPECT_EQ(provider->plan().calls(), Lines{"searchInbox"});
    EXPECT_EQ(storage->plan().count("insertLogEntry"), 0);
}

TEST_F(ApplyRuleNowTest, MovesAllMatchesInOneCallAndTakesTheOriginatingMessageAlong) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com"),
                                 makeMessage(account.id, "origin", "c@y.com")});
    // m1 and m2 match x.com and "origin" does not, but it is taken along as the originating
    // message, so three are moved.
    const auto r = rule(RuleDestination::folder("Lists"), MessageID{ProviderKind::imap, "origin"});

    const auto result = backend->applyRuleNow(r);

    EXPECT_EQ(result.movedCount, 3);
    const auto calls = provider->plan().calls();
    // Search, then listInbox, then the one move holding every id.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], "listInbox");
    EXPECT_TRUE(calls[2].ends_with(",origin")) << calls[2];  // last in the one move
    EXPECT_EQ(provider->plan().count("createFolder"), 0);
    const auto stored = entries();
    ASSERT_EQ(stored.size(), 3u);
    for (const auto& entry : stored) {
        // Each entry of one apply carries the same moved time, rule and destination.
        EXPECT_EQ(entry.movedAt, stored[0].movedAt);
        EXPECT_EQ(entry.ruleID, r.id);
        EXPECT_EQ(entry.destination, RuleDestination::folder("Lists"));
    }
    // The ids come back in the order of the moved ids, the originating message last.
    ASSERT_EQ(result.logEntryIDs.size(), 3u);
    EXPECT_EQ(storage->inner().listLogEntries(account.id, 100).size(), 3u);
    for (const auto& entry : stored) {
        // The origin's entry is found by message id, since the stored order may differ from the
        // moved order.
        if (entry.messageID.value == "origin") {
            EXPECT_EQ(entry.id, result.logEntryIDs.back());
        }
    }
}

TEST_F(ApplyRuleNowTest, OriginatingMessageGoneFromTheInboxIsSkipped) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com")});
    const auto r = rule(RuleDestination::spam(), MessageID{ProviderKind::imap, "gone"});
    // "gone" is not in the inbox, so only m1 is moved and the origin is dropped from the move.
    EXPECT_EQ(backend->applyRuleNow(r).movedCount, 1);
    EXPECT_EQ(provider->plan().calls().back(), "moveToSpam m1");
}

TEST_F(ApplyRuleNowTest, HideRuleRecordsWithoutMoving) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com")});
    const auto result = backend->applyRuleNow(rule(RuleDestination::hide()));
    EXPECT_EQ(result.movedCount, 1);
    // A hide rule counts and logs its match but calls the provider only to search.
    EXPECT_EQ(provider->plan().calls(), Lines{"searchInbox"});
    EXPECT_EQ(entries().at(0).destination, RuleDestination::hide());
}

TEST_F(ApplyRuleNowTest, MissingFolderFailsWithoutCreatingIt) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com")});
    // The move to "Lists" fails with this error, as a server without the folder would answer.
    provider->makeFolderMissing("Lists", ProviderError::network("[TRYCREATE] no such folder"));
    EXPECT_THROW(backend->applyRuleNow(rule(RuleDestination::folder("Lists"))), ProviderError);
    // The apply never creates the folder: one move attempt, no create, no log entry.
    EXPECT_EQ(provider->plan().count("createFolder"), 0);
    EXPECT_EQ(provider->plan().count("moveToFolder"), 1);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ApplyRuleNowTest, FailedLogInsertLeavesEveryMatchMovedAndEarlierEntriesStored) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com"),
                                 makeMessage(account.id, "m3", "c@x.com")});
    // Logging fails after the first entry is stored, while all three messages are already in spam.
    storage->plan().fail("insertLogEntry", std::runtime_error("disk full"), 2);
    EXPECT_THROW(backend->applyRuleNow(rule(RuleDestination::spam())), std::runtime_error);
    EXPECT_EQ(provider->inner().spamSnapshot().size(), 3u);
    // The entry written before the failure stays; the other two are not written by this apply.
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ApplyRuleNowTest, WhatAFailedApplyMovedIsLoggedOnceBeforeTheNextOne) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com"),
                                 makeMessage(account.id, "m3", "c@x.com")});
    storage->plan().fail("insertLogEntry", std::runtime_error("disk full"), 2);
    EXPECT_THROW(backend->applyRuleNow(rule(RuleDestination::spam())), std::runtime_error);

    // The inbox is empty now, so nothing is moved, yet the two moves logging missed are written
    // first.
    EXPECT_EQ(backend->applyRuleNow(rule(RuleDestination::spam())).movedCount, 0);
    auto stored = entries();
    ASSERT_EQ(stored.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& e : stored) ids.push_back(e.messageID.value);
    // Sorted because the order of the stored entries is not part of what is checked.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (Lines{"m1", "m2", "m3"}));
}

TEST_F(ApplyRuleNowTest, PreviewCountsWithoutMovingOrTakingTheOriginAlong) {
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@y.com"),
                                 makeMessage(UUID::random(), "m3", "c@x.com")});
    // Of the three only one counts: m2 comes from y.com and a preview does not take the origin
    // along, and m3 carries another account's id.
    EXPECT_EQ(backend->previewRule(rule(RuleDestination::spam(), MessageID{ProviderKind::imap, "m2"})), 1);
    EXPECT_EQ(provider->plan().calls(), Lines{"searchInbox"});
}

// "Move + remember" stores the rule and then applies it; a run that ends between the two leaves
// the apply to the first poll of the next run, and only then.
enum class FirstRunEnds {
    // The run stops right after the rule is stored; applyRuleNow is never called.
    beforeTheApply,
    // The backend is stopped, then the apply fails on a lost connection.
    inAnApplyCutByTheQuit,
    // The apply fails while the run is still going, so its failure reaches the user.
    afterAFailedApply,
    // The apply moves both x.com messages before the run ends.
    afterTheApply,
    // The rule is deleted before the run ends, taking its apply with it.
    withTheRuleGone
};

// One way the first run ends, with how many messages should be in spam after it and after the next
// run's first poll; the log entry count must match the second.
struct InterruptedApplyCase {
    const char* name;
    FirstRunEnds end;
    size_t spamAfterFirstRun;
    size_t spamAfterNextStart;
};
void PrintTo(const InterruptedApplyCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds an intent file at a temporary path to the base fixture; each run() is a separate run over
// the same stores and file.
class InterruptedApplyTest : public LocalBackendTest,
                             public ::testing::WithParamInterface<InterruptedApplyCase> {
  protected:
    // Each case gets its own file, removed here so no case reads another's intents.
    ~InterruptedApplyTest() override { std::filesystem::remove(path); }
    std::unique_ptr<LocalBackend> run() {
        return std::make_unique<LocalBackend>(storage, LocalBackend::ProviderMap{{account.id, provider}},
                                              tokens, imap, 120, clock,
                                              std::make_shared<FileMoveIntentLog>(path.string()));
    }
    // A random name, so cases and parallel test binaries never share a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
};

TEST_P(InterruptedApplyTest, TheNextStartAppliesWhatTheQuitCutAndNothingElse) {
    const auto& c = GetParam();
    // Two of the three senders are at x.com, so a full apply moves two.
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com"),
                                 makeMessage(account.id, "m2", "b@x.com"),
                                 makeMessage(account.id, "m3", "c@y.com")});
    const auto rule =
        makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    {
        auto first = run();
        first->persistRule(rule);
        // A poll of this run leaves the apply to the call under way.
        first->refreshNow(account.id);
        // The poll did not apply the stored rule: nothing is in spam yet.
        EXPECT_TRUE(provider->inner().spamSnapshot().empty());
        switch (c.end) {
            case FirstRunEnds::beforeTheApply:
                break;
            case FirstRunEnds::inAnApplyCutByTheQuit:
                provider->plan().fail("searchInbox", ProviderError::network("connection closed"), 1);
                first->stop();
                EXPECT_THROW(first->applyRuleNow(rule), ProviderError);
                break;
            case FirstRunEnds::afterAFailedApply:
                provider->plan().fail("searchInbox", ProviderError::network("connection closed"), 1);
                EXPECT_THROW(first->applyRuleNow(rule), ProviderError);
                break;
            case FirstRunEnds::afterTheApply:
                // Both x.com messages are moved now; the next run must not move or log them again.
                EXPECT_EQ(first->applyRuleNow(rule).movedCount, 2);
                break;
            case FirstRunEnds::withTheRuleGone:
                first->deleteRule(rule.id);
                break;
        }
        // Destroying the first backend at the end of this scope stands for the quit.
        EXPECT_EQ(provider->inner().spamSnapshot().size(), c.spamAfterFirstRun);
    }

    // A new run over the same file: its first poll carries out whatever apply was left open.
    run()->refreshNow(account.id);

    EXPECT_EQ(provider->inner().spamSnapshot().size(), c.spamAfterNextStart);
    // One log entry per message in spam, so nothing was logged twice.
    EXPECT_EQ(storage->inner().listLogEntries(account.id, 100).size(), c.spamAfterNextStart);
    // Whatever the case, no apply is left open for the account afterwards.
    EXPECT_TRUE(FileMoveIntentLog(path.string()).inheritedApplies(account.id).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterruptedApplyTest,
    ::testing::Values(InterruptedApplyCase{"QuitBeforeTheApply", FirstRunEnds::beforeTheApply, 0, 2},
                      InterruptedApplyCase{"ApplyCutByTheQuit", FirstRunEnds::inAnApplyCutByTheQuit, 0, 2},
                      // A failure the user was shown leaves the rule to new mail, as before.
                      InterruptedApplyCase{"ApplyFailed", FirstRunEnds::afterAFailedApply, 0, 0},
                      InterruptedApplyCase{"Applied", FirstRunEnds::afterTheApply, 2, 2},
                      InterruptedApplyCase{"RuleGone", FirstRunEnds::withTheRuleGone, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The next run's first poll, cut by a quit while it carries out such an apply, leaves the apply
// for the run after it; another failure would end it.
TEST_F(LocalBackendTest, AnInheritedApplyCutByTheQuitStaysForTheNextRun) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    provider->inner().seedInbox({makeMessage(account.id, "m1", "a@x.com")});
    const auto rule =
        makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    storage->inner().insertRule(rule);
    FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);  // the run that quit before applying
    // The next run, reading the file that holds the open apply.
    auto next = std::make_unique<LocalBackend>(storage, LocalBackend::ProviderMap{{account.id, provider}}, tokens,
                                               imap, 120, clock, std::make_shared<FileMoveIntentLog>(path.string()));
    // A raw pointer, so the hook can stop the backend from inside its own poll without owning it.
    LocalBackend* quitting = next.get();
    // The stop and the failing search both come at searchInbox, so the apply is cut by the quit
    // rather than simply failing.
    provider->plan().hook("searchInbox", [quitting] { quitting->stop(); });
    provider->plan().fail("searchInbox", ProviderError::network("connection closed"), 1);

    next->refreshNow(account.id);
    next.reset();

    // One search: once stopped, the run does not try the apply again.
    EXPECT_EQ(provider->plan().count("searchInbox"), 1);
    // Still in the file, so the run after this one will carry it out.
    EXPECT_EQ(FileMoveIntentLog(path.string()).inheritedApplies(account.id).size(), 1u);
    std::filesystem::remove(path);
}

// An unfinished apply of an earlier run that fails reaches the window as a failed poll does, after
// the poll's own report: the account's sync error with the reason, or the sign-in it needs.
TEST_F(LocalBackendTest, AFailedInheritedApplyIsShownAsAFailedPollIs) {
    // How one failure is planned, the events the poll must report and the last event's message.
    struct Case {
        const char* name;
        std::function<void(test::FaultPlan&)> disturb;
        Lines kinds;
        std::string message;
    };
    const std::vector<Case> cases{
        {"refused",
         [](test::FaultPlan& plan) { plan.fail("searchInbox", ProviderError::unsupportedOperation("SEARCH refused")); },
         {"syncStarted", "syncCompleted", "syncFailed"},
         "Gave up applying the rule [from domain x.com \u2192 spam] to the inbox: its messages stay there, how many "
         "is not known. Edit or delete the rule to clear this. The server answered: "
         R"(unsupportedOperation("SEARCH refused"))"},
        {"connection lost",
         [](test::FaultPlan& plan) { plan.fail("searchInbox", ProviderError::network("connection reset")); },
         {"syncStarted", "syncCompleted", "syncFailed"},
         R"(network("connection reset"))"},
        // Last: the account is marked and stays so.
        {"credentials rejected",
         [](test::FaultPlan& plan) { plan.fail("searchInbox", ProviderError::notAuthenticated()); },
         {"syncStarted", "syncCompleted", "needsReauth"},
         ""},
    };
    // One file for all cases; each case opens an apply for a fresh rule in it.
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rule =
            makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
        storage->inner().insertRule(rule);
        FileMoveIntentLog(path.string()).beginApply(rule.id, account.id);  // the run that quit before applying
        // Clears the earlier case's planned failure so only this case's takes effect.
        provider->plan().clearFailures("searchInbox");
        c.disturb(provider->plan());
        test::EventRecorder recorded;
        {
            // A new backend per case, in its own scope, so it is destroyed before the events are
            // compared.
            LocalBackend next(storage, {{account.id, provider}}, tokens, imap, 120, clock,
                              std::make_shared<FileMoveIntentLog>(path.string()));
            test::StreamPump pump(next.events(), recorded);
            next.refreshNow(account.id);
            // Waits for all of this case's events: three in each case here.
            ASSERT_TRUE(recorded.waitForCount(c.kinds.size()));
        }
        EXPECT_EQ(recorded.kinds(), c.kinds);
        // The last event holds the apply's report, after the poll's own syncCompleted.
        EXPECT_EQ(recorded.events().back().message, c.message);
    }
    std::filesystem::remove(path);
}

// An account removed takes along what no poll of it would ever finish: its open moves and its
// applies, whether an earlier run or this one began them or one was given up, so that no later
// start reads them. Other accounts keep theirs.
TEST_F(LocalBackendTest, RemovingAnAccountDropsItsOpenMovesAndApplies) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    const auto other = UUID::random();
    // Builds an open move of three spam entries for the given account.
    const auto openMove = [](const UUID& accountID) {
        std::vector<AutoMoveLogEntry> entries;
        for (int i = 0; i < 3; ++i)
            entries.push_back(AutoMoveLogEntry{UUID::random(), accountID, MessageID{ProviderKind::imap, std::to_string(i)},
                                               MessageSnapshot{EmailAddress{"a@x.com", std::nullopt}, "s", Date{1}},
                                               UUID::random(), Date{}, false, RuleDestination::spam()});
        return MoveIntent{UUID::random(), accountID, RuleDestination::spam(), entries};
    };
    {
        FileMoveIntentLog earlier(path.string());
        // The earlier run leaves each account an open move and an open apply.
        for (const auto& id : {account.id, other}) {
            earlier.begin(openMove(id));
            earlier.beginApply(UUID::random(), id);
        }
        const auto refused = UUID::random();
        // A second apply for the removed account, which the next block gives up.
        earlier.beginApply(refused, account.id);
    }
    {
        FileMoveIntentLog given(path.string());
        // The last inherited apply is the one begun for refused; giving it up leaves it among the
        // given-up applies.
        given.giveUpApply(given.inheritedApplies(account.id).back(), account.id, "refused");
    }
    auto intents = std::make_shared<FileMoveIntentLog>(path.string());
    LocalBackend next(storage, {{account.id, provider}}, tokens, imap, 120, clock, intents);
    // Stores a rule in this run, beside the earlier run's entries.
    next.persistRule(makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam()));
    // An open move begun in this run, which the removal must drop too.
    intents->begin(openMove(account.id));

    next.removeAccount(account.id);

    // The provider is told once to forget the account.
    EXPECT_EQ(provider->plan().count("forgetAccountRecords"), 1);
    // Reread from the file, so the check sees what a later start would read.
    FileMoveIntentLog after(path.string());
    EXPECT_TRUE(after.pending(account.id).empty());
    EXPECT_TRUE(after.inheritedApplies(account.id).empty());
    EXPECT_TRUE(after.givenUpApplies(account.id).empty());
    // The other account keeps its open move and its apply.
    EXPECT_EQ(after.pending(other).size(), 1u);
    EXPECT_EQ(after.inheritedApplies(other).size(), 1u);
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The removed account's id appears nowhere in the file.
    EXPECT_EQ(text.find(account.id.uuidString()), std::string::npos) << text;
    std::filesystem::remove(path);
}

// Changing or deleting a rule ends the apply an earlier run gave up for it, which the account's
// polls show until then; another rule's stays.
TEST_F(LocalBackendTest, ChangingOrDeletingTheRuleEndsItsGivenUpApply) {
    const auto path = std::filesystem::temp_directory_path() / ("qh-intents-" + UUID::random().uuidString());
    auto changed = makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam());
    const auto deleted = makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("y.com")), RuleDestination::spam());
    const auto kept = makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("z.com")), RuleDestination::spam());
    // Each rule is stored and its apply recorded in the file as given up by an earlier run.
    for (const auto& rule : {changed, deleted, kept}) {
        storage->inner().insertRule(rule);
        FileMoveIntentLog(path.string()).giveUpApply(rule.id, account.id, "refused");
    }
    LocalBackend next(storage, {{account.id, provider}}, tokens, imap, 120, clock,
                      std::make_shared<FileMoveIntentLog>(path.string()));

    changed.destination = RuleDestination::folder("Lists");
    // Changing the destination ends that rule's given-up apply.
    next.updateRule(changed);
    next.deleteRule(deleted.id);

    // Only the rule left untouched still has its given-up apply.
    const auto left = FileMoveIntentLog(path.string()).givenUpApplies(account.id);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].ruleID, kept.id);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace qh
