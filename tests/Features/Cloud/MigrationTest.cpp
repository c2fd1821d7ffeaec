/*
 * Drives the migration coordinator between a local backend over in-memory stores and a cloud
 * backend talking to a fake server, in both directions. Each test seeds one side, signs in or
 * deliberately does not, then checks the counts returned, what reached the other side and the
 * exact "migration" log lines. The failure tests check that nothing is written locally and that
 * secrets seeded into the stores never appear in any log.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CloudFake/FakeCloudServer.h"
#include "CloudTestSupport.h"
#include "Features/Cloud/MigrationCoordinator.h"
#include "Features/Local/LocalBackend.h"

namespace qh {
namespace {

using test::FakeCloudServer;
using test::ServerAccount;

// One fixed account ID, so rows seeded on either side and the later queries by account refer to
// the same account.
const UUID accountA = *UUID::fromString("0A0B0C0D-1111-2222-3333-444455556666");

class MigrationTest : public ::testing::Test {
  protected:
    // The coordinator holds both backends, so it can only be built after both exist.
    void SetUp() override {
        server.start();
        local =
            std::make_shared<LocalBackend>(localStorage, LocalBackend::ProviderMap{}, tokens, imap, 120.0);
        cloud = rig.makeBackend();
        coordinator = std::make_unique<MigrationCoordinator>(local, cloud);
    }

    // One of each kind (account, rule, log entry), which is why the expected counts and log lines
    // read 1; the IMAP password goes into the credential store, not the account row.
    void seedLocal() {
        localStorage->insertAccount(Account{accountA, ProviderKind::imap, "a@example.com", "A",
                                            AccountStatus::active, 300, std::nullopt});
        imap->save(IMAPCredentialBundle{"imap.example.com", 993, "a@example.com", "app-password"}, accountA);
        localStorage->insertRule(Rule{UUID::random(),
                                      accountA,
                                      Combinator::any,
                                      {RuleClause::subjectContains("x")},
                                      Date{100},
                                      std::nullopt,
                                      RuleDestination::hide(),
                                      0});
        localStorage->insertLogEntry(
            AutoMoveLogEntry{UUID::random(), accountA, MessageID{ProviderKind::imap, "9"},
                             MessageSnapshot{EmailAddress::make("s@x.com"), "s", Date{50}}, std::nullopt,
                             Date{200}, false, RuleDestination::spam()});
    }

    // The server side carries its credentials as JSON inside the account, and its rule files into
    // "News" rather than hiding, so a pulled rule can be told apart from a local one.
    void seedServer() {
        server.putAccount(ServerAccount{accountA, "imap", "a@example.com", "A", "active", 300, Date{0},
                                        Date{0},
                                        Json::parse(R"({"type":"imap","host":"imap.example.com","port":993,
                                            "username":"a@example.com","password":"app-password"})")});
        server.putRule(Rule{UUID::random(),
                            accountA,
                            Combinator::all,
                            {RuleClause::bodyContains("unsubscribe")},
                            Date{100},
                            std::nullopt,
                            RuleDestination::folder("News"),
                            0});
        server.putLogEntry(AutoMoveLogEntry{UUID::random(), accountA, MessageID{ProviderKind::imap, "9"},
                                            MessageSnapshot{EmailAddress::make("s@x.com"), "s", Date{50}},
                                            std::nullopt, Date{200}, false, RuleDestination::spam()});
    }

    FakeCloudServer server;
    test::CloudRig rig{server};
    std::shared_ptr<InMemoryStorageClient> localStorage = std::make_shared<InMemoryStorageClient>();
    std::shared_ptr<InMemoryTokenStore> tokens = std::make_shared<InMemoryTokenStore>();
    std::shared_ptr<InMemoryIMAPCredentialStore> imap = std::make_shared<InMemoryIMAPCredentialStore>();
    std::shared_ptr<LocalBackend> local;
    std::shared_ptr<CloudBackend> cloud;
    std::unique_ptr<MigrationCoordinator> coordinator;
};

TEST_F(MigrationTest, MigratingToTheCloudUploadsTheLocalSnapshotWhole) {
    seedLocal();
    rig.signIn();
    const auto result = coordinator->migrateToCloud();
    // The four fields follow the log line below: created 1, updated 0, rules 1, log 1.
    EXPECT_EQ(result, (MigrationResult{1, 0, 1, 1}));
    const auto upload = server.lastUpload();
    ASSERT_TRUE(upload);
    // The upload decoded in the server's JSON style holds the IMAP credentials taken from the
    // credential store, so the password does travel in the snapshot even though no log line may
    // contain it.
    EXPECT_EQ(fromJson<MigrationSnapshot>(*upload, JsonStyle::server).accounts.at(0).credentials,
              StoredCredentialsPayload::imap("imap.example.com", 993, "a@example.com", "app-password"));
    EXPECT_EQ(server.accounts().size(), 1u);
    EXPECT_EQ(test::logMessages("migration"),
              (std::vector<std::string>{"uploading snapshot accounts=1 rules=1 log=1",
                                        "upload OK created=1 updated=0 rules=1 log=1"}));
    EXPECT_FALSE(test::anyLogContains("app-password"));
    // The cached account list waits for the next load.
    EXPECT_TRUE(cloud->storage()->listAccounts().empty());
}

TEST_F(MigrationTest, PullingToLocalImportsTheServersSnapshot) {
    seedServer();
    rig.signIn();
    // Pulling needs no local seeding; the local stores start empty, so the account counts as
    // created.
    const auto result = coordinator->pullToLocal();
    EXPECT_EQ(result.accountsCreated, 1);
    EXPECT_EQ(result.rulesImported, 1);
    EXPECT_EQ(result.logEntriesImported, 1);
    const auto accounts = localStorage->listAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].emailAddress, "a@example.com");
    EXPECT_EQ(localStorage->listRules(accountA).at(0).destination, RuleDestination::folder("News"));
    // The password from the server's credential JSON ends up in the local IMAP credential store,
    // not in the account row.
    EXPECT_EQ(imap->load(accountA)->password, "app-password");
    EXPECT_EQ(test::logMessages("migration"),
              (std::vector<std::string>{"requesting snapshot from server",
                                        "snapshot received accounts=1 rules=1 log=1"}));
}

TEST_F(MigrationTest, ASnapshotOfAnotherVersionIsRejectedWithNothingWritten) {
    seedServer();
    rig.signIn();
    // The server's own data, under a version this build does not know.
    Json json = toJson(rig.apiClient->downloadSnapshot(), JsonStyle::server);
    json["schemaVersion"] = 2;
    server.setSnapshotOverride(json);
    try {
        coordinator->pullToLocal();
        FAIL();
    } catch (const MigrationError& error) {
        // The error carries the unknown version number.
        EXPECT_EQ(error, MigrationError::unsupportedSchemaVersion(2));
    }
    // Accounts, rules and credentials all stay empty: the check on the version runs before
    // anything is written.
    EXPECT_TRUE(localStorage->listAccounts().empty());
    EXPECT_TRUE(localStorage->listRules(accountA).empty());
    EXPECT_FALSE(imap->load(accountA));
    // The "received" line is still logged, so the snapshot was downloaded and decoded before the
    // version was refused.
    EXPECT_EQ(test::logMessages("migration").back(), "snapshot received accounts=1 rules=1 log=1");
}

// Without rig.signIn both directions throw before any HTTP request is made and before any
// migration line is logged.
TEST_F(MigrationTest, SignedOutNothingIsSentEitherWay) {
    seedLocal();
    EXPECT_THROW(coordinator->migrateToCloud(), CloudBackendError);
    EXPECT_THROW(coordinator->pullToLocal(), CloudBackendError);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(test::logMessages("migration").empty());
}

TEST_F(MigrationTest, AFailedUploadThatEchoesTheRequestIsLoggedOnceWithoutItsBody) {
    seedLocal();
    const UUID gmail = UUID::random();
    localStorage->insertAccount(
        Account{gmail, ProviderKind::gmail, "g@example.com", "G", AccountStatus::active, 300, std::nullopt});
    // Gmail tokens give the snapshot a second secret kind, and the account count in the log
    // becomes 2.
    tokens->save(TokenSet{"gmail-access-token", "gmail-refresh-token", Date{1}}, gmail);
    rig.signIn();
    // Only the upload path is overridden; returning nullopt leaves every other request to the fake
    // server's normal handling.
    server.setOverride([](const test::CloudRequest& r) -> std::optional<test::CloudReply> {
        if (r.path != "/v1/migrate/upload") return std::nullopt;
        // A 500 reply that echoes the whole request body, secrets included.
        return test::CloudReply{500, R"({"error":"bad snapshot","request":)" + r.body + "}"};
    });
    try {
        coordinator->migrateToCloud();
        FAIL();
    } catch (const APIClientError& error) {
        // The error's body is empty, so the echoed snapshot is neither kept in the error nor
        // logged through it.
        EXPECT_EQ(error, APIClientError::httpError(500, ""));
    }
    EXPECT_EQ(test::logMessages("migration"),
              (std::vector<std::string>{"uploading snapshot accounts=2 rules=1 log=1",
                                        "upload failed: httpError(statusCode: 500, body: \"\")"}));
    const auto uploads = server.requests("POST", "/v1/migrate/upload");
    ASSERT_EQ(uploads.size(), 1u);
    // The refresh token really was in the uploaded body, so its absence from the logs below is not
    // trivially true.
    EXPECT_NE(uploads[0].body.find("gmail-refresh-token"), std::string::npos);
    for (const char* secret : {"app-password", "gmail-access-token", "gmail-refresh-token"})
        EXPECT_FALSE(test::anyLogContains(secret)) << secret;
}

}  // namespace
}  // namespace qh
