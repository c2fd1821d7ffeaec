/*
 * Tests the app environment against a fake backend whose calls can be failed, counted and held
 * open. Cases cover how scanner events fold into per-account sync states and how states of ids
 * nobody lists are bounded. They also cover how a re-authorisation event reloads the account list,
 * and how the event task is created, kept, stopped and outlived across reload, start, shutdown,
 * stream end and destruction. The rest check active-account selection, adding and removing
 * accounts, operations passed straight to the backend, and which providers are exposed. Ordering
 * tests hold a backend call open, push events into its stream, then release the call and watch the
 * environment's signals.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/Samples.h"
#include "FakeBackend.h"
#include "Features/State/AppEnvironment.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "StateTestSupport.h"

namespace qh {

using SyncState = AppEnvironment::AccountSyncState;
using SyncStatus = SyncState::SyncStatus;

// Lets gtest failures print a sync state's fields; the status kind is printed as its integer
// value.
void PrintTo(const SyncState& state, std::ostream* out) {
    *out << "{at "
         << (state.lastSyncedAt ? std::to_string(state.lastSyncedAt->secondsSinceReferenceDate) : "none")
         << ", fetched " << state.lastFetched << ", moved " << state.lastAutoMoved << ", status "
         << static_cast<int>(state.status.kind()) << " \"" << state.status.message() << "\"}";
}

namespace {

using test::await;
using test::awaitSuccess;
using test::failureOf;
using test::makeAccount;
using Lines = std::vector<std::string>;

const ProviderError down = ProviderError::network("down");

class AppEnvironmentTest : public ::testing::Test {
protected:
    // Ids in the environment's own order, for comparing order as well as content.
    std::vector<UUID> accountIDs() const {
        std::vector<UUID> ids;
        for (const auto& account : env->accounts()) ids.push_back(account.id);
        return ids;
    }
    // Loads `accounts` into the environment through the backend.
    void loadAccounts(std::vector<Account> accounts) {
        // Each call costs one listAccounts call on the backend, which the tests that count calls
        // allow for.
        backend->setAccounts(std::move(accounts));
        awaitSuccess(env->reload());
    }

    Account first = makeAccount("first@example.com");
    Account second = makeAccount("second@example.com");
    Account third = makeAccount("third@example.com");
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
    std::unique_ptr<AppEnvironment> env = std::make_unique<AppEnvironment>(backend);
};

// How each event changes an account's sync state, for an account with a completed poll behind
// it and for one the environment has never heard of.
struct FoldCase {
    std::string name;
    bool knownAccount;
    // Built from the id each case makes, so every case's event names a fresh account.
    ScannerEvent (*event)(const UUID&);
    SyncState expected;
};

// The state that the priming syncCompleted(id, 7, 2, Date{100}) leaves behind.
const SyncState completedBefore{Date{100}, 7, 2, SyncStatus::idle()};

// Every case gets its own environment. The spy is made after the priming event, so the single
// signal it must count belongs to the event under test.
TEST_F(AppEnvironmentTest, EachEventFoldsIntoItsAccountsSyncState) {
    const std::vector<FoldCase> cases{
        {"syncStarted keeps the last poll",
         true,
         [](const UUID& id) { return ScannerEvent::syncStarted(id); },
         {Date{100}, 7, 2, SyncStatus::syncing()}},
        {"syncStarted on a new account",
         false,
         [](const UUID& id) { return ScannerEvent::syncStarted(id); },
         {std::nullopt, 0, 0, SyncStatus::syncing()}},
        {"syncCompleted replaces the state",
         true,
         [](const UUID& id) { return ScannerEvent::syncCompleted(id, 5, 1, Date{200}); },
         {Date{200}, 5, 1, SyncStatus::idle()}},
        {"syncCompleted on a new account",
         false,
         [](const UUID& id) { return ScannerEvent::syncCompleted(id, 5, 1, Date{200}); },
         {Date{200}, 5, 1, SyncStatus::idle()}},
        {"syncFailed keeps the last poll",
         true,
         [](const UUID& id) { return ScannerEvent::syncFailed(id, "boom"); },
         {Date{100}, 7, 2, SyncStatus::error("boom")}},
        {"syncFailed on a new account",
         false,
         [](const UUID& id) { return ScannerEvent::syncFailed(id, "boom"); },
         {std::nullopt, 0, 0, SyncStatus::error("boom")}},
        {"needsReauth keeps the last poll",
         true,
         [](const UUID& id) { return ScannerEvent::needsReauth(id); },
         {Date{100}, 7, 2, SyncStatus::needsReauth()}},
        {"needsReauth on a new account",
         false,
         [](const UUID& id) { return ScannerEvent::needsReauth(id); },
         {std::nullopt, 0, 0, SyncStatus::needsReauth()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppEnvironment environment(backend);
        const UUID id = UUID::random();  // listed nowhere: events are not checked against the accounts
        if (c.knownAccount)
            awaitSuccess(environment.handleEvent(ScannerEvent::syncCompleted(id, 7, 2, Date{100})));
        QSignalSpy changes(&environment, &AppEnvironment::syncStatesChanged);

        awaitSuccess(environment.handleEvent(c.event(id)));

        EXPECT_EQ(environment.syncStates().at(id), c.expected);
        // The event touched only its own id's entry.
        EXPECT_EQ(environment.syncStates().size(), 1u);
        EXPECT_EQ(changes.count(), 1);
    }
}

// A stream of events naming ids of no listed account keeps a bounded number of states: the
// newest such ids', and every listed account's.
TEST_F(AppEnvironmentTest, StatesOfUnlistedIDsAreBoundedNewestKept) {
    loadAccounts({first});
    // The listed account has a state before the flood, so the test can check that the flood does
    // not evict it.
    awaitSuccess(env->handleEvent(ScannerEvent::syncFailed(first.id, "listed")));
    std::vector<UUID> unlisted;
    std::vector<ScannerEvent> events;
    for (size_t i = 0; i < 3 * AppEnvironment::maxUnlistedSyncStates; ++i) {
        unlisted.push_back(UUID::random());
        events.push_back(ScannerEvent::syncStarted(unlisted.back()));
        // Events for the listed account are interleaved with the flood, so listed states are shown
        // to neither count toward the bound nor get dropped.
        events.push_back(ScannerEvent::syncFailed(first.id, "listed"));
    }
    awaitSuccess(env->handleEvents(std::move(events)));

    // Of 3 × max unlisted ids, only the newest max survive next to the one listed state; the
    // oldest 2 × max are dropped.
    EXPECT_EQ(env->syncStates().size(), 1 + AppEnvironment::maxUnlistedSyncStates);
    EXPECT_EQ(env->syncStates().at(first.id).status, SyncStatus::error("listed"));
    EXPECT_TRUE(env->syncStates().contains(unlisted.back()));
    EXPECT_FALSE(env->syncStates().contains(unlisted.front()));

    // An id listed since its first event is never dropped as unlisted.
    const UUID early = unlisted.back();
    Account added = makeAccount("added@example.com");
    added.id = early;
    loadAccounts({first, added});
    for (size_t i = 0; i < 2 * AppEnvironment::maxUnlistedSyncStates; ++i)
        awaitSuccess(env->handleEvent(ScannerEvent::syncStarted(UUID::random())));
    EXPECT_TRUE(env->syncStates().contains(early));
    // Two listed states (first and early) plus the newest max unlisted ids.
    EXPECT_EQ(env->syncStates().size(), 2 + AppEnvironment::maxUnlistedSyncStates);
}

TEST_F(AppEnvironmentTest, NeedsReauthRefreshesTheAccountListAndDropsAFailedRefresh) {
    loadAccounts({first});
    first.status = AccountStatus::needsReauth;
    backend->setAccounts({first});
    // The event reloads the list from the backend, which now reports the account as needing
    // re-authorisation.
    awaitSuccess(env->handleEvent(ScannerEvent::needsReauth(first.id)));
    EXPECT_EQ(env->accounts(), std::vector<Account>{first});

    // An empty list would show if the reload succeeded; instead the reload fails, the event still
    // succeeds, and the list is kept.
    backend->setAccounts({});
    backend->fail("listAccounts", down);
    awaitSuccess(env->handleEvent(ScannerEvent::needsReauth(first.id)));
    EXPECT_EQ(env->accounts(), std::vector<Account>{first});
}

// The event task hands the events over one at a time: the next one waits until the refresh after
// a re-authorisation has come back.
TEST_F(AppEnvironmentTest, EventTaskHandlesEventsInStreamOrderOneAtATime) {
    loadAccounts({first});
    Lines seen;
    QObject::connect(env.get(), &AppEnvironment::syncStatesChanged, [&] {
        seen.push_back("status " +
                       std::to_string(static_cast<int>(env->syncStates().at(first.id).status.kind())));
    });
    QObject::connect(env.get(), &AppEnvironment::accountsChanged,
                     [&] { seen.push_back("accounts " + std::to_string(env->accounts().size())); });
    auto refresh = backend->holdNextCall("listAccounts");

    backend->stream().yield(ScannerEvent::needsReauth(first.id));
    backend->stream().yield(ScannerEvent::syncStarted(first.id));
    // Two calls: the setup reload and the held refresh caused by the re-authorisation event.
    ASSERT_TRUE(backend->waitForCalls("listAccounts", 2));
    backend->setAccounts({first, second});
    refresh->open();

    ASSERT_TRUE(test::processEventsUntil([&] { return seen.size() == 3; }));
    // Kinds are compared as integers because `seen` holds strings.
    const auto needsReauth = std::to_string(static_cast<int>(SyncStatus::Kind::needsReauth));
    const auto syncing = std::to_string(static_cast<int>(SyncStatus::Kind::syncing));
    // The syncing status comes last: the second event was handled only after the held refresh
    // returned.
    EXPECT_EQ(seen, (Lines{"status " + needsReauth, "accounts 2", "status " + syncing}));
}

// A refresh ends only once the events its syncs sent have been handled, however long the handling
// takes: whoever waits for the refresh sees the lists those events changed already reloading.
TEST_F(AppEnvironmentTest, ARefreshEndsAfterTheEventsItsSyncsSentWereHandled) {
    loadAccounts({first});
    auto refreshing = backend->holdNextCall("refreshNow");
    // Holds the list refresh the re-authorisation will cause, so the event's handling stays
    // unfinished.
    auto listing = backend->holdNextCall("listAccounts");
    auto refresh = env->refreshNow();
    ASSERT_TRUE(backend->waitForCalls("refreshNow", 1));
    backend->stream().yield(ScannerEvent::needsReauth(first.id));  // sent by the refresh's sync
    ASSERT_TRUE(backend->waitForCalls("listAccounts", 2));
    refreshing->open();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(refresh.isFinished()) << "not while its events are being handled";

    listing->open();
    awaitSuccess(refresh);
    // The refresh finishes only after the held listing is released, and the event it waited for
    // has been folded in by then.
    EXPECT_EQ(env->syncStates().at(first.id).status.kind(), SyncStatus::Kind::needsReauth);
}

TEST_F(AppEnvironmentTest, ReloadThenStartLeavesExactlyOneEventTask) {
    QSignalSpy taskChanges(env.get(), &AppEnvironment::eventTaskChanged);
    loadAccounts({first});
    const EventTask* task = env->eventTask();
    ASSERT_NE(task, nullptr);

    awaitSuccess(env->start());

    // The reload already made the event task; start keeps it, so the task changes just once and
    // the backend sees one listing and one start.
    EXPECT_EQ(env->eventTask(), task);
    EXPECT_EQ(taskChanges.count(), 1);
    EXPECT_EQ(backend->calls(), (Lines{"listAccounts", "start"}));
    backend->stream().yield(ScannerEvent::syncStarted(first.id));
    // The kept task still reads the stream.
    ASSERT_TRUE(test::processEventsUntil([&] { return env->syncStates().contains(first.id); }));
}

TEST_F(AppEnvironmentTest, StartWithoutReloadStartsTheEventTaskBeforeTheBackend) {
    auto starting = backend->holdNextCall("start");
    auto started = env->start();
    // The task exists while the backend's start is still held open.
    EXPECT_NE(env->eventTask(), nullptr);
    starting->open();
    awaitSuccess(started);
}

TEST_F(AppEnvironmentTest, ShutdownWhileAnEventIsHandledStopsTheBackendThenTheTask) {
    loadAccounts({first});
    awaitSuccess(env->start());
    auto refresh = backend->holdNextCall("listAccounts");
    auto stopping = backend->holdNextCall("stop");
    backend->stream().yield(ScannerEvent::needsReauth(first.id));
    ASSERT_TRUE(backend->waitForCalls("listAccounts", 2));

    auto shutdown = env->shutdown();
    // The backend is stopped first, while the task still exists.
    ASSERT_TRUE(backend->waitForCalls("stop", 1));
    EXPECT_NE(env->eventTask(), nullptr);
    stopping->open();
    QElapsedTimer clock;
    clock.start();
    awaitSuccess(shutdown);

    // The shutdown did not wait for the held refresh of the event under way.
    EXPECT_LT(clock.elapsed(), EventTask::stopBound.count());
    EXPECT_EQ(env->eventTask(), nullptr);
    // The event under way still completes; nothing reads the stream any more.
    backend->stream().yield(ScannerEvent::syncStarted(second.id));
    backend->setAccounts({first, second});
    refresh->open();
    // The held refresh still completes after shutdown, but the event yielded after shutdown is
    // never handled.
    ASSERT_TRUE(test::processEventsUntil([&] { return env->accounts().size() == 2; }));
    EXPECT_FALSE(env->syncStates().contains(second.id));
}

TEST_F(AppEnvironmentTest, ShutdownWithoutEventTaskOnlyStopsTheBackend) {
    QSignalSpy taskChanges(env.get(), &AppEnvironment::eventTaskChanged);
    awaitSuccess(env->shutdown());
    EXPECT_EQ(backend->calls(), Lines{"stop"});
    // No task was running, so no eventTaskChanged is sent.
    EXPECT_EQ(taskChanges.count(), 0);
}

TEST_F(AppEnvironmentTest, EventTaskEndsWithTheStreamAndStaysUntilShutdown) {
    loadAccounts({first});
    backend->stream().finish();
    ASSERT_TRUE(test::processEventsUntil([&] { return env->eventTask()->hasEnded(); }));
    const EventTask* ended = env->eventTask();
    env->startEventTask();
    // Asking for an event task again does not replace one whose stream has ended.
    EXPECT_EQ(env->eventTask(), ended);
}

TEST_F(AppEnvironmentTest, EventTaskDropsTheEventThatFindsTheEnvironmentGoneAndEnds) {
    auto other = std::make_unique<AppEnvironment>(backend);
    // A task built directly over an environment that is destroyed before any event arrives.
    EventTask task(backend->events(), other.get(), std::make_shared<SystemClock>(),
                   AppEnvironment::reauthReloadSpacing);
    other.reset();

    backend->stream().yield(ScannerEvent::syncStarted(first.id));

    // The first event finds no environment; the task drops it and ends.
    EXPECT_TRUE(test::processEventsUntil([&] { return task.hasEnded(); }));
}

TEST_F(AppEnvironmentTest, DestroyingTheEnvironmentWhileAnEventIsHandledEndsItsTaskPromptly) {
    loadAccounts({first});
    auto refresh = backend->holdNextCall("listAccounts");
    backend->stream().yield(ScannerEvent::needsReauth(first.id));
    ASSERT_TRUE(backend->waitForCalls("listAccounts", 2));

    QElapsedTimer clock;
    clock.start();
    env.reset();
    // Destruction does not wait for the held refresh of the event under way.
    EXPECT_LT(clock.elapsed(), EventTask::stopBound.count());

    // Neither the late answer nor a later event may touch the destroyed environment; processEvents
    // delivers whatever is still queued.
    refresh->open();  // its answer finds nobody
    backend->stream().yield(ScannerEvent::syncStarted(first.id));
    QCoreApplication::processEvents();
}

TEST_F(AppEnvironmentTest, ReloadPicksTheFirstAccountOnlyWhenNoneIsActive) {
    loadAccounts({first, second});
    EXPECT_EQ(env->activeAccountID(), first.id);

    // Reload sets an active account only when none is set; it never clears one.
    loadAccounts({third});  // an active id that is no longer listed stays
    EXPECT_EQ(env->activeAccountID(), first.id);

    AppEnvironment empty(backend);
    backend->setAccounts({});
    awaitSuccess(empty.reload());
    EXPECT_EQ(empty.activeAccountID(), std::nullopt);
    // An empty list still starts the event task.
    EXPECT_NE(empty.eventTask(), nullptr);
}

TEST_F(AppEnvironmentTest, FailedReloadReportsTheErrorAndChangesNothing) {
    loadAccounts({first});
    AppEnvironment fresh(backend);
    backend->fail("listAccounts", down);

    EXPECT_EQ(failureOf(env->reload()), down.description());
    EXPECT_EQ(failureOf(fresh.reload()), down.description());

    EXPECT_EQ(env->accounts(), std::vector<Account>{first});
    EXPECT_EQ(env->activeAccountID(), first.id);
    // A reload that fails before any success leaves the environment without an event task.
    EXPECT_EQ(fresh.eventTask(), nullptr);
}

TEST_F(AppEnvironmentTest, AddAccountReloadsTheListAndActivatesOnlyWhenNoneIsActive) {
    auto provider = std::make_shared<InMemoryMailProvider>(first);
    awaitSuccess(env->addAccount(first, provider));
    EXPECT_EQ(env->accounts(), std::vector<Account>{first});
    EXPECT_EQ(env->activeAccountID(), first.id);
    // The provider passed to addAccount is exposed under the new account's id.
    EXPECT_EQ(env->providers().at(first.id), provider);

    awaitSuccess(env->addAccount(second, std::make_shared<InMemoryMailProvider>(second)));
    EXPECT_EQ(accountIDs(), (std::vector<UUID>{first.id, second.id}));
    // The second add only appends it; the first account stays active.
    EXPECT_EQ(env->activeAccountID(), first.id);
}

TEST_F(AppEnvironmentTest, AddAccountFailuresReachTheCallerAndLeaveTheList) {
    loadAccounts({first});
    backend->fail("addAccount", down);
    EXPECT_EQ(failureOf(env->addAccount(second, nullptr)), down.description());
    // A refused add causes no reload: the setup reload is the only listing.
    EXPECT_EQ(backend->callCount("listAccounts"), 1);

    backend->stopFailing("addAccount");
    backend->fail("listAccounts", down);
    EXPECT_EQ(failureOf(env->addAccount(second, nullptr)), down.description());
    // When the add succeeds but its reload fails, the failure still reaches the caller and the old
    // list stays.
    EXPECT_EQ(env->accounts(), std::vector<Account>{first});
}

struct RemoveCase {
    std::string name;
    std::vector<int> listed;  // indexes into {first, second, third}
    int active;
    int removed;  // 3: an id nobody lists
    std::vector<int> remaining;
    std::optional<int> activeAfter;
};

// Each case gives the removed id a sync state first, then spies on the signals. Removal must drop
// that state, send each signal once, and end with the backend's removeAccount call. When the
// active account is removed, the next listed account becomes active: removing the first of the
// three activates the second. Removing the only account leaves none active, and removing an
// unlisted id keeps the list and the active account.
TEST_F(AppEnvironmentTest, RemoveAccountEditsTheListInPlaceAndMovesTheActiveAccount) {
    const std::vector<RemoveCase> cases{
        {"the active one, others left", {0, 1, 2}, 0, 0, {1, 2}, 1},
        {"the only one", {0}, 0, 0, {}, std::nullopt},
        {"another one", {0, 1, 2}, 2, 1, {0, 2}, 2},
        {"one nobody lists", {0, 1}, 0, 3, {0, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Account> all{first, second, third, makeAccount("unlisted@example.com")};
        auto pick = [&](const std::vector<int>& indexes) {
            std::vector<Account> accounts;
            for (int i : indexes) accounts.push_back(all[static_cast<size_t>(i)]);
            return accounts;
        };
        AppEnvironment environment(backend);
        backend->setAccounts(pick(c.listed));
        awaitSuccess(environment.reload());
        environment.setActiveAccountID(all[static_cast<size_t>(c.active)].id);
        const UUID removed = all[static_cast<size_t>(c.removed)].id;
        // Gives the removed id a state even when nobody lists it, so its removal can be checked.
        awaitSuccess(environment.handleEvent(ScannerEvent::syncStarted(removed)));
        QSignalSpy accountChanges(&environment, &AppEnvironment::accountsChanged);
        QSignalSpy stateChanges(&environment, &AppEnvironment::syncStatesChanged);

        awaitSuccess(environment.removeAccount(removed));

        EXPECT_EQ(environment.accounts(), pick(c.remaining));
        std::optional<UUID> expectedActive;
        if (c.activeAfter) expectedActive = all[static_cast<size_t>(*c.activeAfter)].id;
        EXPECT_EQ(environment.activeAccountID(), expectedActive);
        EXPECT_FALSE(environment.syncStates().contains(removed));
        EXPECT_EQ(accountChanges.count(), 1);
        EXPECT_EQ(stateChanges.count(), 1);
        EXPECT_EQ(backend->calls().back(), "removeAccount " + removed.uuidString());
    }
}

TEST_F(AppEnvironmentTest, FailedRemoveChangesNothing) {
    loadAccounts({first, second});
    backend->fail("removeAccount", down);
    QSignalSpy accountChanges(env.get(), &AppEnvironment::accountsChanged);

    EXPECT_EQ(failureOf(env->removeAccount(first.id)), down.description());

    EXPECT_EQ(env->accounts().size(), 2u);
    EXPECT_EQ(env->activeAccountID(), first.id);
    // A failed removal keeps the list, keeps the active account and sends no signal.
    EXPECT_EQ(accountChanges.count(), 0);
}

TEST_F(AppEnvironmentTest, ForwardedOperationsPassTheBackendsAnswerOn) {
    awaitSuccess(env->refreshNow(first.id));
    awaitSuccess(env->refreshNow());
    Rule rule = test::makeRule(first.id, Date{10});
    auto updated = awaitSuccess(env->updateRule(rule));
    ASSERT_FALSE(updated.failed());
    EXPECT_EQ(updated.value(), rule);
    backend->fail("deleteRule", down);
    EXPECT_EQ(failureOf(env->deleteRule(rule.id)), down.description());
    // Without an id, refreshNow is recorded as "all"; each call reaches the backend in the order
    // made.
    EXPECT_EQ(backend->calls(),
              (Lines{"refreshNow " + first.id.uuidString(), "refreshNow all",
                     "updateRule " + rule.id.uuidString(), "deleteRule " + rule.id.uuidString()}));
}

TEST_F(AppEnvironmentTest, ProvidersCoverListedAccountsThatHaveOne) {
    auto provider = std::make_shared<InMemoryMailProvider>(first);
    backend->setProvider(first.id, provider);
    // This account has a provider but is not listed, while second is listed without one; neither
    // may appear among the providers.
    backend->setProvider(third.id, std::make_shared<InMemoryMailProvider>(third));  // not listed
    loadAccounts({first, second});

    const auto providers = env->providers();

    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers.at(first.id), provider);
    EXPECT_EQ(env->storage(), backend->storage());
    EXPECT_EQ(env->inboxSource().get(), static_cast<InboxSource*>(backend.get()));
    // A backend that is not the cloud one gives no cloud backend; storage and inbox source come
    // straight from the backend.
    EXPECT_EQ(env->cloudBackend(), nullptr);
}

}  // namespace
}  // namespace qh
