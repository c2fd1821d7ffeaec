/*
 * Tests InboxViewModel against FakeBackend, one fetchInbox call per account. Gates keyed by
 * account let a test choose the order in which the accounts answer, and waitForRunningCalls lets
 * each answer be taken in before the next gate opens. The tests check that answers merge newest
 * first and keep answer order among equal times, and which account's failure stays in view. They
 * also check how a selection follows one account's message, that an answer older than its
 * account's newest fetch is ignored, the per-account limit, and what a load reports once its view
 * model is gone. By default, account a holds a1 at 300 and a2 at 100, b holds b1 at 300 and b2 at
 * 200, and c holds c1 at 250; a larger time is newer.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Engine/Samples.h"
#include "FakeBackend.h"
#include "Features/State/InboxViewModel.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::awaitSuccess;
using test::failureOf;
using test::makeAccount;
using test::makeMessage;
using Values = std::vector<std::string>;

class InboxViewModelTest : public ::testing::Test {
protected:
    InboxViewModelTest() {
        // The last argument to makeMessage becomes the message's receivedAt in seconds since the
        // reference date.
        backend->setInbox(a.id, {makeMessage(a.id, "a1", "x@a.example", "A1", 300),
                                 makeMessage(a.id, "a2", "x@a.example", "A2", 100)});
        backend->setInbox(b.id, {makeMessage(b.id, "b1", "x@b.example", "B1", 300),
                                 makeMessage(b.id, "b2", "x@b.example", "B2", 200)});
        backend->setInbox(c.id, {makeMessage(c.id, "c1", "x@c.example", "C1", 250)});
    }

    std::unique_ptr<InboxViewModel> makeViewModel(std::vector<UUID> accountIDs) {
        return std::make_unique<InboxViewModel>(backend, std::move(accountIDs));
    }
    static Values idsOf(const std::vector<Message>& messages) {
        Values ids;
        for (const auto& message : messages) ids.push_back(message.id.value);
        return ids;
    }
    std::shared_ptr<test::Gate> hold(const Account& account) {
        // Keyed by the account's id text, this holds only that account's next fetch, never the
        // others.
        return backend->holdNextCall("fetchInbox", account.id.uuidString());
    }

    Account a = makeAccount("a@example.com");
    Account b = makeAccount("b@example.com");
    Account c = makeAccount("c@example.com");
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>();
};

// Messages received at the same moment keep the order in which their accounts answered.
TEST_F(InboxViewModelTest, MergesInTheOrderTheAccountsAnswerThenSortsNewestFirstStably) {
    auto vm = makeViewModel({a.id, b.id});
    auto gateA = hold(a);
    auto gateB = hold(b);
    QSignalSpy loading(vm.get(), &InboxViewModel::isLoadingChanged);

    auto load = vm->load();
    EXPECT_TRUE(vm->isLoading());
    // Both fetches have entered and are waiting; opening b first and then waiting for one running
    // call puts b's answer ahead of a's.
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
    gateB->open();
    ASSERT_TRUE(test::waitForRunningCalls(1));
    gateA->open();
    awaitSuccess(load);

    // b1 and a1 are both at 300; b1 comes first only because b answered first, and then b2 at 200
    // and a2 at 100 follow.
    EXPECT_EQ(idsOf(vm->messages()), (Values{"b1", "a1", "b2", "a2"}));
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(vm->loadError(), std::nullopt);
    // Two changes: loading goes on at the start and off at the end.
    EXPECT_EQ(loading.count(), 2);
}

// Enough messages at a few times that a sort which reorders equal ones would show it.
TEST_F(InboxViewModelTest, ManyEqualTimesKeepTheAnswerOrderThenEachInboxsOwnOrder) {
    constexpr int perAccount = 15;
    // With i % 3, each account's messages cycle through 300, 100 and 200, five at each time, in
    // the order of the inbox.
    const std::vector<double> times{300, 100, 200};
    const std::vector<Account> answerOrder{c, a, b};
    std::vector<std::vector<Message>> inboxes;
    for (const auto& account : answerOrder) {
        auto& inbox = inboxes.emplace_back();
        for (int i = 0; i < perAccount; ++i)
            inbox.push_back(makeMessage(account.id, account.emailAddress + "/" + std::to_string(i), "x@example.com",
                                        "Hello", times[i % times.size()]));
        backend->setInbox(account.id, inbox);
    }
    Values expected;
    // Builds the expected list: times from newest to oldest, then accounts in answer order c, a,
    // b, then each inbox's own order. So c's /0, /3 … /12 lead.
    for (const double time : {300.0, 200.0, 100.0})
        for (const auto& inbox : inboxes)
            for (const auto& message : inbox)
                if (message.receivedAt.secondsSinceReferenceDate == time) expected.push_back(message.id.value);
    auto vm = makeViewModel({a.id, b.id, c.id});
    std::vector<std::shared_ptr<test::Gate>> gates;
    for (const auto& account : answerOrder) gates.push_back(hold(account));

    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 3));
    for (size_t answered = 0; answered < gates.size(); ++answered) {
        gates[answered]->open();
        // After each gate opens, the test waits until only the unopened fetches are still running
        // (2, then 1, then 0), which fixes the answer order.
        ASSERT_TRUE(test::waitForRunningCalls(static_cast<int>(gates.size() - answered - 1)));
    }
    awaitSuccess(load);

    EXPECT_EQ(idsOf(vm->messages()), expected);
}

TEST_F(InboxViewModelTest, KeepsTheFailureThatCameFirstAndShowsTheOtherAccounts) {
    const auto secondDown = ProviderError::network("b down");
    const auto thirdDown = ProviderError::network("c down");
    // a is neither failing nor held, so its answer arrives without a gate while b and c wait.
    backend->fail("fetchInbox", secondDown, b.id.uuidString());
    backend->fail("fetchInbox", thirdDown, c.id.uuidString());
    auto vm = makeViewModel({a.id, b.id, c.id});
    auto gateB = hold(b);
    auto gateC = hold(c);

    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 3));
    // c fails before b, so c's error is the one the load and the view report, though b's fails
    // too.
    gateC->open();
    ASSERT_TRUE(test::waitForRunningCalls(1));
    gateB->open();

    EXPECT_EQ(failureOf(load), thirdDown.description());
    EXPECT_EQ(vm->loadError(), thirdDown.description());
    EXPECT_EQ(idsOf(vm->messages()), (Values{"a1", "a2"}));
    EXPECT_FALSE(vm->isLoading());
}

TEST_F(InboxViewModelTest, EveryAccountFailingEmptiesTheListAndTheSelection) {
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    vm->setSelectedAccountMessageID(AccountMessageID{a.id, MessageID{ProviderKind::imap, "a1"}});
    const auto down = ProviderError::network("down");
    // No key means the failure hits every account's fetch.
    backend->fail("fetchInbox", down);

    EXPECT_EQ(failureOf(vm->load()), down.description());

    EXPECT_TRUE(vm->messages().empty());
    // The selection made after the first load goes, because its message is no longer listed.
    EXPECT_EQ(vm->selectedAccountMessageID(), std::nullopt);
    EXPECT_EQ(vm->loadError(), down.description());
}

TEST_F(InboxViewModelTest, AnErrorStaysInViewUntilALoadSucceeds) {
    auto vm = makeViewModel({a.id});
    const auto down = ProviderError::network("down");
    backend->fail("fetchInbox", down);
    failureOf(vm->load());
    // With no key this clears the failure set for every account above, so the next fetch of a is
    // good, though it is held.
    backend->stopFailing("fetchInbox");
    auto gate = hold(a);

    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
    // While the good load is still held, the previous error stays in view.
    EXPECT_EQ(vm->loadError(), down.description());
    gate->open();
    awaitSuccess(load);

    EXPECT_EQ(vm->loadError(), std::nullopt);
}

TEST_F(InboxViewModelTest, SelectionSurvivesWhileItsMessageIsListed) {
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    vm->setSelectedAccountMessageID(AccountMessageID{b.id, MessageID{ProviderKind::imap, "b2"}});
    // b2 stays listed with a new time, so the selection stays and now resolves to the message from
    // the newest answer.
    backend->setInbox(b.id, {makeMessage(b.id, "b2", "x@b.example", "B2", 50)});
    awaitSuccess(vm->load());
    ASSERT_TRUE(vm->selectedMessage().has_value());
    EXPECT_EQ(vm->selectedMessage()->subject, "B2");

    backend->setInbox(b.id, {});
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->selectedAccountMessageID(), std::nullopt);
    EXPECT_EQ(vm->selectedMessage(), std::nullopt);
}

// Every IMAP inbox numbers its messages from 1, and the demo data gives every account the ids m1
// to m6: a selection is one account's message, wherever the other account's namesake stands.
TEST_F(InboxViewModelTest, TheSelectionIsOneAccountsMessageAmongNamesakes) {
    backend->setInbox(a.id, {makeMessage(a.id, "m1", "x@a.example", "from a", 200)});
    backend->setInbox(b.id, {makeMessage(b.id, "m1", "x@b.example", "from b", 100)});
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    ASSERT_EQ(vm->messages().size(), 2u);

    vm->setSelectedAccountMessageID(AccountMessageID{b.id, MessageID{ProviderKind::imap, "m1"}});
    ASSERT_TRUE(vm->selectedMessage());
    // a's m1 at 200 comes before b's at 100, so b's namesake is the later one in the list.
    EXPECT_EQ(vm->selectedMessage()->subject, "from b") << "the later of the two in the list";

    // A's namesake leaves: B's message keeps the selection.
    backend->setInbox(a.id, {});
    awaitSuccess(vm->load());
    ASSERT_TRUE(vm->selectedMessage());
    EXPECT_EQ(vm->selectedMessage()->subject, "from b");

    // B's message leaves while A's namesake is back: the selection goes, it never passes to A's.
    backend->setInbox(a.id, {makeMessage(a.id, "m1", "x@a.example", "from a", 200)});
    backend->setInbox(b.id, {});
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->selectedAccountMessageID(), std::nullopt);
    EXPECT_EQ(vm->selectedMessage(), std::nullopt);
}

// Per-account reloads (a sync of one account) and whole loads overlap in any order. The error in
// view is that of each account's latest answer; an answer older than its account's newest fetch
// changes neither the list nor the error, good or failed.
TEST_F(InboxViewModelTest, EachAccountsLatestAnswerDecidesTheListAndTheError) {
    const auto aDown = ProviderError::network("a down");
    const auto bDown = ProviderError::network("b down");
    struct Case {
        const char* name;
        std::function<void(InboxViewModel&)> drive;
        Values ids;
        std::optional<std::string> error;
    };
    const Message b3 = makeMessage(b.id, "b3", "x@b.example", "B3", 400);
    // Each case drives a fresh backend and view model from the same a and b inboxes, then waits
    // until loading stops and checks the list and the error in view.
    const std::vector<Case> cases{
        {"b failed, then a alone reloads: b's failure stays in view",
         [&](InboxViewModel& vm) {
             backend->fail("fetchInbox", bDown, b.id.uuidString());
             failureOf(vm.load());
             backend->setInbox(a.id, {makeMessage(a.id, "a3", "x@a.example", "A3", 500)});
             // Reloading a alone still reports b's failure, since b's latest answer failed; the
             // list shows the new a3 only, with no b messages.
             failureOf(vm.loadAccount(a.id));
         },
         {"a3"},
         bDown.description()},
        {"a and b failed, then b alone reloads well: a's failure stays in view",
         [&](InboxViewModel& vm) {
             backend->fail("fetchInbox", aDown, a.id.uuidString());
             backend->fail("fetchInbox", bDown, b.id.uuidString());
             failureOf(vm.load());
             backend->stopFailing("fetchInbox", b.id.uuidString());
             // b's good reload still reports failure because a's latest answer failed; only b's
             // messages are listed.
             failureOf(vm.loadAccount(b.id));
         },
         {"b1", "b2"},
         aDown.description()},
        {"b failed, then b alone reloads well: every latest answer is good",
         [&](InboxViewModel& vm) {
             backend->fail("fetchInbox", bDown, b.id.uuidString());
             failureOf(vm.load());
             backend->stopFailing("fetchInbox", b.id.uuidString());
             awaitSuccess(vm.loadAccount(b.id));
         },
         {"a1", "b1", "b2", "a2"},
         std::nullopt},
        {"a whole load's held fetch of b fails after b's own newer reload was good",
         [&](InboxViewModel& vm) {
             // The held fetch takes the failure as it starts.
             backend->failNext("fetchInbox", bDown, b.id.uuidString());
             auto gate = hold(b);
             auto whole = vm.load();
             // Two fetches have entered: a's, and b's, which is parked at its gate and has already
             // taken the one-shot failure, so the reload below gets b3.
             ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
             backend->setInbox(b.id, {b3});
             awaitSuccess(vm.loadAccount(b.id));
             gate->open();
             // The held failure is older than b's newest fetch, so it is dropped and the whole
             // load succeeds with b3 at 400 first.
             awaitSuccess(whole);
         },
         {"b3", "a1", "a2"},
         std::nullopt},
        {"a whole load's held fetch of b is good after b's own newer reload failed",
         [&](InboxViewModel& vm) {
             auto gate = hold(b);
             auto whole = vm.load();
             ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
             // Set only after the held fetch has entered, so the failure goes to the reload and
             // not to the held fetch.
             backend->failNext("fetchInbox", bDown, b.id.uuidString());
             failureOf(vm.loadAccount(b.id));
             gate->open();
             // The held fetch then answers b1 and b2, but that answer is stale: the list keeps b's
             // failed state and the whole load reports b's error.
             EXPECT_EQ(failureOf(whole), bDown.description());
         },
         {"a1", "a2"},
         bDown.description()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend = std::make_shared<test::FakeBackend>();
        backend->setInbox(a.id, {makeMessage(a.id, "a1", "x@a.example", "A1", 300),
                                 makeMessage(a.id, "a2", "x@a.example", "A2", 100)});
        backend->setInbox(b.id, {makeMessage(b.id, "b1", "x@b.example", "B1", 300),
                                 makeMessage(b.id, "b2", "x@b.example", "B2", 200)});
        auto vm = makeViewModel({a.id, b.id});
        c.drive(*vm);
        ASSERT_TRUE(test::processEventsUntil([&] { return !vm->isLoading(); }));
        EXPECT_EQ(idsOf(vm->messages()), c.ids);
        EXPECT_EQ(vm->loadError(), c.error);
    }
}

TEST_F(InboxViewModelTest, NoAccountsLoadsNothingAndSucceeds) {
    auto vm = makeViewModel({});
    awaitSuccess(vm->load());
    EXPECT_TRUE(vm->messages().empty());
    EXPECT_FALSE(vm->isLoading());
    // No account means no fetch at all, so the backend's call log stays empty.
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(InboxViewModelTest, EachAccountContributesAtMostFiveHundredMessages) {
    std::vector<Message> many;
    for (int i = 0; i < 501; ++i)
        many.push_back(makeMessage(a.id, "n" + std::to_string(i), "x@a.example", "N", i));
    backend->setInbox(a.id, many);
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    // 502 = 500 of a's 501 messages plus b's 2, so each account is fetched with a limit of 500.
    EXPECT_EQ(vm->messages().size(), 502u);
}

TEST_F(InboxViewModelTest, AnAnswerForAViewModelThatIsGoneIsDropped) {
    auto vm = makeViewModel({a.id});
    auto gate = hold(a);
    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 1));

    // The view model is destroyed while a's fetch waits at its gate; opening the gate afterwards
    // must not reach it.
    vm.reset();
    gate->open();

    // The pending load still finishes, with OperationAbandoned's description as its failure.
    EXPECT_EQ(failureOf(load), OperationAbandoned().description());
}

}  // namespace
}  // namespace qh
