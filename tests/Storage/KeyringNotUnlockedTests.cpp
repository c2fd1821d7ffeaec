// Runs in a keyring session whose login keyring was never created or unlocked.
#include <gtest/gtest.h>

#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

TEST(KeyringNotUnlockedTest, SavingFailsSayingTheKeyringIsMissing) {
    SystemKeychainIMAPCredentialStore credentials("io.quillharbor.tests");
    try {
        credentials.save(IMAPCredentialBundle{"h", 993, "u", "p"}, UUID::random());
        FAIL() << "saved without a keyring";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), SecretStatus::notAvailable);
        EXPECT_NE(error.localizedDescription().find("default keyring"), std::string::npos)
            << error.localizedDescription();
    }
}

}  // namespace
}  // namespace qh
