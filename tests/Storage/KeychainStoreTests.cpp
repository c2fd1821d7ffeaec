#include <gtest/gtest.h>

#include "Contracts/CredentialStoreContract.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

using Operation = InMemorySecretBackend::Operation;
const std::string service = "io.quillharbor.tests";

class KeychainStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    SystemKeychainTokenStore tokens{service, backend};
    SystemKeychainIMAPCredentialStore credentials{service, backend};
    UUID id = *UUID::fromString("0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
    SecretItemQuery tokenItem{service, "0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B"};
    SecretItemQuery imapItem{service, "0F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B.imap"};
};

TEST_F(KeychainStoreTest, ItemsAreKeyedByUpperCaseAccountTextAndHoldCompactJson) {
    tokens.save(TokenSet{"at", "rt", Date{757382400.25}}, id);
    credentials.save(IMAPCredentialBundle{"imap.example.com", 993, "ana", "pw"}, id);
    EXPECT_EQ(backend->itemCount(), 2u);
    EXPECT_EQ(backend->item(tokenItem), R"({"accessToken":"at","refreshToken":"rt","expiresAt":757382400.25})");
    EXPECT_EQ(backend->item(imapItem), R"({"host":"imap.example.com","port":993,"username":"ana","password":"pw"})");

    tokens.remove(id);
    EXPECT_EQ(tokens.load(id), std::nullopt);
    EXPECT_EQ(credentials.load(id), (IMAPCredentialBundle{"imap.example.com", 993, "ana", "pw"}));

    // An item under the lower-case text is another account's item.
    backend->putItem({service, "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"}, R"({"accessToken":"x","refreshToken":"","expiresAt":0})");
    EXPECT_EQ(tokens.load(id), std::nullopt);
    // Another service is another keychain.
    EXPECT_EQ(SystemKeychainIMAPCredentialStore("other", backend).load(id), std::nullopt);
}

TEST_F(KeychainStoreTest, SavingUpdatesInPlaceAndAddsOnlyWhenNoItemExists) {
    tokens.save(TokenSet{"one", "", Date{1}}, id);
    EXPECT_EQ(backend->calls(Operation::update), 1);
    EXPECT_EQ(backend->calls(Operation::add), 1);
    tokens.save(TokenSet{"two", "", Date{2}}, id);
    EXPECT_EQ(backend->calls(Operation::update), 2);
    EXPECT_EQ(backend->calls(Operation::add), 1);
    EXPECT_EQ(backend->itemCount(), 1u);
    EXPECT_EQ(tokens.load(id), (TokenSet{"two", "", Date{2}}));
}

TEST_F(KeychainStoreTest, RefusedCallsFailWithTheKeychainStatus) {
    struct Case {
        Operation operation;
        int32_t status;
        std::function<void()> call;
    };
    const std::vector<Case> cases{
        {Operation::copyMatching, SecretStatus::interactionNotAllowed, [&] { tokens.load(id); }},
        {Operation::update, SecretStatus::notAvailable, [&] { tokens.save(TokenSet{}, id); }},
        {Operation::add, -25299, [&] { credentials.save(IMAPCredentialBundle{}, id); }},
        {Operation::remove, SecretStatus::internalComponent, [&] { credentials.remove(id); }},
    };
    for (const auto& c : cases) {
        backend->forceStatus(c.operation, c.status);
        try {
            c.call();
            FAIL() << c.status;
        } catch (const KeychainError& error) {
            EXPECT_EQ(error, KeychainError::unexpectedStatus(c.status));
            EXPECT_EQ(error.description(), "unexpectedStatus(" + std::to_string(c.status) + ")");
            EXPECT_NE(error.localizedDescription().find("forced status"), std::string::npos);
        }
        backend->forceStatus(c.operation, std::nullopt);
    }
    // An update that fails for another reason than a missing item tries no add.
    backend->forceStatus(Operation::update, SecretStatus::interactionNotAllowed);
    const int adds = backend->calls(Operation::add);
    EXPECT_THROW(tokens.save(TokenSet{}, id), KeychainError);
    EXPECT_EQ(backend->calls(Operation::add), adds);
    EXPECT_EQ(backend->itemCount(), 0u);
}

TEST_F(KeychainStoreTest, MissingItemsAreNoFailure) {
    EXPECT_EQ(tokens.load(id), std::nullopt);
    EXPECT_NO_THROW(tokens.remove(id));
    EXPECT_NO_THROW(tokens.remove(id));
    // Success without data reads as nothing stored.
    struct EmptyBackend : InMemorySecretBackend {
        SecretResult copyMatching(const SecretItemQuery&, std::optional<std::string>& data) override {
            data.reset();
            return {};
        }
    };
    EXPECT_EQ(SystemKeychainTokenStore(service, std::make_shared<EmptyBackend>()).load(id), std::nullopt);
}

TEST_F(KeychainStoreTest, ItemsThatAreNotTheValueJsonFailToLoadAndStayAsTheyAre) {
    for (const std::string data : {"{}", "not json", R"({"host":"h","port":"993","username":"u","password":"p"})"}) {
        backend->putItem(imapItem, data);
        EXPECT_THROW(credentials.load(id), DecodingError) << data;
        EXPECT_EQ(backend->item(imapItem), data);
    }
    backend->putItem(tokenItem, "{}");
    EXPECT_THROW(tokens.load(id), DecodingError);
}

TEST_F(KeychainStoreTest, AValueThatDoesNotEncodeLeavesTheKeychainAloneAndItsBytesUnnamed) {
    const std::string password = "p\xE9w";  // Latin-1, not UTF-8
    try {
        credentials.save(IMAPCredentialBundle{"h", 993, "u", password}, id);
        FAIL();
    } catch (const EncodingError& error) {
        EXPECT_EQ(std::string(error.what()).find("E9"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("e9"), std::string::npos) << error.what();
    }
    EXPECT_EQ(backend->calls(Operation::update), 0);
    EXPECT_EQ(backend->itemCount(), 0u);
}

TEST_F(KeychainStoreTest, ExpiryKeepsFractionsOfASecond) {
    const TokenSet set{"a", "r", Date::fromUnix(1'700'000'000.123456)};
    tokens.save(set, id);
    EXPECT_EQ(tokens.load(id), set);
}

}  // namespace

namespace test {
INSTANTIATE_TEST_SUITE_P(InMemorySecretBackend, TokenStoreContract,
                         testing::Values(TokenStoreFactory{"InMemorySecretBackend", [] {
                                             return std::make_shared<SystemKeychainTokenStore>(
                                                 "io.quillharbor.tests", std::make_shared<InMemorySecretBackend>());
                                         }}),
                         factoryName<TokenStoreFactory>);
INSTANTIATE_TEST_SUITE_P(InMemorySecretBackend, IMAPCredentialStoreContract,
                         testing::Values(IMAPCredentialStoreFactory{"InMemorySecretBackend", [] {
                                             return std::make_shared<SystemKeychainIMAPCredentialStore>(
                                                 "io.quillharbor.tests", std::make_shared<InMemorySecretBackend>());
                                         }}),
                         factoryName<IMAPCredentialStoreFactory>);
}  // namespace test
}  // namespace qh
