#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Engine/EventRecorder.h"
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

// New mail goes through the whole engine: polled, caught, moved, logged and reported, then the
// state survives an export into a fresh backend.
TEST(EndToEnd, ScannerMovesAndLogsNewMailAndASnapshotCarriesEverythingOver) {
    auto storage = std::make_shared<InMemoryStorageClient>();
    auto tokens = std::make_shared<InMemoryTokenStore>();
    auto imapStore = std::make_shared<InMemoryIMAPCredentialStore>();
    auto clock = std::make_shared<test::ManualClock>();

    const auto work = makeAccount("me@work.example", ProviderKind::imap);
    const auto home = makeAccount("me@gmail.example", ProviderKind::gmail);
    storage->insertAccount(work);
    storage->insertAccount(home);
    imapStore->save(IMAPCredentialBundle{"imap.work.example", 993, "me", "pw"}, work.id);
    tokens->save(TokenSet{"access", "refresh", Date{1e9}}, home.id);
    storage->insertRule(
        makeRule(work.id, RuleClause::from(AddressMatch::makeDomain("spam.example")), RuleDestination::spam(), 1));
    storage->insertRule(makeRule(home.id, RuleClause::from(AddressMatch::makeDomain("shop.example")),
                                 RuleDestination::folder("Shopping"), 2));
    storage->insertRule(makeRule(home.id, RuleClause::subjectContains("digest"), RuleDestination::hide(), 3));

    auto workMail = std::make_shared<InMemoryMailProvider>(work);
    auto homeMail = std::make_shared<InMemoryMailProvider>(home);
    test::EventRecorder events;
    {
        LocalBackend backend(storage, {{work.id, workMail}, {home.id, homeMail}}, tokens, imapStore, 120, clock);
        test::StreamPump pump(backend.events(), events);
        backend.start();
        // The first poll of each account only takes the starting cursor.
        ASSERT_TRUE(events.waitForCount(4));
        ASSERT_TRUE(clock->waitForSleeps(2));

        workMail->deliver({makeMessage(work.id, "w1", "deal@spam.example"), makeMessage(work.id, "w2", "boss@work.example")});
        homeMail->deliver({makeMessage(home.id, "h1", "orders@shop.example"),
                           makeMessage(home.id, "h2", "news@site.example", "Weekly digest"),
                           makeMessage(home.id, "h3", "friend@site.example")});
        clock->advance(120);
        ASSERT_TRUE(events.waitForCount(8));
        backend.stop();

        std::map<UUID, std::pair<int64_t, int64_t>> completed;
        for (const auto& event : events.events()) {
            EXPECT_NE(event.kind, ScannerEvent::Kind::syncFailed) << event.message;
            if (event.kind == ScannerEvent::Kind::syncCompleted)
                completed[event.accountID] = {event.fetched, event.autoMoved};
        }
        EXPECT_EQ(completed[work.id], std::make_pair(int64_t{2}, int64_t{1}));
        EXPECT_EQ(completed[home.id], std::make_pair(int64_t{3}, int64_t{2}));

        EXPECT_EQ(workMail->spamSnapshot(), Lines{"w1"});
        EXPECT_EQ(workMail->inboxSnapshot(), Lines{"w2"});
        EXPECT_EQ(homeMail->foldersSnapshot().at("Shopping"), Lines{"h1"});
        EXPECT_EQ(homeMail->inboxSnapshot(), (Lines{"h2", "h3"}));  // hide leaves the server alone
        EXPECT_EQ(storage->listLogEntries(work.id, 100).size(), 1u);
        EXPECT_EQ(storage->listLogEntries(home.id, 100).size(), 2u);

        const auto snapshot = backend.exportSnapshot();
        auto freshStorage = std::make_shared<InMemoryStorageClient>();
        auto freshTokens = std::make_shared<InMemoryTokenStore>();
        auto freshImap = std::make_shared<InMemoryIMAPCredentialStore>();
        LocalBackend fresh(freshStorage, {}, freshTokens, freshImap, 120, clock);

        EXPECT_EQ(fresh.importSnapshot(snapshot), (MigrationResult{2, 0, 3, 3}));

        EXPECT_EQ(freshStorage->listAccounts(), storage->listAccounts());
        // Entries of one poll may share a time, so they are compared in id order.
        auto logOf = [](StorageClient& store, const UUID& id) {
            auto entries = store.listLogEntries(id, 100);
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
            return entries;
        };
        for (const auto& id : {work.id, home.id}) {
            EXPECT_EQ(freshStorage->listRules(id), storage->listRules(id));
            EXPECT_EQ(logOf(*freshStorage, id), logOf(*storage, id));
        }
        EXPECT_EQ(freshTokens->load(home.id), tokens->load(home.id));
        EXPECT_EQ(freshImap->load(work.id), imapStore->load(work.id));
    }
}

}  // namespace
}  // namespace qh
