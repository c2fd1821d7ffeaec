/*
 * Checks the demo data seeded in fake mode: FakeFixture::seed puts one fixed demo account into a
 * store that has no accounts and returns it with a provider. makeProvider gives any account the
 * same six demo messages, stamped with that account's id. expectDemoInbox is the shared check: it
 * rebuilds the moment the messages were made from the first message's time and compares every row
 * against demoInbox. Store failures while seeding must reach the caller and leave no account
 * behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Contracts/ContractFixtures.h"
#include "Core/Text.h"
#include "Engine/FaultyStorageClient.h"
#include "Engine/Samples.h"
#include "Features/State/FakeFixture.h"

namespace qh {
namespace {

// One expected demo message; secondsAgo is how long before the inbox was made the message arrives,
// so the rows run newest first.
struct DemoRow {
    std::string id;
    std::string sender;
    std::string senderName;
    std::string subject;
    std::string body;
    double secondsAgo;
};

// The demo inbox as the fake mode shows it, newest first.
const std::vector<DemoRow> demoInbox{
    {"m1", "marketing@lumenforge.example", "Lumenforge Marketing", "🔥 LIMITED TIME OFFER — 70% off!",
     "Don't miss our biggest sale of the year! Limited time offer expires tonight.", 300},
    {"m2", "receipts@stripe.com", "Stripe Receipts", "Your invoice for April",
     "Thank you for your payment. Receipt attached.", 1800},
    {"m3", "newsletter@shopnest.com", "Shopnest.com", "Weekend sale ends tonight",
     "Up to 60% off site-wide. Limited time deals.", 5400},
    {"m4", "alice@example.com", "Alice", "Coffee Thursday?",
     "Hey, are you free for coffee on Thursday around 3?", 10800},
    {"m5", "noreply@lumenforge.example", "Lumenforge Updates", "Check out our new product line",
     "We've launched a brand new collection. Limited time pricing this week!", 14400},
    {"m6", "team@github.com", "GitHub", "[quillharbor] PR review requested",
     "Orvik opened a pull request in your repository.", 18000},
};

// before and after bracket the creation of the messages, and madeAt is the moment inferred from
// them.
void expectDemoInbox(const std::vector<Message>& messages, const UUID& accountID, Date before, Date after) {
    ASSERT_EQ(messages.size(), demoInbox.size());
    // m1 is 300 seconds old, so madeAt is the first message's time plus 300; every other row must
    // then sit exactly its own secondsAgo earlier, e.g. m4 at madeAt − 10800.
    const Date madeAt = messages[0].receivedAt + demoInbox[0].secondsAgo;
    EXPECT_GE(madeAt, before);
    EXPECT_LE(madeAt, after);
    for (size_t i = 0; i < demoInbox.size(); ++i) {
        const DemoRow& row = demoInbox[i];
        const Message& message = messages[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(message.id, (MessageID{ProviderKind::gmail, row.id}));
        EXPECT_EQ(message.accountID, accountID);
        EXPECT_EQ(message.from, (EmailAddress{row.sender, row.senderName}));
        EXPECT_EQ(message.to,
                  (std::vector<EmailAddress>{EmailAddress{"demo@quillharbor.local", std::nullopt}}));
        EXPECT_EQ(message.subject, row.subject);
        EXPECT_EQ(message.bodyText, row.body);
        EXPECT_EQ(message.receivedAt, madeAt - row.secondsAgo);
        // A case-insensitive "Limited time" matches only the m1, m3 and m5 bodies, so a rule on
        // that phrase picks exactly three demo messages.
        EXPECT_EQ(containsIgnoringCase(message.bodyText, "Limited time"),
                  row.id == "m1" || row.id == "m3" || row.id == "m5");
    }
    // m1 and m5 come from the same domain, so the demo has two messages from one sender domain.
    EXPECT_EQ(messages[0].from.domain(), messages[4].from.domain());
}

TEST(FakeFixture, SeedsTheDemoAccountWithItsInboxIntoAnEmptyStore) {
    InMemoryStorageClient storage;
    const Date before = Date::now();

    const auto seeded = FakeFixture::seed(storage);

    ASSERT_TRUE(seeded.has_value());
    Account expected;
    expected.id = *UUID::fromString("DEADBEEF-0000-0000-0000-000000000001");
    expected.provider = ProviderKind::gmail;
    expected.emailAddress = "demo@quillharbor.local";
    expected.displayName = "Demo Account";
    expected.status = AccountStatus::active;
    expected.pollingInterval = 180;
    expected.syncCursorRaw = std::nullopt;
    EXPECT_EQ(seeded->account, expected);
    // The returned provider serves the very account that was written to the store, and the store
    // holds it alone.
    EXPECT_EQ(seeded->provider->account(), expected);
    EXPECT_EQ(storage.listAccounts(), std::vector<Account>{expected});
    expectDemoInbox(seeded->provider->listInbox(), expected.id, before, Date::now());
}

TEST(FakeFixture, SeedsOnlyAStoreWithoutAccounts) {
    InMemoryStorageClient storage;
    ASSERT_TRUE(FakeFixture::seed(storage));
    // A second seed finds an account and adds nothing, so the store still holds one.
    EXPECT_FALSE(FakeFixture::seed(storage));
    EXPECT_EQ(storage.listAccounts().size(), 1u);

    storage.deleteAccount(storage.listAccounts().at(0).id);
    // Once the store is empty again, seeding works again and reuses the same fixed id.
    const auto again = FakeFixture::seed(storage);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->account.id.uuidString(), "DEADBEEF-0000-0000-0000-000000000001");

    InMemoryStorageClient other;
    other.insertAccount(test::makeAccount("someone@example.com"));
    // Any existing account, demo or not, blocks seeding.
    EXPECT_FALSE(FakeFixture::seed(other));
    EXPECT_EQ(other.listAccounts().size(), 1u);
}

TEST(FakeFixture, SeedPassesStoreFailuresOn) {
    const auto down = ProviderError::network("down");
    for (const std::string op : {"listAccounts", "insertAccount"}) {
        SCOPED_TRACE(op);
        test::FaultyStorageClient storage;
        // The failure is planned for either the read of the accounts or the insert, and seed must
        // throw the ProviderError it gets.
        storage.plan().fail(op, down);
        EXPECT_THROW(FakeFixture::seed(storage), ProviderError);
        // The inner store, reached past the faulty wrapper, must have no account whichever step
        // failed.
        EXPECT_TRUE(storage.inner().listAccounts().empty());
    }
}

TEST(FakeFixture, EveryAccountGetsTheSameDemoMessagesAsItsOwn) {
    const Account first = test::makeAccount("first@example.com");
    const Account second = test::makeAccount("second@example.com");
    const Date before = Date::now();

    const auto firstProvider = FakeFixture::makeProvider(first);
    const auto secondProvider = FakeFixture::makeProvider(second);

    expectDemoInbox(firstProvider->listInbox(), first.id, before, Date::now());
    expectDemoInbox(secondProvider->listInbox(), second.id, before, Date::now());
    // The provider reports the account it was built for, not the demo one.
    EXPECT_EQ(firstProvider->account(), first);
}

}  // namespace
}  // namespace qh
