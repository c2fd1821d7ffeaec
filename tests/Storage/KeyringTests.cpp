// Runs against a real gnome-keyring Secret Service in a private session (see tests/support/Keyring).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "Contracts/CredentialStoreContract.h"
#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

std::string uniqueService() { return "io.quillharbor.tests." + UUID::random().uuidString(); }

// Reads an item the way another program would, past our stores.
std::optional<std::string> rawItem(const std::string& service, const std::string& account) {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "io.quillharbor.GenericPassword";
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(&schema, nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
}

void lockDefaultCollection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_EQ(error, nullptr) << error->message;
}

TEST(KeyringTest, ItemsLiveInTheKeyringUnderTheirAccountTexts) {
    const auto service = uniqueService();
    const auto id = UUID::random();
    SystemKeychainTokenStore tokens(service);
    SystemKeychainIMAPCredentialStore credentials(service);
    tokens.save(TokenSet{"at", "rt", Date{757382400.5}}, id);
    credentials.save(IMAPCredentialBundle{"imap.example.com", 993, "ana", "first"}, id);
    credentials.save(IMAPCredentialBundle{"imap.example.com", 993, "ana", "second"}, id);

    EXPECT_EQ(rawItem(service, id.uuidString()), R"({"accessToken":"at","refreshToken":"rt","expiresAt":757382400.5})");
    EXPECT_EQ(rawItem(service, id.uuidString() + ".imap"),
              R"({"host":"imap.example.com","port":993,"username":"ana","password":"second"})");

    // A store made later (as after a restart) reads what an earlier one wrote.
    EXPECT_EQ(SystemKeychainIMAPCredentialStore(service, makeLibsecretBackend()).load(id)->password, "second");
    tokens.remove(id);
    tokens.remove(id);
    EXPECT_EQ(tokens.load(id), std::nullopt);
    EXPECT_TRUE(credentials.load(id).has_value());
}

TEST(KeyringTest, ALockedKeyringFailsClearlyInsteadOfLookingEmpty) {
    const auto service = uniqueService();
    const auto id = UUID::random();
    SystemKeychainTokenStore tokens(service);
    tokens.save(TokenSet{"at", "rt", Date{1}}, id);
    lockDefaultCollection();

    auto expectLocked = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "a locked keyring answered";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), SecretStatus::interactionNotAllowed);
            EXPECT_NE(error.localizedDescription().find("locked"), std::string::npos) << error.localizedDescription();
        }
    };
    expectLocked([&] { tokens.load(id); });
    expectLocked([&] { tokens.save(TokenSet{"new", "", Date{2}}, id); });
    expectLocked([&] { tokens.save(TokenSet{"new", "", Date{2}}, UUID::random()); });
}

}  // namespace

namespace test {
INSTANTIATE_TEST_SUITE_P(Keyring, TokenStoreContract,
                         testing::Values(TokenStoreFactory{"Keyring", [] {
                                             return std::make_shared<SystemKeychainTokenStore>(
                                                 "io.quillharbor.tests." + UUID::random().uuidString());
                                         }}),
                         factoryName<TokenStoreFactory>);
INSTANTIATE_TEST_SUITE_P(Keyring, IMAPCredentialStoreContract,
                         testing::Values(IMAPCredentialStoreFactory{"Keyring", [] {
                                             return std::make_shared<SystemKeychainIMAPCredentialStore>(
                                                 "io.quillharbor.tests." + UUID::random().uuidString());
                                         }}),
                         factoryName<IMAPCredentialStoreFactory>);
}  // namespace test
}  // namespace qh
