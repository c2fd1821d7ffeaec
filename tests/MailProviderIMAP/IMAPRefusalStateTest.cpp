// A server that refuses to FETCH, through the provider, the local backend and the state: the poll
// is that account's sync error with the server's text, opening the message fails with it, the rest
// of the account and the other account work, and the next poll after the server answers again
// fetches the new mail.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/TempDir.h"
#include "Core/StorageClient.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "ScriptedIMAPServer.h"
#include "StateTestSupport.h"

namespace qh {
namespace {

using test::ScriptedIMAPServer;
using Kind = AppEnvironment::AccountSyncState::SyncStatus::Kind;

TEST(IMAPRefusalStateTest, ARefusedFetchIsThatAccountsErrorAndTheNextPollFetchesAgain) {
    test::TempDir folder("qh-imap-refusal-state");
    ScriptedIMAPServer server(folder.path().string());
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    account.emailAddress = "alice@example.com";
    account.displayName = "Alice";
    Account other = account;
    other.id = UUID::random();
    other.emailAddress = "bob@example.com";
    auto storage = std::make_shared<InMemoryStorageClient>();
    storage->insertAccount(account);
    storage->insertAccount(other);
    auto client = std::make_shared<PostlynIMAPClient>(
        "127.0.0.1", server.port(), IMAPConnectionOptions{IMAPSecurity::tls, server.certificate(), 10});
    auto provider = std::make_shared<IMAPMailProvider>(
        account, IMAPCredentials{"127.0.0.1", server.port(), "alice", "s3cret"}, client, 50);
    auto backend = std::make_shared<LocalBackend>(
        storage,
        LocalBackend::ProviderMap{{account.id, provider}, {other.id, std::make_shared<InMemoryMailProvider>(other)}},
        nullptr, nullptr, 3600);
    AppEnvironment env(backend);
    test::awaitSuccess(env.reload());
    const auto state = [&] { return env.syncStates().at(account.id); };
    const auto body = [&] { return env.inboxSource()->fetchBody(account.id, MessageID{ProviderKind::imap, "5"}); };

    test::awaitSuccess(env.refreshNow(account.id));  // the starting point
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return env.syncStates().contains(account.id) && env.syncStates().at(account.id).lastSyncedAt; }));
    ASSERT_EQ(state().status.kind(), Kind::idle) << state().status.message();

    server.deliver({6, "Fresh", "Fresh news\r\n"});
    const std::string refusal = "Some messages could not be FETCHed (Failure)";
    server.refuse("^UID FETCH", ScriptedIMAPServer::Answer::no, refusal);
    test::awaitSuccess(env.refreshNow());
    ASSERT_TRUE(test::processEventsUntil([&] {
        return state().status.kind() == Kind::error && env.syncStates().contains(other.id) &&
               env.syncStates().at(other.id).lastSyncedAt;
    }));
    EXPECT_NE(state().status.message().find(refusal), std::string::npos) << state().status.message();
    EXPECT_EQ(env.syncStates().at(other.id).status.kind(), Kind::idle);
    try {
        body();
        ADD_FAILURE() << "the body came";
    } catch (const std::exception& e) {
        EXPECT_NE(describe(e).find(refusal), std::string::npos) << describe(e);
    }
    // What the server still answers goes on.
    EXPECT_EQ(env.folderManager()->listFolders(account.id), std::vector<std::string>{"Receipts"});

    server.answerEverything();
    test::awaitSuccess(env.refreshNow(account.id));
    ASSERT_TRUE(test::processEventsUntil([&] { return state().status.kind() == Kind::idle; }))
        << state().status.message();
    EXPECT_EQ(state().lastFetched, 1);
    EXPECT_EQ(body(), "Hello world\r\n");
    test::awaitSuccess(env.shutdown());
}

}  // namespace
}  // namespace qh
