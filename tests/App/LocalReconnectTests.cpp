/*
 * Checks local mode's recovery from refused Gmail tokens against the fake server. SetUp seeds the
 * server, the config file, the settings, the store and the keychain before any environment exists;
 * startLocalMode then builds the environment, which loads the stored account and polls with the
 * stale tokens. The first test reconnects through the settings page and checks that the new tokens
 * are stored and used; the second removes the account while its sign-in is open and checks that
 * nothing is kept. TearDown waits for the environment's shutdown before clearing the slots, the
 * browser threads and the server.
 */
#include <gtest/gtest.h>

#include <QPushButton>

#include <algorithm>
#include <thread>
#include <vector>

#include "App/Shell/CompositionRoot.h"
#include "AppTestSupport.h"
#include "CompositionFixture.h"
#include "Features/State/Async.h"
#include "GmailFlowSupport.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using SyncStatus = AppEnvironment::AccountSyncState::SyncStatus;

// Local mode over the fake Gmail server, with one stored Gmail account whose tokens the server
// no longer takes.
class LocalReconnectTest : public test::CompositionFixture {
protected:
    void SetUp() override {
        test::application();
        server.start();
        server.setOAuthClient("id-from-file", "secret-from-file");
        // The stored stale token is not this one, so the first poll made with it is refused.
        server.acceptAccessToken("ya29.someone-elses");  // from now on only issued tokens pass
        server.deliver({"a@example.com", "person@example.com", "hello", "body", {}, 1'700'000'000'000});
        writeConfig();
        // A one-hour interval means no timed poll is due within the test's 15-second waits, so the
        // sync seen after reconnecting comes from the reconnect.
        settings.pollInterval = 3600;
        settings.gmail = GmailConnection{OAuthEndpoints{server.authorizationURL(), server.tokenURL()},
                                         server.apiBase(), test::agreeingBrowser(server, browsers)};

        account = Account{UUID::random(), ProviderKind::gmail, "person@example.com", "Person", AccountStatus::active,
                          180, std::nullopt};
        SwiftDataStorageClient(StorageContainer::make(settings.resolvedDataFolder() / storeFileName))
            .insertAccount(account);
        // The expiry is an hour ahead, so the saved set is not out of date by its own clock; the
        // server refuses it all the same.
        tokens->save(TokenSet{"ya29.stale", "1//stale", Date::now() + 3600}, account.id);
    }
    void TearDown() override {
        if (env) {
            // The shutdown has to finish first, because the slots and the server are torn down
            // next and its work may still use them.
            EXPECT_TRUE(test::waitUntil([f = env->shutdown()] { return f.isFinished(); }));
            env.reset();
        }
        test::resetCompositionSlots();
        browsers.clear();
        server.stop();
    }

    void startLocalMode() {
        auto made = makeAppEnvironment(settings);
        ASSERT_TRUE(test::waitUntil([&] { return made.isFinished(); }, 15000));
        env = made.result();
    }
    // Null until the environment holds a state for the account, which is why every wait tests it
    // before reading its status.
    const AppEnvironment::AccountSyncState* syncState() const {
        auto found = env->syncStates().find(account.id);
        return found == env->syncStates().end() ? nullptr : &found->second;
    }

    test::FakeGmailServer server{"person@example.com"};
    std::vector<std::jthread> browsers;
    std::shared_ptr<SystemKeychainTokenStore> tokens =
        std::make_shared<SystemKeychainTokenStore>(applicationIdentifier, secrets);
    Account account;
    std::shared_ptr<AppEnvironment> env;
};

TEST_F(LocalReconnectTest, ReconnectStoresTheNewTokensAndTheAccountSyncsAgain) {
    startLocalMode();
    ASSERT_TRUE(test::waitUntil([&] {
        return syncState() && syncState()->status == SyncStatus::needsReauth() && !env->accounts().empty() &&
               env->accounts().front().status == AccountStatus::needsReauth;
    }, 15000)) << "the refused tokens end the polling";

    SettingsView page(env.get(), settingsContextFromSlots());
    page.show();
    ASSERT_EQ(page.rows().size(), 1u);
    QPushButton* reconnect = page.rows().front()->reconnectButton();
    // Shown while the account needs reauth; it hides once the account is active again.
    ASSERT_TRUE(reconnect->isVisible());
    reconnect->click();

    ASSERT_TRUE(test::waitUntil([&] {
        return env->accounts().front().status == AccountStatus::active && syncState()->status == SyncStatus::idle() &&
               syncState()->lastSyncedAt;
    }, 15000)) << "the account is polled again, with the new tokens";
    EXPECT_FALSE(reconnect->isVisible());

    const std::optional<TokenSet> stored = tokens->load(account.id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->accessToken, "ya29.stale");
    EXPECT_TRUE(server.validRefreshTokens().contains(stored->refreshToken));
    const auto requests = server.requests();
    // Searching from the end finds the latest API request, which has to carry the new access
    // token.
    const auto lastRead = std::find_if(requests.rbegin(), requests.rend(), [](const test::RecordedRequest& request) {
        return request.path.starts_with(test::FakeGmailServer::apiPath);
    });
    ASSERT_NE(lastRead, requests.rend());
    EXPECT_EQ(lastRead->header("Authorization"), "Bearer " + stored->accessToken);
}

TEST_F(LocalReconnectTest, AnAccountRemovedWhileItsSignInIsOpenKeepsNoTokens) {
    // Removes the account just before the agreeing browser goes on, so the sign-in completes for
    // an account that no longer exists.
    settings.gmail.openURL = [this, agree = settings.gmail.openURL](const std::string& url) {
        sharedLocalBackend->removeAccount(account.id);  // as the page's Remove would, meanwhile
        agree(url);
    };
    startLocalMode();
    GmailReconnectFlow reconnect = settingsContextFromSlots().gmailReconnectFlow();
    ASSERT_TRUE(reconnect);
    QFuture<void> reconnected = reconnect(account);
    ASSERT_TRUE(test::waitUntil([&] { return reconnected.isFinished(); }, 15000));
    EXPECT_TRUE(outcomeOf(reconnected).failed());
    EXPECT_FALSE(server.validRefreshTokens().empty()) << "the sign-in itself went through";
    EXPECT_FALSE(tokens->load(account.id));
    // No keychain item remains at all, not even the stale set saved in SetUp.
    EXPECT_EQ(secrets->itemCount(), 0u);
}

}  // namespace
}  // namespace qh
