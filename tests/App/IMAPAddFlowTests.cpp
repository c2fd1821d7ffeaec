/*
 * Tests the IMAP account-add flow against the shared Dovecot test server over TLS, with
 * credentials kept in a keychain store backed by in-memory secrets. Each test creates its own
 * server user, calls localIMAPAddAccount with a credential bundle, and checks the returned account
 * and provider and what the credential store holds. Each connection() call builds a fresh
 * connection whose move journal lives in the test's temporary directory.
 */
#include <gtest/gtest.h>

#include "App/Shell/AccountAddFlows.h"
#include "Common/TempDir.h"
#include "Dovecot/DovecotServer.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using testing::DovecotServer;

class IMAPAddFlowTest : public ::testing::Test {
protected:
    DovecotServer& server() { return DovecotServer::shared(); }
    IMAPConnection connection() {
        return IMAPConnection{IMAPConnectionOptions{IMAPSecurity::tls, server().caFile(), 10},
                              std::make_shared<FileMoveJournal>((dir.path() / "imap-moves.jsonl").string())};
    }

    test::TempDir dir;
    std::shared_ptr<InMemorySecretBackend> secrets = std::make_shared<InMemorySecretBackend>();
    std::shared_ptr<SystemKeychainIMAPCredentialStore> credentials =
        std::make_shared<SystemKeychainIMAPCredentialStore>("org.quillharbor.Quillharbor", secrets);
};

TEST_F(IMAPAddFlowTest, ChecksTheCredentialsThenSavesThemUnderTheNewAccount) {
    auto user = server().createUser("addflow");
    server().save(user.name, "From: a@example.com\r\nTo: " + user.name + "\r\nSubject: hello\r\n\r\nbody\r\n");
    const IMAPCredentialBundle bundle{"127.0.0.1", server().port(), user.name, user.password};

    // An empty display name is passed on purpose, to show it is kept as given.
    auto [account, provider] = localIMAPAddAccount(bundle, "", credentials, connection());
    EXPECT_EQ(account.provider, ProviderKind::imap);
    EXPECT_EQ(account.emailAddress, user.name) << "the user name, even when it is no address";
    EXPECT_EQ(account.displayName, "") << "the display name as given, also empty";
    EXPECT_EQ(account.status, AccountStatus::active);
    EXPECT_EQ(account.pollingInterval, 180.0);
    EXPECT_EQ(account.syncCursorRaw, std::nullopt);
    EXPECT_EQ(credentials->load(account.id), bundle);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->account().id, account.id);
    EXPECT_EQ(provider->listInbox().size(), 1u) << "the provider is connected and usable";

    // The same bundle added again yields a second, distinct account.
    auto second = localIMAPAddAccount(bundle, "Work", credentials, connection());
    EXPECT_NE(second.first.id, account.id) << "no look-up of an existing account";
    EXPECT_EQ(second.first.displayName, "Work");
}

TEST_F(IMAPAddFlowTest, WrongPasswordOrUnreachableServerSavesNothing) {
    auto user = server().createUser("addflow-bad");
    // One bundle has a wrong password on the server's port; the other has the right password but
    // targets port 1.
    const std::vector<IMAPCredentialBundle> bundles = {
        {"127.0.0.1", server().port(), user.name, user.password + "-wrong"},
        {"127.0.0.1", 1, user.name, user.password},
    };
    for (const IMAPCredentialBundle& bundle : bundles) {
        // The port is printed so a failure shows which bundle did not throw.
        EXPECT_ANY_THROW(localIMAPAddAccount(bundle, "x", credentials, connection())) << bundle.port;
    }
    // Neither failed attempt left any item in the secret backend.
    EXPECT_EQ(secrets->itemCount(), 0u);
}

}  // namespace
}  // namespace qh
