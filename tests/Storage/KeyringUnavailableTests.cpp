// Without a usable Secret Service the stores fail with a clear error; nothing falls back to a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Storage/SystemKeychainStores.h"

namespace qh {
namespace {

void expectUnavailable(const std::string& expectedWords) {
    // A fresh backend each time: the process has no cached connection to reuse.
    SystemKeychainTokenStore tokens("io.quillharbor.tests", makeLibsecretBackend());
    const auto id = UUID::random();
    const std::vector<std::function<void()>> calls{[&] { tokens.load(id); },
                                                   [&] { tokens.save(TokenSet{"secret-token", "", Date{1}}, id); },
                                                   [&] { tokens.remove(id); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a keychain call succeeded without a Secret Service";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), SecretStatus::notAvailable);
            EXPECT_NE(error.localizedDescription().find(expectedWords), std::string::npos)
                << error.localizedDescription();
            EXPECT_EQ(error.localizedDescription().find("secret-token"), std::string::npos);
        }
    }
}

TEST(KeyringUnavailableTest, NoSessionBusAtTheGivenAddress) {
    const auto missing = std::filesystem::temp_directory_path() / ("qh-no-bus-" + UUID::random().uuidString());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + missing.string()).c_str(), 1);
    expectUnavailable("D-Bus session bus");
}

TEST(KeyringUnavailableTest, NoSessionBusAtAll) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", std::filesystem::temp_directory_path().c_str(), 1);
    expectUnavailable("D-Bus session bus");
}

}  // namespace
}  // namespace qh
