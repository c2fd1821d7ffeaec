/*
 * Tests how the session manager keeps the cloud session token in a keychain token store under one
 * fixed account ID. Tokens are wrapped in a TokenSet on store and only the access token is read
 * back on load. A wrapper store whose operations all throw on demand shows that keychain failures
 * are logged without the token and swallowed, while the in-memory token still follows stores and
 * deletes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "CloudTestSupport.h"
#include "Features/Cloud/SessionManager.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

// A token store whose every operation can be made to fail.
class FailingTokenStore : public KeychainTokenStore {
  public:
    std::optional<TokenSet> load(const UUID& id) override {
        if (fail) throw std::runtime_error("keychain down");
        return inner.load(id);
    }
    void save(const TokenSet& tokens, const UUID& id) override {
        if (fail) throw std::runtime_error("keychain down");
        inner.save(tokens, id);
    }
    void remove(const UUID& id) override {
        if (fail) throw std::runtime_error("keychain down");
        inner.remove(id);
    }
    // One switch makes load, save and remove all throw the same error.
    bool fail = false;
    // The real data lives here, so tests can inspect or seed the store without going through the
    // failure switch.
    InMemoryTokenStore inner;
};

class SessionManagerTest : public ::testing::Test {
  protected:
    std::shared_ptr<FailingTokenStore> store = std::make_shared<FailingTokenStore>();
    SessionManager session{store};
};

TEST_F(SessionManagerTest, AFreshKeychainLeavesItSignedOutQuietly) {
    session.loadToken();
    EXPECT_FALSE(session.hasToken());
    // A missing item is an ordinary signed-out state, not a failure, so nothing is logged.
    EXPECT_TRUE(test::logMessages("keychain").empty());
}

TEST_F(SessionManagerTest, StoreKeepsTheTokenAsATokenSetUnderTheFixedID) {
    session.storeToken("tok");
    EXPECT_EQ(session.token(), "tok");
    EXPECT_EQ(SessionManager::accountID().uuidString(), "00000000-0000-0000-0000-000000000001");
    const auto stored = store->inner.load(SessionManager::accountID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->accessToken, "tok");
    EXPECT_EQ(stored->refreshToken, "");
    // The stored set has an empty refresh token and a far-future expiry.
    EXPECT_EQ(*stored->expiresAt.iso8601(), "4001-01-01T00:00:00Z");
}

TEST_F(SessionManagerTest, LoadTakesOnlyTheAccessToken) {
    // The refresh token and expiry in the item are ignored on load.
    store->inner.save(TokenSet{"abc", "ignored", Date{5}}, SessionManager::accountID());
    session.loadToken();
    EXPECT_EQ(session.cachedToken(), "abc");
}

// Presence is tracked apart from content, so an empty string still counts as a token.
TEST_F(SessionManagerTest, AnEmptyTokenCountsAsPresent) {
    session.storeToken("");
    EXPECT_TRUE(session.hasToken());
}

TEST_F(SessionManagerTest, KeychainFailuresAreLoggedAndSwallowed) {
    session.storeToken("before");
    store->fail = true;
    session.loadToken();
    // A failed load leaves the token already held in memory.
    EXPECT_EQ(session.token(), "before");
    session.storeToken("after");
    EXPECT_EQ(session.token(), "after");
    session.deleteToken();
    // Deleting clears the in-memory token even when the keychain removal throws.
    EXPECT_FALSE(session.hasToken());
    EXPECT_EQ(test::logMessages("keychain"),
              (std::vector<std::string>{"session token load failed: keychain down",
                                        "session token store failed: keychain down",
                                        "session token delete failed: keychain down"}));
    // The token itself never reaches a log, only the store's error text.
    EXPECT_FALSE(test::anyLogContains("after"));
}

TEST_F(SessionManagerTest, AnUnreadableKeychainItemIsALoadFailure) {
    auto secrets = std::make_shared<InMemorySecretBackend>();
    // Keychain items are keyed by service name and the account ID string; the value here is not
    // JSON.
    secrets->putItem({"svc.cloud", SessionManager::accountID().uuidString()}, "not json");
    SessionManager overKeychain(std::make_shared<SystemKeychainTokenStore>("svc.cloud", secrets));
    overKeychain.loadToken();
    EXPECT_FALSE(overKeychain.hasToken());
    ASSERT_EQ(test::logMessages("keychain").size(), 1u);
    // rfind with position 0 only matches at the start, so this checks the prefix while leaving the
    // decoder's message free.
    EXPECT_EQ(test::logMessages("keychain")[0].rfind("session token load failed: ", 0), 0u);
}

TEST_F(SessionManagerTest, DeleteRemovesTheItem) {
    session.storeToken("tok");
    session.deleteToken();
    EXPECT_FALSE(store->inner.load(SessionManager::accountID()));
    EXPECT_FALSE(session.hasToken());
}

}  // namespace
}  // namespace qh
