#include "Contracts/MailProviderContract.h"

#include <algorithm>

#include "Rules/RuleEngine.h"

namespace qh::test {
namespace {

TestMail mail(std::string subject, std::string from = "alerts@shop.example") {
    return TestMail{std::move(from), std::nullopt, {"me@home.example"}, subject, "Body of " + subject};
}

std::vector<std::string> subjects(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.subject);
    std::sort(out.begin(), out.end());
    return out;
}

bool inboxHas(MailProvider& provider, const std::string& subject) {
    const auto inbox = provider.listInbox();
    return std::any_of(inbox.begin(), inbox.end(), [&](const Message& m) { return m.subject == subject; });
}

// Delivers one message after a baseline and fetches it, as the poll step would, with its body
// text when asked (as for a rule that reads it).
Message deliverAndFetch(MailProviderHarness& harness, const TestMail& m, bool withBodyText = false) {
    auto baseline = harness.provider().fetchNewMessages(std::nullopt);
    harness.deliver(m);
    auto batch = harness.provider().fetchNewMessages(baseline.newCursor);
    if (batch.messages.size() != 1) throw std::runtime_error("expected exactly one new message");
    if (withBodyText) harness.provider().addBodyTexts(batch.messages);
    return batch.messages.front();
}

TEST_P(MailProviderContract, BaselineThenEveryNewMessageExactlyOnce) {
    harness->deliver(mail("Before the baseline"));
    const auto baseline = provider().fetchNewMessages(std::nullopt);
    EXPECT_TRUE(baseline.messages.empty());

    harness->deliver(mail("First"));
    harness->deliver(mail("Second"));
    const auto batch = provider().fetchNewMessages(baseline.newCursor);
    EXPECT_EQ(subjects(batch.messages), (std::vector<std::string>{"First", "Second"}));

    const auto quiet = provider().fetchNewMessages(batch.newCursor);
    EXPECT_TRUE(quiet.messages.empty());

    harness->deliver(mail("Third"));
    EXPECT_EQ(subjects(provider().fetchNewMessages(quiet.newCursor).messages), std::vector<std::string>{"Third"});
}

TEST_P(MailProviderContract, FetchedMessagesAreComplete) {
    const auto m = deliverAndFetch(*harness,
                                   TestMail{"Billing@Shop.Example",
                                            "Shop Billing",
                                            {"me@home.example", "you@home.example"},
                                            "Your receipt",
                                            "Thanks for shopping"},
                                   true);
    EXPECT_EQ(m.id.provider, provider().account().provider);
    EXPECT_FALSE(m.id.value.empty());
    EXPECT_EQ(m.accountID, provider().account().id);
    EXPECT_EQ(m.from, EmailAddress::make("billing@shop.example", "Shop Billing"));
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[0].address, "me@home.example");
    EXPECT_EQ(m.to[1].address, "you@home.example");
    EXPECT_EQ(m.subject, "Your receipt");
    EXPECT_NE(m.bodyText.find("Thanks for shopping"), std::string::npos);
    EXPECT_NE(provider().fetchBody(m.id).find("Thanks for shopping"), std::string::npos);
}

TEST_P(MailProviderContract, MoveToSpamAndRestore) {
    const auto m = deliverAndFetch(*harness, mail("Cheap pills"));
    provider().moveToSpam({m.id});
    EXPECT_FALSE(inboxHas(provider(), "Cheap pills"));
    provider().restoreFromSpam(m.id);
    EXPECT_TRUE(inboxHas(provider(), "Cheap pills"));
}

TEST_P(MailProviderContract, MoveToFolderAndRestore) {
    const auto m = deliverAndFetch(*harness, mail("Invoice 42"));
    provider().createFolder("Receipts");
    const auto folders = provider().listFolders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), "Receipts"), folders.end());

    provider().moveToFolder({m.id}, "Receipts");
    EXPECT_FALSE(inboxHas(provider(), "Invoice 42"));
    EXPECT_NE(provider().fetchBody(m.id).find("Body of Invoice 42"), std::string::npos);

    provider().restoreFromFolder(m.id, "Receipts");
    EXPECT_TRUE(inboxHas(provider(), "Invoice 42"));
}

TEST_P(MailProviderContract, MovedMailIsNotFetchedAgain) {
    const auto baseline = provider().fetchNewMessages(std::nullopt);
    harness->deliver(mail("Moved away"));
    const auto batch = provider().fetchNewMessages(baseline.newCursor);
    ASSERT_EQ(batch.messages.size(), 1u);
    provider().moveToSpam({batch.messages.front().id});
    EXPECT_TRUE(provider().fetchNewMessages(batch.newCursor).messages.empty());
}

TEST_P(MailProviderContract, SearchInboxFindsWhatTheRuleCatches) {
    const auto baseline = provider().fetchNewMessages(std::nullopt);
    harness->deliver(mail("Weekly deals", "news@deals.example"));
    harness->deliver(mail("Lunch on Friday?", "friend@home.example"));
    provider().fetchNewMessages(baseline.newCursor);

    const auto& account = provider().account();
    const auto rule = Rule::make(UUID::random(), account.id, Combinator::any,
                                 {RuleClause::from(AddressMatch::makeDomain("deals.example"))}, Date::now(),
                                 std::nullopt, RuleDestination::spam(), 0);
    std::vector<Message> caught;
    for (const auto& m : provider().searchInbox(rule))
        if (RuleEngine::firstMatch(m, {rule})) caught.push_back(m);
    EXPECT_EQ(subjects(caught), std::vector<std::string>{"Weekly deals"});
}

}  // namespace
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MailProviderContract);
}  // namespace qh::test
