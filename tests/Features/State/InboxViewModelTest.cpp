#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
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
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
    gateB->open();
    ASSERT_TRUE(test::waitForRunningCalls(1));
    gateA->open();
    awaitSuccess(load);

    EXPECT_EQ(idsOf(vm->messages()), (Values{"b1", "a1", "b2", "a2"}));
    EXPECT_FALSE(vm->isLoading());
    EXPECT_EQ(vm->loadError(), std::nullopt);
    EXPECT_EQ(loading.count(), 2);
}

// Enough messages at a few times that a sort which reorders equal ones would show it.
TEST_F(InboxViewModelTest, ManyEqualTimesKeepTheAnswerOrderThenEachInboxsOwnOrder) {
    constexpr int perAccount = 15;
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
        ASSERT_TRUE(test::waitForRunningCalls(static_cast<int>(gates.size() - answered - 1)));
    }
    awaitSuccess(load);

    EXPECT_EQ(idsOf(vm->messages()), expected);
}

TEST_F(InboxViewModelTest, KeepsTheFailureThatCameFirstAndShowsTheOtherAccounts) {
    const auto secondDown = ProviderError::network("b down");
    const auto thirdDown = ProviderError::network("c down");
    backend->fail("fetchInbox", secondDown, b.id.uuidString());
    backend->fail("fetchInbox", thirdDown, c.id.uuidString());
    auto vm = makeViewModel({a.id, b.id, c.id});
    auto gateB = hold(b);
    auto gateC = hold(c);

    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 3));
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
    vm->setSelectedMessageID(MessageID{ProviderKind::imap, "a1"});
    const auto down = ProviderError::network("down");
    backend->fail("fetchInbox", down);

    EXPECT_EQ(failureOf(vm->load()), down.description());

    EXPECT_TRUE(vm->messages().empty());
    EXPECT_EQ(vm->selectedMessageID(), std::nullopt);
    EXPECT_EQ(vm->loadError(), down.description());
}

TEST_F(InboxViewModelTest, AnErrorStaysInViewUntilALoadSucceeds) {
    auto vm = makeViewModel({a.id});
    const auto down = ProviderError::network("down");
    backend->fail("fetchInbox", down);
    failureOf(vm->load());
    backend->stopFailing("fetchInbox");
    auto gate = hold(a);

    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 2));
    EXPECT_EQ(vm->loadError(), down.description());
    gate->open();
    awaitSuccess(load);

    EXPECT_EQ(vm->loadError(), std::nullopt);
}

TEST_F(InboxViewModelTest, SelectionSurvivesWhileItsMessageIsListed) {
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    vm->setSelectedMessageID(MessageID{ProviderKind::imap, "b2"});
    backend->setInbox(b.id, {makeMessage(b.id, "b2", "x@b.example", "B2", 50)});
    awaitSuccess(vm->load());
    ASSERT_TRUE(vm->selectedMessage().has_value());
    EXPECT_EQ(vm->selectedMessage()->subject, "B2");

    backend->setInbox(b.id, {});
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->selectedMessageID(), std::nullopt);
    EXPECT_EQ(vm->selectedMessage(), std::nullopt);
}

// The demo data gives every account the same message ids: the first one in the list wins.
TEST_F(InboxViewModelTest, SelectedMessageIsTheFirstListedWithItsId) {
    backend->setInbox(a.id, {makeMessage(a.id, "m1", "x@a.example", "from a", 100)});
    backend->setInbox(b.id, {makeMessage(b.id, "m1", "x@b.example", "from b", 200)});
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());

    vm->setSelectedMessageID(MessageID{ProviderKind::imap, "m1"});

    ASSERT_EQ(vm->messages().size(), 2u);
    EXPECT_EQ(vm->selectedMessage()->subject, "from b");
}

TEST_F(InboxViewModelTest, NoAccountsLoadsNothingAndSucceeds) {
    auto vm = makeViewModel({});
    awaitSuccess(vm->load());
    EXPECT_TRUE(vm->messages().empty());
    EXPECT_FALSE(vm->isLoading());
    EXPECT_TRUE(backend->calls().empty());
}

TEST_F(InboxViewModelTest, EachAccountContributesAtMostFiveHundredMessages) {
    std::vector<Message> many;
    for (int i = 0; i < 501; ++i)
        many.push_back(makeMessage(a.id, "n" + std::to_string(i), "x@a.example", "N", i));
    backend->setInbox(a.id, many);
    auto vm = makeViewModel({a.id, b.id});
    awaitSuccess(vm->load());
    EXPECT_EQ(vm->messages().size(), 502u);
}

TEST_F(InboxViewModelTest, AnAnswerForAViewModelThatIsGoneIsDropped) {
    auto vm = makeViewModel({a.id});
    auto gate = hold(a);
    auto load = vm->load();
    ASSERT_TRUE(backend->waitForCalls("fetchInbox", 1));

    vm.reset();
    gate->open();

    EXPECT_EQ(failureOf(load), OperationAbandoned().description());
}

}  // namespace
}  // namespace qh
