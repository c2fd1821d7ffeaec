/*
 * Exercises Scanner, which polls an account's mail provider on a per-account thread and reports
 * every poll as events. The fixture builds a Scanner over a FaultyStorageClient wrapping an
 * in-memory store, a FaultyMailProvider handed out only for the fixture's account while
 * `registered` holds, an EventRecorder and a ManualClock whose sleeps are recorded and end only on
 * advance. Storage, provider and recorder write to one shared journal, so a test can check the
 * order of a storage write against an event. Tests either call pollNow for one poll on the calling
 * thread, or call start and then wait on the recorder and clock, with failures injected through
 * each fake's plan.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "Engine/EventRecorder.h"
#include "Engine/FaultyMailProvider.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Gate.h"
#include "Engine/ManualClock.h"
#include "Engine/Samples.h"
#include "Features/Local/Scanner.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace qh {
namespace {

using test::makeAccount;
using test::makeMessage;
using test::makeRule;
using Lines = std::vector<std::string>;

class ScannerTest : public ::testing::Test {
protected:
    // The account is stored with cursor "c0" before the scanner exists, so the first fetch starts
    // from that cursor, as the refresh test expects with "fetchNewMessages c0".
    ScannerTest() {
        account.syncCursorRaw = "c0";
        storage->inner().insertAccount(account);
        scanner = makeScanner(120);
    }
    // Resetting in the body ends the scanner's threads before any member is destroyed; those
    // threads call the lookup lambda, which reads this fixture's account, registered and provider.
    ~ScannerTest() override { scanner.reset(); }

    // The lookup returns the fake provider only for the fixture's account id and only while
    // registered is true, and nullptr otherwise; the first test uses that to model an account with
    // no provider.
    std::unique_ptr<Scanner> makeScanner(double interval) {
        return std::make_unique<Scanner>(
            storage,
            [this](const UUID& id) -> std::shared_ptr<MailProvider> {
                return id == account.id && registered ? provider : nullptr;
            },
            interval, events.sink(), clock);
    }
    // Returns the first stored account; at(0) throws if the store holds none.
    Account stored() { return storage->inner().listAccounts().at(0); }

    // One journal shared by storage, provider and recorder, so its lines give a single order of
    // storage calls and events, such as "storage updateAccount" then "event needsReauth".
    std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
    Account account = makeAccount();
    std::shared_ptr<test::FaultyStorageClient> storage =
        std::make_shared<test::FaultyStorageClient>(std::make_shared<InMemoryStorageClient>(), journal);
    std::shared_ptr<test::FaultyMailProvider> provider = std::make_shared<test::FaultyMailProvider>(account, journal);
    bool registered = true;
    test::EventRecorder events{journal};
    // Sleeps taken by the scanner are recorded here and only end when the test calls advance, so
    // the loop's timing is set by the test.
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::unique_ptr<Scanner> scanner;
};

// With no provider the poll emits syncFailed alone, without syncStarted, and the storage plan
// records no call at all, so the provider lookup happens before any storage read.
TEST_F(ScannerTest, AccountWithoutProviderFailsAloneWithoutTouchingStorage) {
    registered = false;
    scanner->pollNow(account.id);

    ASSERT_EQ(events.kinds(), Lines{"syncFailed"});
    EXPECT_EQ(events.events()[0].message, "No provider for account " + account.id.uuidString());
    EXPECT_TRUE(storage->plan().calls().empty());
}

// Here the provider exists, so syncStarted goes out before the account read fails; the failure
// message is the storage error's description, "accountNotFound(<uuid>)".
TEST_F(ScannerTest, AccountMissingFromStorageFailsWithItsDescription) {
    storage->inner().deleteAccount(account.id);
    scanner->pollNow(account.id);

    ASSERT_EQ(events.kinds(), (Lines{"syncStarted", "syncFailed"}));
    EXPECT_EQ(events.events()[1].message, "accountNotFound(" + account.id.uuidString() + ")");
}

// How a failed poll is reported, driven through the account's own polling thread.
struct PollErrorCase {
    std::string name;
    // Configures the provider's fault plan so that fetchNewMessages throws the case's error.
    std::function<void(test::FaultPlan&)> inject;
    // Whether the scanner is expected to take the error as refused credentials and mark the
    // account needsReauth.
    bool authFailure;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const PollErrorCase& c, std::ostream* out) { *out << c.name; }

class ScannerPollErrors : public ScannerTest, public ::testing::WithParamInterface<PollErrorCase> {};

// For an auth failure the status is written, the task is dropped and the loop ends without
// sleeping; for any other error the status stays active and the loop sleeps one interval and polls
// again.
TEST_P(ScannerPollErrors, BecomeExactlyOneEvent) {
    GetParam().inject(provider->plan());
    scanner->start(account.id);
    ASSERT_TRUE(events.waitForCount(2));

    if (GetParam().authFailure) {
        EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "needsReauth"}));
        auto expected = account;
        expected.status = AccountStatus::needsReauth;
        EXPECT_EQ(stored(), expected);
        EXPECT_FALSE(scanner->hasTask(account.id));
        // The mark is written before the event goes out.
        const auto lines = journal->lines();
        // The last two journal lines prove the updateAccount write comes before the needsReauth
        // event.
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"storage updateAccount", "event needsReauth"}));
        scanner->shutdown();
        // shutdown joins the thread, so an empty sleep list afterwards shows the loop never slept.
        EXPECT_TRUE(clock->sleeps().empty());  // the loop ended without sleeping
    } else {
        EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncFailed"}));
        EXPECT_EQ(stored().status, AccountStatus::active);
        // The loop sleeps and polls again.
        ASSERT_TRUE(clock->waitForSleeps(1));
        // 120 is the interval given to makeScanner in the constructor, so this ends exactly the
        // one sleep.
        clock->advance(120);
        ASSERT_TRUE(events.waitForCount(3));
        EXPECT_EQ(events.kinds()[2], "syncStarted");
    }
}

template <class E>
std::function<void(test::FaultPlan&)> fetchFails(E error) {
    return [error](test::FaultPlan& plan) { plan.fail("fetchNewMessages", error); };
}

// A plain runtime_error counts as an auth failure when its text contains "authRefreshFailed", but
// not when the same word is upper case, so that text match is case-sensitive; rate limiting and
// message-not-found are ordinary failures.
INSTANTIATE_TEST_SUITE_P(
    Errors, ScannerPollErrors,
    ::testing::Values(PollErrorCase{"notAuthenticated", fetchFails(ProviderError::notAuthenticated()), true},
                      PollErrorCase{"authRefreshFailed", fetchFails(ProviderError::authRefreshFailed()), true},
                      PollErrorCase{"otherTypeNamingIt", fetchFails(std::runtime_error("token: authRefreshFailed")),
                                    true},
                      PollErrorCase{"otherLetterCase", fetchFails(std::runtime_error("AUTHREFRESHFAILED")), false},
                      PollErrorCase{"rateLimited", fetchFails(ProviderError::rateLimited(5.0)), false},
                      PollErrorCase{"messageNotFound", fetchFails(ProviderError::messageNotFound()), false}),
    [](const auto& info) { return info.param.name; });

// The syncFailed message carries the error's own description text unchanged.
TEST_F(ScannerTest, FailureMessageIsTheErrorsDescription) {
    const auto error = ProviderError::rateLimited(5.0);
    provider->plan().fail("fetchNewMessages", error);
    scanner->pollNow(account.id);
    EXPECT_EQ(events.events().back().message, error.description());
}

// The account is deleted during the fetch that fails with notAuthenticated: needsReauth still goes
// out, but no updateAccount call is made and the task stays and sleeps, since there is no account
// left to mark.
TEST_F(ScannerTest, AuthFailureForAnAccountDeletedMeanwhileWritesNothingAndKeepsPolling) {
    provider->plan().hook("fetchNewMessages", [this] { storage->inner().deleteAccount(account.id); });
    provider->plan().fail("fetchNewMessages", ProviderError::notAuthenticated(), 1);
    scanner->start(account.id);
    ASSERT_TRUE(events.waitForCount(2));

    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "needsReauth"}));
    EXPECT_EQ(storage->plan().count("updateAccount"), 0);
    EXPECT_TRUE(scanner->hasTask(account.id));
    EXPECT_TRUE(clock->waitForSleeps(1));
}

// The mark of a refused password is written to storage; when the write fails, polling stops all the
// same (going on would send the refused password again at every poll). Only an account the mark
// could not find keeps its polling.
struct FailedMarkCase {
    std::string name;
    // Name of the storage call made to throw, and nth is which call of it throws.
    std::string failingCall;
    int nth;
    // Whether the scanner still holds a task for the account after the failed mark.
    bool keepsPolling;
};
void PrintTo(const FailedMarkCase& c, std::ostream* out) {
    *out << c.name;
}

class ScannerFailedMark : public ScannerTest, public ::testing::WithParamInterface<FailedMarkCase> {};

// The first fetch is refused and the named storage call fails; needsReauth is still emitted and
// the stored status stays active, while the task's survival depends on the case.
TEST_P(ScannerFailedMark, StopsPollingUnlessTheAccountWasNotFound) {
    provider->plan().fail("fetchNewMessages", ProviderError::notAuthenticated(), 1);
    storage->plan().fail(GetParam().failingCall, std::runtime_error("disk I/O error"), GetParam().nth);
    scanner->start(account.id);
    ASSERT_TRUE(events.waitForCount(2));

    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "needsReauth"}));
    EXPECT_EQ(stored().status, AccountStatus::active) << "the mark was not written";
    EXPECT_EQ(scanner->hasTask(account.id), GetParam().keepsPolling);
    if (GetParam().keepsPolling) {
        EXPECT_TRUE(clock->waitForSleeps(1));
    } else {
        scanner->shutdown();
        EXPECT_TRUE(clock->sleeps().empty()) << "the loop ended without sleeping";
        // Exactly one fetch, so the refused credentials were not sent a second time.
        EXPECT_EQ(provider->plan().count("fetchNewMessages"), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ScannerFailedMark,
    ::testing::Values(FailedMarkCase{"markWriteFails", "updateAccount", 1, false},
                      // The poll read the accounts once; the mark's reading is the second.
                      FailedMarkCase{"accountReadFails", "listAccounts", 2, true}),
    [](const auto& info) { return info.param.name; });

// The loop polls at once on start, then sleeps the scanner's 120 seconds; advancing 119 leaves it
// asleep with two events, the last second wakes it for a second poll, and both recorded sleeps are
// 120.
TEST_F(ScannerTest, LoopPollsAtOnceThenOneIntervalAfterEachPoll) {
    account.pollingInterval = 5;  // the account's own interval is not consulted
    storage->inner().insertAccount(account);
    scanner->start(account.id);
    ASSERT_TRUE(events.waitForCount(2));
    ASSERT_TRUE(clock->waitForSleeps(1));

    clock->advance(119);
    EXPECT_EQ(events.events().size(), 2u);
    clock->advance(1);
    ASSERT_TRUE(events.waitForCount(4));
    ASSERT_TRUE(clock->waitForSleeps(2));
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{120, 120}));
}

// A second start for the same account adds no task and no fetch; stop removes the task, a new
// start polls again at once, and stopAll leaves no task.
TEST_F(ScannerTest, StartIsIdempotentAndStopThenStartPollsAfresh) {
    scanner->start(account.id);
    scanner->start(account.id);
    ASSERT_TRUE(clock->waitForSleeps(1));
    EXPECT_EQ(scanner->taskCount(), 1u);
    EXPECT_EQ(provider->plan().count("fetchNewMessages"), 1);

    scanner->stop(account.id);
    EXPECT_FALSE(scanner->hasTask(account.id));
    scanner->start(account.id);  // polls at once, without the clock moving
    // Four events are two polls, each giving syncStarted and syncCompleted.
    ASSERT_TRUE(events.waitForCount(4));
    EXPECT_EQ(provider->plan().count("fetchNewMessages"), 2);

    scanner->stopAll();
    EXPECT_EQ(scanner->taskCount(), 0u);
}

// The interval is kept between 0 and one year: zero, negatives, NaN and minus infinity become 0,
// while infinity and 1e30 become a year.
TEST(ScannerInterval, IsClampedToAUsableRange) {
    const double year = 365.0 * 24 * 3600;
    struct Case {
        double given;
        double used;
    };
    for (const auto& c : {Case{120, 120}, Case{0, 0}, Case{-5, 0}, Case{std::nan(""), 0},
                          Case{std::numeric_limits<double>::infinity(), year},
                          Case{-std::numeric_limits<double>::infinity(), 0}, Case{1e30, year}}) {
        // The lookup returns no provider; the scanner is only built and queried, never polled.
        auto scanner = std::make_unique<Scanner>(std::make_shared<InMemoryStorageClient>(),
                                       [](const UUID&) { return std::shared_ptr<MailProvider>(); }, c.given,
                                       [](const ScannerEvent&) {}, std::make_shared<test::ManualClock>());
        EXPECT_EQ(scanner->pollInterval(), c.used) << c.given;
    }
}

// A rule sends x.com mail to spam and two such messages wait; the hook holds the loop's first
// fetch until release, while a pollNow from another thread must wait for it.
TEST_F(ScannerTest, RefreshDuringTheLoopsPollWaitsForItThenPolls) {
    storage->inner().insertRule(
        makeRule(account.id, RuleClause::from(AddressMatch::makeDomain("x.com")), RuleDestination::spam()));
    provider->inner().deliver({makeMessage(account.id, "m1", "a@x.com"), makeMessage(account.id, "m2", "b@x.com")});
    // reached opens when the loop's fetch begins; release lets that fetch go on.
    test::Gate reached, release;
    provider->plan().hook("fetchNewMessages", [&] {
        // Only the first fetch blocks; the refresh's fetch runs the same hook but finds reached
        // already open.
        if (!reached.isOpen()) {
            reached.open();
            release.wait();
        }
    });

    scanner->start(account.id);
    ASSERT_TRUE(reached.wait());
    std::jthread refresh([&] { scanner->pollNow(account.id); });
    // Give the refresh time to arrive; with the polls serialised it cannot start meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.kinds(), Lines{"syncStarted"});
    release.open();
    refresh.join();

    // The refresh started only after the loop's poll completed, giving two separate start/complete
    // pairs.
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted", "syncStarted", "syncCompleted"}));
    // The refresh read the cursor the loop's poll stored.
    EXPECT_EQ(provider->plan().calls(), (Lines{"fetchNewMessages c0", "moveToSpam m1,m2", "fetchNewMessages c1"}));
    // Two log entries with different message ids: each message was moved and logged once, not
    // again by the refresh.
    const auto entries = storage->inner().listLogEntries(account.id, 100);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].messageID, entries[1].messageID);
}

// Destroying the scanner while its loop sleeps joins the thread; advancing the clock afterwards
// yields no further fetch or sleep.
TEST_F(ScannerTest, DestroyingTheScannerStopsAndJoinsItsThreads) {
    scanner->start(account.id);
    ASSERT_TRUE(clock->waitForSleeps(1));

    scanner.reset();  // returns only once the thread has ended

    clock->advance(1000);
    EXPECT_EQ(provider->plan().count("fetchNewMessages"), 1);
    EXPECT_EQ(clock->sleeps().size(), 1u);
}

// A fetch held by the hook keeps the destructor blocked, so the destroyer thread has not finished
// after 50 ms; once released, the poll completes and destruction ends without the loop sleeping.
TEST_F(ScannerTest, DestroyingTheScannerWaitsForAPollUnderWay) {
    test::Gate reached, release;
    provider->plan().hook("fetchNewMessages", [&] {
        reached.open();
        release.wait();
    });
    scanner->start(account.id);
    ASSERT_TRUE(reached.wait());

    test::Gate destroyed;
    std::jthread destroyer([&] {
        scanner.reset();
        destroyed.open();
    });
    EXPECT_FALSE(destroyed.wait(std::chrono::milliseconds(50)));
    release.open();
    EXPECT_TRUE(destroyed.wait());
    // The poll finished before the scanner went away, and nothing polls after it.
    EXPECT_EQ(events.kinds(), (Lines{"syncStarted", "syncCompleted"}));
    EXPECT_TRUE(clock->sleeps().empty());
}

// A rename as the settings page makes it: the stored account read and written in one step.
void renameStored(StorageClient& storage, const UUID& accountID, const std::string& name) {
    // The lookup and write run inside one atomically call; an account no longer stored is left
    // alone.
    storage.atomically([&] {
        auto account = findAccount(storage, accountID);
        if (!account) return;
        account->displayName = name;
        storage.updateAccount(*account);
    });
}

// How long the scanner's write waits for a rename that began after the scanner read the account.
// Where the read and the write go together, the rename is held back and the whole wait passes.
constexpr std::chrono::milliseconds renameGrace{500};

// Each case gives the expected stored cursor and status once the rename has happened.
struct RenameDuringWriteCase {
    std::string name;
    bool credentialsRejected;  // the poll fails, and the scanner marks the account instead
    std::string cursor;
    AccountStatus status;
};
void PrintTo(const RenameDuringWriteCase& c, std::ostream* out) { *out << c.name; }

// Uses its own SwiftDataStorageClient-backed storage built in the test, not the fixture.
class ScannerRenameDuringWrite : public ::testing::TestWithParam<RenameDuringWriteCase> {};

// The scanner writes back an account it has just read; a rename committed in between must not be
// overwritten with the name it read, nor may the scanner's own change be lost to the rename.
TEST_P(ScannerRenameDuringWrite, KeepsTheNewNameAndTheScannersChange) {
    const auto& c = GetParam();
    auto storage = std::make_shared<test::FaultyStorageClient>(
        std::make_shared<SwiftDataStorageClient>(StorageContainer::makeInMemory()));
    Account account = makeAccount();
    account.syncCursorRaw = "c0";
    storage->inner().insertAccount(account);
    auto provider = std::make_shared<test::FaultyMailProvider>(account);
    if (c.credentialsRejected) provider->plan().fail("fetchNewMessages", ProviderError::notAuthenticated());
    test::EventRecorder events;
    Scanner scanner(storage, [&](const UUID&) -> std::shared_ptr<MailProvider> { return provider; }, 120,
                    events.sink(), std::make_shared<test::ManualClock>());

    std::atomic<bool> renameStarted{false};
    test::Gate renamed;
    std::jthread renamer;
    storage->plan().hook("updateAccount", [&] {
        // exchange returns true from the second call on, so the renamer's own updateAccount passes
        // straight through.
        if (renameStarted.exchange(true)) return;  // the rename's own write
        renamer = std::jthread([&] {
            renameStored(*storage, account.id, "Renamed");
            renamed.open();
        });
        renamed.wait(renameGrace);
    });

    scanner.pollNow(account.id);
    ASSERT_TRUE(renameStarted.load());
    // Joining before reading the store makes sure the rename has finished, whether it committed
    // during the grace or only after the scanner's write.
    renamer.join();

    const auto stored = storage->inner().listAccounts().at(0);
    EXPECT_EQ(stored.displayName, "Renamed");
    EXPECT_EQ(stored.syncCursorRaw, c.cursor);
    EXPECT_EQ(stored.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ScannerRenameDuringWrite,
    ::testing::Values(RenameDuringWriteCase{"cursorWrite", false, "c1", AccountStatus::active},
                      RenameDuringWriteCase{"needsReauthMark", true, "c0", AccountStatus::needsReauth}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qh
