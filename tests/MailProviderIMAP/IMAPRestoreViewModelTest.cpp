// The auto-moved page's restore over a real IMAP provider (on the fake client): an entry is marked
// restored only when its message came back or was looked for and is gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeIMAPClient.h"
#include "Features/State/AutoMovedViewModel.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "StateTestSupport.h"

namespace qh::test {
namespace {

MessageSummary listed(UID uid, std::optional<std::string> messageID) {
    MessageSummary s;
    s.uid = uid;
    s.sequenceNumber = uid;
    s.subject = "Deal";
    s.sender = "Shop <news@deals.example>";
    s.messageID = std::move(messageID);
    return s;
}

TEST(IMAPRestoreViewModelTest, AnEntryIsMarkedRestoredOnlyWhenTheMessageWasLookedFor) {
    struct Case {
        std::string label;
        std::function<void(FakeIMAPClient&, IMAPMailProvider&)> arrange;
        bool marked;
        std::string failure;  // empty: the restore succeeds
        bool movedBack;
    };
    const MessageID id{ProviderKind::imap, "12"};
    const std::vector<Case> cases = {
        // A log imported from another mode, or a lost journal: nothing says where UID 12 went.
        {"empty journal", [](FakeIMAPClient&, IMAPMailProvider&) {}, false,
         "unexpectedResponse(\"Cannot look for message 12 in Junk: no record of its move\")", false},
        {"moved, then deleted from Junk by hand",
         [&](FakeIMAPClient& client, IMAPMailProvider& provider) {
             provider.moveToSpam({id});
             client.summaries = {};
         },
         true, "", false},
        {"moved, still in Junk",
         [&](FakeIMAPClient& client, IMAPMailProvider& provider) {
             provider.moveToSpam({id});
             client.summaries = {listed(100, "<deal@x>")};
         },
         true, "", true},
        {"moved, Junk recreated since",
         [&](FakeIMAPClient& client, IMAPMailProvider& provider) {
             provider.moveToSpam({id});
             client.status["Junk"].uidValidity = 99;
             client.searchHits = {3};
         },
         true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Account account;
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        auto client = std::make_shared<FakeIMAPClient>();
        client->status["INBOX"].messageCount = 12;
        client->summaries = {listed(12, "<deal@x>")};
        auto provider = std::make_shared<IMAPMailProvider>(account, IMAPCredentials{"h", 993, "alice", "pw"}, client,
                                                           50, std::make_shared<InMemoryMoveJournal>());
        provider->listInbox();
        c.arrange(*client, *provider);
        client->moved.clear();

        auto storage = std::make_shared<InMemoryStorageClient>();
        AutoMoveLogEntry entry;
        entry.id = UUID::random();
        entry.accountID = account.id;
        entry.messageID = id;
        entry.movedAt = Date{100};
        entry.destination = RuleDestination::spam();
        storage->insertLogEntry(entry);
        AutoMovedViewModel viewModel({account.id}, {{account.id, provider}}, storage);
        awaitSuccess(viewModel.load(1000));

        EXPECT_EQ(failureOf(viewModel.restore(entry, false)), c.failure.empty() ? "(no failure)" : c.failure);
        const auto stored = storage->listLogEntries(account.id, 1000);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].restored, c.marked);
        EXPECT_EQ(!client->moved.empty(), c.movedBack);
    }
}

}  // namespace
}  // namespace qh::test
