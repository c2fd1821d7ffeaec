/*
 * Runs InMemoryMailProvider through the shared MailProviderContract suite via a harness that turns
 * TestMail into Messages. It then checks behaviour specific to this provider. Cursors count
 * fetches, and the first fetch sets a baseline. Spam and folder moves skip unknown ids. Folders
 * and their records keep each call. The inbox is listed newest first, and the newest listing is a
 * cut of it without bodies.
 */
#include <gtest/gtest.h>

#include "Contracts/ContractFixtures.h"
#include "Contracts/MailProviderContract.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"

namespace qh::test {
namespace {

class InMemoryHarness : public MailProviderHarness {
public:
    InMemoryHarness() : provider_(makeAccount(ProviderKind::imap)) {}
    MailProvider& provider() override { return provider_; }
    void deliver(const TestMail& mail) override {
        std::vector<EmailAddress> to;
        for (const auto& address : mail.to) to.push_back(EmailAddress::make(address));
        // Ids count up per harness ("1", "2", ...) so every delivered message is distinct; each is
        // stamped with the current time.
        provider_.deliver({Message{MessageID{ProviderKind::imap, std::to_string(++next_)}, provider_.account().id,
                                   EmailAddress::make(mail.fromAddress, mail.fromName), to, mail.subject, mail.body,
                                   Date::now()}});
    }

private:
    InMemoryMailProvider provider_;
    int next_ = 0;
};

// Registers one factory; factoryName turns it into the test-name suffix "InMemory".
INSTANTIATE_TEST_SUITE_P(InMemory, MailProviderContract,
                         testing::Values(MailProviderFactory{"InMemory",
                                                             [] { return std::make_unique<InMemoryHarness>(); }}),
                         factoryName<MailProviderFactory>);

class InMemoryMailProviderTest : public testing::Test {
protected:
    // The id also drives subject and body, so tests can expect "Subject x" and "Body x".
    // receivedAt defaults to 0.
    Message message(const std::string& id, double receivedAt = 0, const std::string& from = "a@shop.example") {
        return Message{MessageID{ProviderKind::imap, id}, provider.account().id, EmailAddress::make(from), {},
                       "Subject " + id, "Body " + id, Date{receivedAt}};
    }
    InMemoryMailProvider provider{makeAccount(ProviderKind::imap)};
};

// Without a cursor the fetch issues c1 and returns nothing, dropping the queued message from the
// queue while it stays in the inbox. A cursor never issued is still accepted, and each fetch
// raises the counter by one.
TEST_F(InMemoryMailProviderTest, CursorsCountFetchesAndTheBaselineDropsTheQueue) {
    provider.deliver({message("dropped")});
    auto first = provider.fetchNewMessages(std::nullopt);
    EXPECT_EQ(first.newCursor, SyncCursor{"c1"});
    EXPECT_TRUE(first.messages.empty());

    provider.deliver({message("1"), message("2")});
    auto second = provider.fetchNewMessages(SyncCursor{"never issued"});
    EXPECT_EQ(second.newCursor, SyncCursor{"c2"});
    ASSERT_EQ(second.messages.size(), 2u);
    EXPECT_EQ(second.messages[0].id.value, "1");
    EXPECT_EQ(second.messages[1].id.value, "2");

    EXPECT_EQ(provider.fetchNewMessages(second.newCursor).newCursor, SyncCursor{"c3"});
    EXPECT_EQ(provider.inboxSnapshot(), (std::vector<std::string>{"1", "2", "dropped"}));
}

// A fetched batch keeps a message that has moved since delivery. Moving it to spam again neither
// throws nor adds a second copy.
TEST_F(InMemoryMailProviderTest, FetchHandsOutMessagesAsDeliveredEvenIfMovedSince) {
    provider.fetchNewMessages(std::nullopt);
    provider.deliver({message("m")});
    provider.moveToSpam({message("m").id});
    const auto batch = provider.fetchNewMessages(SyncCursor{"c1"});
    ASSERT_EQ(batch.messages.size(), 1u);
    EXPECT_NO_THROW(provider.moveToSpam({message("m").id}));
    EXPECT_EQ(provider.spamSnapshot(), std::vector<std::string>{"m"});
}

// The duplicate and the unknown id are skipped. Restoring a message already in the inbox does
// nothing; only an id found nowhere throws messageNotFound.
TEST_F(InMemoryMailProviderTest, SpamMovesSkipUnknownIdsAndRestoreFailsOnlyWhenNowhere) {
    provider.seedInbox({message("1"), message("2")});
    provider.moveToSpam({message("1").id, message("1").id, message("nope").id});
    EXPECT_EQ(provider.inboxSnapshot(), std::vector<std::string>{"2"});
    EXPECT_EQ(provider.spamSnapshot(), std::vector<std::string>{"1"});

    EXPECT_NO_THROW(provider.restoreFromSpam(message("2").id));  // already in the inbox
    provider.restoreFromSpam(message("1").id);
    EXPECT_EQ(provider.inboxSnapshot(), (std::vector<std::string>{"1", "2"}));
    try {
        provider.restoreFromSpam(message("nowhere").id);
        FAIL();
    } catch (const ProviderError& e) {
        EXPECT_EQ(e, ProviderError::messageNotFound());
    }
}

// A move with no ids still creates its target folder. createFolder records every call, but the
// listing names each folder once, case-sensitively, so "Archive" and "archive" both appear.
// seedFolder replaces a folder's contents, as the later empty seed shows.
TEST_F(InMemoryMailProviderTest, FoldersAreCreatedRecordedAndListedInOrder) {
    EXPECT_TRUE(provider.listFolders().empty());
    EXPECT_EQ(provider.listFoldersCalled(), 1);

    provider.moveToFolder({}, "new");
    provider.createFolder("archive");
    provider.createFolder("Archive");
    provider.seedFolder("Archive", {message("9")});
    provider.createFolder("Archive");
    EXPECT_EQ(provider.listFolders(), (std::vector<std::string>{"Archive", "archive", "new"}));
    EXPECT_EQ(provider.createdFolders(), (std::vector<std::string>{"archive", "Archive", "Archive"}));
    EXPECT_EQ(provider.foldersSnapshot().at("Archive"), std::vector<std::string>{"9"});
    EXPECT_EQ(provider.movesToFolder(), (std::vector<InMemoryMailProvider::FolderMove>{{{}, "new"}}));

    provider.seedFolder("Archive", {});
    EXPECT_TRUE(provider.foldersSnapshot().at("Archive").empty());
}

// The unknown id "x" is skipped. Restoring from a missing folder does not throw or create the
// folder, yet both restores are recorded. fetchBody finds bodies in folders and returns empty for
// unknown ids.
TEST_F(InMemoryMailProviderTest, FolderMoveAndRestoreKeepBodiesReachable) {
    provider.seedInbox({message("1")});
    provider.moveToFolder({message("1").id, message("x").id}, "Receipts");
    EXPECT_TRUE(provider.inboxSnapshot().empty());
    EXPECT_EQ(provider.fetchBody(message("1").id), "Body 1");

    provider.restoreFromFolder(message("1").id, "Missing");
    provider.restoreFromFolder(message("1").id, "Receipts");
    EXPECT_EQ(provider.inboxSnapshot(), std::vector<std::string>{"1"});
    EXPECT_EQ(provider.fetchBody(message("1").id), "Body 1");
    EXPECT_EQ(provider.fetchBody(message("nowhere").id), "");
    EXPECT_EQ(provider.restoresFromFolder().size(), 2u);
    EXPECT_EQ(provider.foldersSnapshot().count("Missing"), 0u);
    EXPECT_EQ(provider.foldersSnapshot().count("Receipts"), 1u);
}

// Ordered by receivedAt, newest first. A rule for another account finds nothing, even with a
// matching domain.
TEST_F(InMemoryMailProviderTest, InboxIsNewestFirstAndSearchUsesTheRuleEngine) {
    provider.seedInbox({message("9am", 9), message("11am", 11), message("10am", 10, "x@other.example")});
    std::vector<std::string> order;
    for (const auto& m : provider.listInbox()) order.push_back(m.id.value);
    EXPECT_EQ(order, (std::vector<std::string>{"11am", "10am", "9am"}));

    auto rule = makeRule(provider.account().id, Date{0});
    rule.clauses = {RuleClause::from(AddressMatch::makeDomain("other.example"))};
    const auto found = provider.searchInbox(rule);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id.value, "10am");

    rule.accountID = UUID::random();
    EXPECT_TRUE(provider.searchInbox(rule).empty());
}

// Compares against listInbox, so ties at 11 ("b", "d") must keep the same order. The newer message
// in Archive never appears.
TEST_F(InMemoryMailProviderTest, NewestInboxIsTheListingCutToTheLimitWithoutBodies) {
    provider.seedInbox({message("a", 9), message("b", 11), message("c", 10), message("d", 11), message("e", 8)});
    provider.seedFolder("Archive", {message("old", 99)});
    std::vector<std::string> listed;
    for (const auto& m : provider.listInbox()) listed.push_back(m.id.value);
    for (size_t limit : {0u, 1u, 2u, 4u, 5u, 50u}) {
        std::vector<std::string> newest;
        for (const auto& m : provider.listNewestInbox(limit)) {
            newest.push_back(m.id.value);
            EXPECT_EQ(m.subject, "Subject " + m.id.value);
            EXPECT_TRUE(m.bodyText.empty()) << m.id.value;
            EXPECT_EQ(provider.fetchBody(m.id), "Body " + m.id.value);
        }
        // min keeps limit 50 within the five listed messages.
        const std::vector<std::string> cut(listed.begin(), listed.begin() + std::min(limit, listed.size()));
        EXPECT_EQ(newest, cut) << "limit " << limit;
    }
}

}  // namespace
}  // namespace qh::test
