#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "CloudTestSupport.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/Local/LocalBackend.h"

namespace qh {
namespace {

const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");

// A long-used account keeps every log entry it ever made: its snapshot of a hundred thousand
// entries with 64-byte subjects, some 37 MiB of JSON, goes to the cloud whole and comes back whole.
constexpr int longLog = 100'000;
const std::string subject(64, 's');

class LongLogMigrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.start();
        local =
            std::make_shared<LocalBackend>(localStorage, LocalBackend::ProviderMap{}, tokens, imap, 120.0);
        // The fake server reads or writes tens of megabytes of JSON before it sends a byte of its
        // answer: on a loaded machine that outlasts the product's stall limit.
        coordinator = std::make_unique<MigrationCoordinator>(
            local, rig.makeBackend(nullptr, {}, test::scaledSeconds(10),
                                   test::scaledPace({120, snapshotPace.minimumBytesPerSecond})));
        rig.signIn();
        for (int i = 0; i < longLog; ++i)
            entries.push_back(AutoMoveLogEntry{
                UUID::random(), accountA, MessageID{ProviderKind::imap, "m" + std::to_string(i)},
                MessageSnapshot{EmailAddress::make("a@x.com"), subject, Date{60}}, std::nullopt,
                Date{1000.0 + i}, false, RuleDestination::spam()});
    }

    test::FakeCloudServer server;
    test::CloudRig rig{server};
    std::shared_ptr<InMemoryStorageClient> localStorage = std::make_shared<InMemoryStorageClient>();
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<InMemoryIMAPCredentialStore> imap = std::make_shared<InMemoryIMAPCredentialStore>();
    std::shared_ptr<LocalBackend> local;
    std::unique_ptr<MigrationCoordinator> coordinator;
    std::vector<AutoMoveLogEntry> entries;  // oldest first
};

TEST_F(LongLogMigrationTest, TheWholeLogGoesToTheCloud) {
    localStorage->insertAccount(Account{accountA, ProviderKind::imap, "a@example.com", "A",
                                        AccountStatus::active, 300, std::nullopt});
    for (const auto& entry : entries) localStorage->insertLogEntry(entry);

    EXPECT_EQ(coordinator->migrateToCloud().logEntriesImported, longLog);

    const auto uploads = server.requests("POST", "/v1/migrate/upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_GT(uploads[0].body.size(), 36u * 1024 * 1024);
    // The local log lists the newest first, and goes so.
    std::reverse(entries.begin(), entries.end());
    EXPECT_TRUE(server.logEntries(accountA) == entries);
}

TEST_F(LongLogMigrationTest, TheWholeLogComesBackFromTheCloud) {
    server.putAccount(
        test::ServerAccount{accountA, "imap", "a@example.com", "A", "active", 300, Date{0}, Date{0}});
    for (const auto& entry : entries) server.putLogEntry(entry);

    const auto result = coordinator->pullToLocal();

    EXPECT_EQ(result.accountsCreated, 1);
    EXPECT_EQ(result.logEntriesImported, longLog);
    auto pulled = localStorage->listLogEntries(accountA, longLog + 1);
    std::reverse(pulled.begin(), pulled.end());
    EXPECT_TRUE(pulled == entries);
}

}  // namespace
}  // namespace qh
